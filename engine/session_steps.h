// The steps of an upgrade, shared by the session and the recovery, which joins the
// sequence where the tablet is. Each step returns the ending that stops the run there, or
// nothing to go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/session.h"
#include "nv/nv_items.h"

namespace k4 {

class CPacket;
class CVeltroUpdateDoc;

struct SessionRun {
  SessionRun(Reporter& r, const SessionOptions& o);
  Reporter& reporter;
  const SessionOptions& options;
  CVeltroUpdateDoc& doc;
  CPacket& packet;
  uint64_t startTick = 0;
  std::string workFolder;
};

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
// Progress 99, "Restoring NV Items..." and the restore pass from `backupPath`.
std::optional<SessionEnding> Restore(SessionRun& run, const std::string& backupPath,
                                     AfterRestore after);
// Item 453 cleared, offline and reset, the success text, picture and box.
SessionEnding Pass(SessionRun& run);
// Ending B with a text of the string table.
SessionEnding Fail(SessionRun& run, int textId);

}  // namespace steps
}  // namespace k4
