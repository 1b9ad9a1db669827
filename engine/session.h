// The upgrade session: one run of the whole sequence on its own worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

class Reporter;
class Tones;
class WriteObserver;
class WriteGate;

// How a session ended.
enum class SessionEnding {
  Passed,
  Failed,          // through FinishSession with a failure text (one pause level remains)
  Stopped,         // stopped with a message box: files, image checks or IMEI (busy stays set)
  StoppedWriting,  // stopped silently during the image writes (busy stays set)
};

struct SessionOptions {
  // Brace lists name the tones and the observer; a station sets the rest afterwards.
  SessionOptions(Tones* t = nullptr, WriteObserver* o = nullptr) : tones(t), observer(o) {}
  Tones* tones = nullptr;             // required
  WriteObserver* observer = nullptr;  // optional: bytes and images as they stream
  // A station's tablet: its slot's USB location (its NV backups in a folder of that name
  // under the working folder, the location in its session ids), the slot's name as shown
  // (on its switch line) and the station's write gate. Empty and null for the one tablet
  // of a program without a station.
  std::string slotLocation;
  std::string slot;
  WriteGate* writeGate = nullptr;
  // Releases the images (a station's one release for all its tablets); empty: this
  // session releases them itself.
  std::function<bool(Reporter*)> releaseImages;
  // A station's slot, at the IMEI read: for the tablet it has just upgraded, which comes
  // back after the restart that ended its upgrade, the state picture of that ending, and
  // nothing starts for it; nothing: the tablet is taken. Empty: every tablet is taken.
  std::function<std::optional<int>(const std::string& imei)> takeTablet;
  // The IMEI on the tablet's label as the operator gave it beforehand (a program's
  // --imei): it answers the label question instead of asking it. Empty: asked.
  std::string labelImei;
  // On the session thread, with the IMEI of the tablet taken (a session: as read; a
  // recovery: as confirmed), when the run records it. Empty: nobody is told.
  std::function<void(const std::string& imei)> imeiKnown;
};

// The whole session on the calling thread (the session thread that START starts): its
// start part, START's restore-only offer for a tablet whose last session did not finish
// (which hands that tablet to its recovery), then the rest. Defined with the START rules
// (engine/start_rules.cpp), which decide between the two parts.
SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options);

struct SessionRun;
class SessionLog;

// What the session's start part found.
struct SessionOpening {
  std::optional<SessionEnding> ending;  // the run ended there
  std::optional<std::string> imei;      // else the tablet's IMEI; nothing when unreadable
};

// The start part, unlogged: the watcher stopped, the images released and checked, the
// IMEI read (and, at a station's slot, the tablet it has just upgraded refused).
SessionOpening OpenSession(SessionRun& run);

// The rest, from the IMEI's verdict to the pass; `log` learns the tablet and its backup
// just before the switch (setting `id`), once every image is written, and a kept
// backup's new name.
SessionEnding ContinueSession(SessionRun& run, SessionLog& log, std::string& id,
                              const std::optional<std::string>& imei);

class CPacket;

// After the NV items are back: item 453 to zeros (three attempts), then offline and, only
// once offline, the reset. Nothing of it changes the outcome.
void RestartAfterRestore(CPacket& packet);

// The name of an ending, as the session log and the console program spell it.
std::string_view EndingLogName(SessionEnding ending);

// The success text for a session that took `elapsedMs`: whole minutes and seconds.
std::string SucceedText(uint64_t elapsedMs);

}  // namespace k4
