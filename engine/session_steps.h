// The steps of an upgrade, shared by the session and the recovery, which joins the
// sequence where the tablet is. Each step returns the ending that stops the run there, or
// nothing to go on.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/session.h"
#include "nv/nv_items.h"

namespace k4 {

class CPacket;
class CVeltroUpdateDoc;
struct RunRecord;

struct SessionRun {
  SessionRun(Reporter& r, const SessionOptions& o);
  Reporter& reporter;
  const SessionOptions& options;
  CVeltroUpdateDoc& doc;
  CPacket& packet;
  // What the run records for its outcome (see RunRecord): its own, kept alive here.
  std::shared_ptr<RunRecord> recordHolder;
  RunRecord& record;
  uint64_t startTick = 0;
  std::time_t sessionStart = 0;  // a session's wall-clock start, in its session id
  // Who a session's tablet is besides its IMEI, as found at START (see SwitchRecord).
  std::optional<uint32_t> esn;
  std::string usbSerial;
  std::string workFolder;
  std::string passNote;  // the lines after the success text, in the PASS box too
  std::vector<uint16_t> notRestored;  // items the restore gave up: their backup stays
};

class SessionLog;

// What a logged run does on its SessionRun: its steps, and the id under which the run is
// in the session log, set when the run writes its first line (empty: not logged).
using LoggedSteps = std::function<SessionEnding(SessionRun& run, SessionLog& log, std::string& id)>;

// A run with the session log open: `body` on `run`, then, when `body` has given the run
// an id, its ending with the status line and the time from its beginning to its ending.
SessionEnding RunLogged(SessionRun& run, SessionLog& log, const LoggedSteps& body);
// The same on a new SessionRun and a newly opened log.
SessionEnding RunLogged(Reporter& reporter, const SessionOptions& options, const LoggedSteps& body);

namespace steps {

// The second pause level, the wait for the watcher, the start time (progress 1).
std::optional<SessionEnding> Begin(SessionRun& run);
// The images released and checked, the block checksum on (picture RUNNING).
std::optional<SessionEnding> PrepareFiles(SessionRun& run);
// In download mode: the flash information, the programmer's upload and its start.
std::optional<SessionEnding> UploadAndStartProgrammer(SessionRun& run);
// The whole write plan.
std::optional<SessionEnding> WriteImages(SessionRun& run);
// The reset and the wait for the tablet in normal mode (then its port and version shown).
std::optional<SessionEnding> ResetAndWait(SessionRun& run);
// Who the tablet backed up is: what the tablet that comes back must prove to be.
struct BackedUpTablet {
  std::string imei;              // in the backup
  std::optional<uint32_t> esn;   // recorded at START (nothing: not recorded)
  std::string serial;            // its port's USB serial then (empty: none)
};

// The tablet that came back before its restore proves it is the one backed up: by its
// IMEI when readable and not zero (another IMEI ends the run, the backup kept); else by
// an ESN, valid and recorded, that it answers again with no USB serial that differs;
// else by the operator, who types the IMEI on its label (or the program's preset answer).
// Unproven, nothing is restored: the run ends, the backup kept and named.
std::optional<SessionEnding> ProveSameTablet(SessionRun& run, const BackedUpTablet& tablet);
// Progress 99, "Restoring NV Items..." and the restore pass of the bytes that were saved
// (a session) or confirmed (a recovery), whatever became of their file.
std::optional<SessionEnding> RestoreSaved(SessionRun& run, std::span<const uint8_t> saved);
// After that restore: the backup file at `path` goes only while it still holds `saved`,
// every item was saved and none given up at the restore; a file changed meanwhile is
// someone's and stays (the pass note says where).
std::optional<SessionEnding> LetGoOfBackup(SessionRun& run, const std::string& path,
                                           const std::vector<uint8_t>& saved);
// Item 453 cleared, offline and reset, the success text, picture and box (with the
// run's pass note after the box's text).
SessionEnding Pass(SessionRun& run);
// Ending B with a text of the string table.
SessionEnding Fail(SessionRun& run, int textId);
// With the watcher stopped (both pause levels held) and nothing changed on the tablet:
// the run ends as a refused start, with `text`, nothing busy, the watcher running again
// and START offered again for a tablet that is still there.
SessionEnding EndUnstarted(SessionRun& run, const std::string& text, bool tabletReady);

}  // namespace steps
}  // namespace k4
