// The upgrade session: one run of the whole sequence on its own worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace k4 {

class Reporter;
class Tones;
class WriteObserver;

// How a session ended.
enum class SessionEnding {
  Passed,
  Failed,          // through FinishSession with a failure text (one pause level remains)
  Stopped,         // stopped with a message box: files, image checks or IMEI (busy stays set)
  StoppedWriting,  // stopped silently during the image writes (busy stays set)
};

struct SessionOptions {
  Tones* tones = nullptr;             // required
  WriteObserver* observer = nullptr;  // optional: bytes and images as they stream
};

// The session's steps, on the calling thread. The START rules call it on the session
// thread they start.
SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options);

class CPacket;

// After the NV items are back: item 453 to zeros (three attempts), then offline and, only
// once offline, the reset. Nothing of it changes the outcome.
void RestartAfterRestore(CPacket& packet);

// The name of an ending, as the session log and the console program spell it.
std::string_view EndingLogName(SessionEnding ending);

// The success text for a session that took `elapsedMs`: whole minutes and seconds.
std::string SucceedText(uint64_t elapsedMs);

}  // namespace k4
