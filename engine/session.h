// The upgrade session: one run of the whole sequence on its own worker thread.
#pragma once

#include <string>

namespace k4 {

class Reporter;
class Tones;
class WriteObserver;

// How a session ended.
enum class SessionEnding {
  Passed,
  FailedB,   // through FinishSession with a failure text (one pause level remains)
  StoppedA,  // stopped with a message box: files, image checks or IMEI (busy stays set)
  StoppedC,  // stopped silently during the image writes (busy stays set)
};

struct SessionOptions {
  Tones* tones = nullptr;              // required
  WriteObserver* observer = nullptr;   // optional: bytes and images as they stream
};

// The session's steps, on the calling thread. The START rules call it on the session
// thread they start.
SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options);

}  // namespace k4
