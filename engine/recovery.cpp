#include "engine/recovery.h"

#include <ctime>
#include <filesystem>

#include "base/clock.h"
#include "base/format.h"
#include "base/sha256.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/session_log.h"
#include "engine/session_steps.h"
#include "engine/write_gate.h"

namespace k4 {
namespace {

// A programmer caught in the middle of a raw block takes framed bytes as block data until
// its block stall ends: nothing is sent before then.
constexpr uint32_t kProgrammerQuietMs = 3000;

std::string_view ModeName(std::optional<RecoveryFrom> mode) {
  if (!mode) return "no tablet answers";
  switch (*mode) {
    case RecoveryFrom::DownloadMode: return "download mode";
    case RecoveryFrom::Programmer: return "programmer mode";
    case RecoveryFrom::NormalMode: return "normal mode";
  }
  return "?";
}

// A tablet that is no longer in the mode the operator was asked about gets nothing.
std::optional<SessionEnding> EndIfModeChanged(SessionRun& run, const RecoveryPlan& plan,
                                              RecoveryFrom& from) {
  const std::optional<RecoveryFrom> now = RecoveryModeOf(run.doc);
  if (now && (!plan.from || *plan.from == *now)) {
    from = *now;
    return std::nullopt;
  }
  std::string text = "The recovery did not start: ";
  text += now ? "the tablet is in " : "";
  text += ModeName(now);
  if (plan.from) text += std::string(" now, not in ") + std::string(ModeName(plan.from));
  text += ".";
  return steps::EndUnstarted(run, text, now.has_value());
}

// After Begin and EndIfModeChanged: the steps from `from`.
SessionEnding RunRecovery(SessionRun& run, SessionLog& log, const RecoveryPlan& plan,
                          RecoveryFrom from, WriteGate::Hold& writing) {
  Reporter& reporter = run.reporter;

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
      switch (GreetWithoutGo(reporter)) {
        case Greeting::Greeted: break;
        case Greeting::Failed: return steps::Fail(run, IDS_PROGRAMMER_START_FAILED);
        case Greeting::InBootRom:
          // Back in its boot ROM: this run's own programmer, like from download mode.
          if (auto end = steps::UploadAndStartProgrammer(run)) return *end;
          break;
      }
    }
    if (auto end = steps::WriteImages(run)) return *end;
    // The session's NV items are now only in its backup, whatever ends this recovery.
    if (!plan.ofSession.empty()) log.AppendImagesWritten(plan.ofSession);
    if (auto end = steps::ResetAndWait(run)) return *end;
  }
  // Past the reset: the place goes to another tablet before the proof may ask the operator.
  writing.Release();

  if (!plan.backupPath.empty()) {
    if (auto end = steps::ProveSameTablet(run, {plan.confirmedImei, plan.esn, plan.serial})) {
      return *end;
    }
    if (auto end = steps::RestoreSaved(run, plan.backupBytes)) return *end;
    if (plan.afterRestore == AfterRestore::DeleteFile) {
      if (auto end = steps::LetGoOfBackup(run, plan.backupPath, plan.backupBytes)) return *end;
    }
  }
  return steps::Pass(run);
}

}  // namespace

std::optional<RecoveryFrom> RecoveryStartOf(const CVeltroUpdateDoc& doc) {
  if (doc.m_bDloadMode == 1) return RecoveryFrom::DownloadMode;
  if (doc.m_bArmprgMode == 1) return RecoveryFrom::Programmer;
  return std::nullopt;
}

std::optional<RecoveryFrom> RecoveryModeOf(const CVeltroUpdateDoc& doc) {
  if (doc.m_nDeviceState != DevicePresent) return std::nullopt;
  return RecoveryStartOf(doc).value_or(RecoveryFrom::NormalMode);
}

std::string RestoreQuestion(const BackupOffer& offer) {
  return "The last upgrade of this tablet wrote its images and did not finish. Restore the NV "
         "items saved at " +
         OfferTimeText(offer.start) + " for the IMEI " + offer.imei +
         "? Compare this IMEI with the label on the tablet.";
}

RecoveryPlan OfferedPlan(std::optional<RecoveryFrom> from, const BackupOffer& offer) {
  RecoveryPlan plan;
  plan.from = from;
  plan.backupPath = offer.path;
  plan.confirmedImei = offer.imei;
  plan.afterRestore = offer.keep ? AfterRestore::KeepFile : AfterRestore::DeleteFile;
  plan.ofSession = offer.session;
  plan.backupBytes = offer.bytes;
  plan.esn = offer.esn;
  plan.serial = offer.serial;
  return plan;
}

RecoveryPlan UnfinishedSessionPlan(const BackupOffer& offer) {
  return OfferedPlan(RecoveryFrom::NormalMode, offer);
}

SessionEnding RecoverySessionThread(Reporter& reporter, const SessionOptions& options,
                                    const RecoveryPlan& plan) {
  return RunLogged(reporter, options, [&plan](SessionRun& run, SessionLog& log, std::string& id) {
    if (auto end = steps::Begin(run)) return *end;
    RecoveryFrom from = RecoveryFrom::NormalMode;
    // Unlogged: nothing was sent.
    if (auto end = EndIfModeChanged(run, plan, from)) return *end;
    const std::time_t start = std::time(nullptr);
    const std::string recoveryId = NewSessionId(start, run.options.slotLocation);
    // A file that no logged session saved: the recovery logs it as a session of its own,
    // so that a recovery cut off is offered it as any session's backup.
    RecoveryPlan own;
    const bool unlogged = plan.ofSession.empty() && !plan.backupPath.empty();
    if (unlogged) {
      own = plan;
      own.backupPath = std::filesystem::absolute(plan.backupPath).string();
      own.ofSession = recoveryId;
    }
    const RecoveryPlan& logged = unlogged ? own : plan;
    bool switchLogged = true;
    if (unlogged) {
      SwitchRecord record{recoveryId, start, Format("COM%d", run.doc.m_nPort.load()), "",
                          plan.confirmedImei, logged.backupPath, Sha256Hex(plan.backupBytes),
                          run.options.slot, run.doc.m_strLocation,
                          // Who the tablet was is the file's own IMEI, as the label proved.
                          std::nullopt, std::string(),
                          // The operator's own file: a later recovery restores it and leaves it.
                          true};
      switchLogged = log.AppendSwitch(record) &&
                     // In normal mode the NV items are gone already: only the file holds them.
                     (from != RecoveryFrom::NormalMode || log.AppendImagesWritten(recoveryId));
    }
    // Unlogged, a passed recovery would leave its session on offer: nothing is sent.
    if (!switchLogged || !log.AppendRecovery(recoveryId, logged.ofSession, logged.backupPath)) {
      run.reporter.ShowInfoBox(log.Failure());
      return steps::EndUnstarted(run, "The recovery did not start: the session log cannot be written.",
                          true);
    }
    id = recoveryId;
    run.record.imei = plan.confirmedImei;
    if (run.options.imeiKnown) run.options.imeiKnown(plan.confirmedImei);
    run.record.backupPath = plan.backupPath;
    // Past the switch already: a tablet being recovered never waits for a place.
    WriteGate::Hold writing;
    writing.TakeNow(run.options.writeGate);
    const Reporter::EndingHook giveBack(run.reporter, [&writing] { writing.Release(); });
    return RunRecovery(run, log, logged, from, writing);
  });
}

}  // namespace k4
