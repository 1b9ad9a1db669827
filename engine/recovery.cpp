#include "engine/recovery.h"

#include <ctime>

#include "base/clock.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/session_log.h"
#include "engine/session_steps.h"

namespace k4 {
namespace {

// A programmer caught in the middle of a raw block takes framed bytes as block data until
// its block stall ends: nothing is sent before then.
constexpr uint32_t kProgrammerQuietMs = 3000;

SessionEnding RunRecovery(SessionRun& run, const RecoveryPlan& plan) {
  Reporter& reporter = run.reporter;
  if (auto end = steps::Begin(run)) return *end;
  const RecoveryFrom from = plan.from.value_or(RecoveryStartOf(run.doc).value_or(RecoveryFrom::NormalMode));

  if (from == RecoveryFrom::NormalMode) {
    reporter.ShowStatePicture(IDB_RUNNING);
    reporter.ShowPortName();
    reporter.ShowSwVersion();
  } else {
    if (auto end = steps::PrepareFiles(run)) return *end;
    // The IMEI check, the backup and the switch are left out: the tablet cannot answer them.
    reporter.SetProgress(6);
    if (from == RecoveryFrom::DownloadMode) {
      if (!run.packet.IsOpen()) ReopenAndProbe(reporter);
      if (auto end = steps::UploadAndStartProgrammer(run)) return *end;
    } else {
      reporter.SetProgress(8);
      reporter.SetStatusText(LoadString(IDS_SKIPPING_TO_PROGRAMMER));
      clock::Sleep(kProgrammerQuietMs);
      if (!GreetProgrammer(reporter)) return steps::Fail(run, IDS_PROGRAMMER_START_FAILED);
    }
    if (auto end = steps::WriteImages(run)) return *end;
    if (auto end = steps::ResetAndWait(run)) return *end;
  }

  if (!plan.backupPath.empty()) {
    // A rewritten file-system image leaves the item unreadable or zero; a readable IMEI
    // of another tablet means the confirmed file is not this tablet's.
    std::string tablet;
    if (CheckImei(reporter, &tablet) && tablet != plan.confirmedImei) {
      reporter.FinishSession(kTextNvOfAnotherTablet, FinishFailed);
      return SessionEnding::Failed;
    }
    if (auto end = steps::Restore(run, plan.backupPath, plan.afterRestore)) return *end;
  }
  return steps::Pass(run);
}

}  // namespace

std::optional<RecoveryFrom> RecoveryStartOf(const CVeltroUpdateDoc& doc) {
  if (doc.m_bDloadMode == 1) return RecoveryFrom::DownloadMode;
  if (doc.m_bArmprgMode == 1) return RecoveryFrom::Programmer;
  return std::nullopt;
}

bool NvItemsWiped(Reporter& reporter) { return !CheckImei(reporter); }

SessionEnding RecoverySessionThread(Reporter& reporter, const SessionOptions& options,
                                    const RecoveryPlan& plan) {
  return RunLogged(reporter, options, [&plan](SessionRun& run, SessionLog& log, std::string& id) {
    id = NewSessionId(std::time(nullptr));
    log.AppendRecovery(id, plan.ofSession, plan.backupPath);
    return RunRecovery(run, plan);
  });
}

}  // namespace k4
