#include "engine/outcome.h"

#include "base/clock.h"
#include "base/file_names.h"
#include "context/document.h"

namespace k4 {

Outcome MakeOutcome(SessionEnding ending, const RunRecord& record) {
  Outcome outcome;
  outcome.ending = ending;
  outcome.imei = record.imei;
  outcome.backupPath = record.backupPath;
  outcome.backupKept = !record.backupPath.empty() && PathExists(record.backupPath);
  // A silent stop comes only from the writes (or from closing); a failure after the
  // reset was sent follows writes that went through.
  outcome.imagesTouched = ending == SessionEnding::StoppedWriting ||
                          (ending == SessionEnding::Failed && record.reachedReset);
  outcome.unsavedItems = ending == SessionEnding::Passed ? record.unsavedNvItems : 0;
  outcome.passNote = ending == SessionEnding::Passed ? record.passNote : std::string();
  outcome.declinedRestore = record.declinedRestore;
  outcome.sameTablet = record.sameTablet;
  outcome.elapsedMs = record.ElapsedMs(clock::TickMs());
  return outcome;
}

}  // namespace k4
