#include "engine/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/format.h"
#include "base/sha256.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/recovery.h"
#include "engine/session_log.h"
#include "engine/session_steps.h"
#include "engine/tones.h"
#include "engine/write_gate.h"
#include "nv/nv_items.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "protocol/streaming/image_writer.h"
#include "protocol/streaming/write_plan.h"

namespace k4 {

namespace {

constexpr int kItemClearAttempts = 3;
constexpr uint32_t kItemClearRetryMs = 200;
constexpr uint32_t kFlashInfoSettleMs = 500;
constexpr uint32_t kProgrammerSettleMs = 2000;
constexpr uint32_t kBeforeResetMs = 10;

}  // namespace

void RestartAfterRestore(CPacket& packet) {
  const std::array<uint8_t, kNvDataSize> zeros{};
  for (int attempt = 0; attempt < kItemClearAttempts; ++attempt) {
    uint16_t status = 0;
    if (packet.DiagNvWrite(kNvDownloadFlagItem, zeros, status)) break;
    clock::Sleep(kItemClearRetryMs);
  }
  if (packet.DiagOffline()) packet.DiagReset();
}

std::string SucceedText(uint64_t elapsedMs) {
  const uint64_t seconds = elapsedMs / 1000;
  return Format(LoadString(IDS_SUCCEEDED).data(), static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
}

SessionRun::SessionRun(Reporter& r, const SessionOptions& o)
    : reporter(r), options(o), doc(r.Document()), packet(*r.Document().m_pPacket) {}

namespace steps {

SessionEnding Fail(SessionRun& run, int textId) {
  run.reporter.FinishSession(LoadString(textId), FinishFailed);
  return SessionEnding::Failed;
}

SessionEnding EndUnstarted(SessionRun& run, const std::string& text, bool tabletReady) {
  Reporter& reporter = run.reporter;
  reporter.SetStatusText(text);
  if (tabletReady) reporter.ShowStatePicture(IDB_READY);
  run.doc.m_bBusy = 0;
  reporter.EndSessionHold();
  reporter.EndStartHold();
  // The watcher offers START only when a tablet comes; this one stayed.
  if (tabletReady) reporter.EnableStart(true);
  return SessionEnding::Stopped;
}

std::optional<SessionEnding> Begin(SessionRun& run) {
  run.reporter.HoldForSession();
  // The operator's wait counts from here, the watcher's last request included.
  run.startTick = clock::TickMs();
  // The watcher shares the port: no request before it has stopped between two of its own.
  if (!run.reporter.WaitForWatcherStop()) return SessionEnding::StoppedWriting;  // closing
  run.reporter.SetProgress(1);
  return std::nullopt;
}

std::optional<SessionEnding> PrepareFiles(SessionRun& run) {
  Reporter& reporter = run.reporter;
  auto stop = [&reporter](int textId) {
    reporter.ShowInfoBox(LoadString(textId));
    return SessionEnding::Stopped;
  };
  reporter.ShowStatePicture(IDB_RUNNING);
  reporter.SetStatusText(LoadString(IDS_RELEASING_FILES));
  const bool released = run.options.releaseImages ? run.options.releaseImages(&reporter)
                                                  : ReleaseImageFiles(&reporter);
  if (!released) return stop(IDS_RELEASE_FAILED);

  reporter.SetStatusText(LoadString(IDS_CHECKING_FILES));
  if (!CheckImageFiles(reporter)) return stop(IDS_FILES_INCORRECT);

  reporter.SetStatusText(LoadString(IDS_DOWNLOADING_FILES));
  run.doc.m_bBlockChecksum = 1;
  reporter.ShowStatePicture(IDB_RUNNING);
  // An unusable working folder gives empty paths, which every file operation refuses.
  run.workFolder = GetWorkFolder(&reporter);
  return std::nullopt;
}

std::optional<SessionEnding> UploadAndStartProgrammer(SessionRun& run) {
  Reporter& reporter = run.reporter;
  CPacket& packet = run.packet;
  if (run.doc.m_bDloadMode == 1) {
    if (!packet.DloadGetFlashInfo(run.doc.m_flashInfo)) {
      packet.ProbeRaw();
      if (!packet.DloadGetFlashInfo(run.doc.m_flashInfo)) return Fail(run, IDS_SEND_COMMANDS_FAIL);
    }
    clock::Sleep(kFlashInfoSettleMs);
  }

  reporter.SetProgress(7);
  reporter.SetStatusText(DownloadingText(IDS_PROGRAMMER_NAME));
  if (!UploadProgrammer(reporter, WorkFilePath(run.workFolder, LoadString(IDS_PROGRAMMER_NAME)))) {
    return Fail(run, IDS_PROGRAMMER_UPLOAD_FAILED);
  }

  reporter.SetProgress(8);
  clock::Sleep(kProgrammerSettleMs);
  reporter.SetStatusText(LoadString(IDS_SKIPPING_TO_PROGRAMMER));
  if (!StartProgrammer(reporter)) return Fail(run, IDS_PROGRAMMER_START_FAILED);
  return std::nullopt;
}

std::optional<SessionEnding> WriteImages(SessionRun& run) {
  run.reporter.SetProgress(10);
  switch (RunWritePlan(run.reporter, run.workFolder, run.options.observer)) {
    case PlanResult::Written: return std::nullopt;
    case PlanResult::SecurityModeFailed: return Fail(run, IDS_SECURITY_FAILED);
    case PlanResult::PartitionTableFailed: return Fail(run, IDS_PARTITION_FAILED);
    case PlanResult::WriteFailed: return SessionEnding::StoppedWriting;
  }
  return SessionEnding::StoppedWriting;
}

std::optional<SessionEnding> ResetAndWait(SessionRun& run) {
  Reporter& reporter = run.reporter;
  clock::Sleep(kBeforeResetMs);
  reporter.SetProgress(93);
  run.doc.m_bDloadMode = 0;
  run.doc.m_bArmprgMode = 0;
  reporter.SetStatusText(LoadString(IDS_RESETTING));
  if (!ResetAndWaitForDevice(reporter, *run.options.tones)) return Fail(run, IDS_RESET_FAILED);
  reporter.ShowPortName();
  reporter.ShowSwVersion();
  return std::nullopt;
}

std::optional<SessionEnding> CheckSameTablet(SessionRun& run, const std::string& backupImei) {
  std::string tablet;
  if (CheckImei(run.reporter, &tablet) && tablet != backupImei) {
    run.reporter.FinishSession(kTextNvOfAnotherTablet, FinishFailed);
    return SessionEnding::Failed;
  }
  return std::nullopt;
}

std::optional<SessionEnding> RestoreSaved(SessionRun& run, std::span<const uint8_t> saved) {
  run.reporter.SetProgress(99);
  run.reporter.SetStatusText(LoadString(IDS_RESTORING_NV));
  if (!RestoreNvBytes(run.reporter, saved)) return Fail(run, IDS_RESTORE_FAILED);
  return std::nullopt;
}

namespace {

constexpr const char* kBackupChangedKept =
    "The NV backup file changed during the upgrade and was kept:\n%s";

constexpr const char* kItemsUnsaved =
    "%d NV item(s) could not be saved; the NV backup is kept at\n%s";

// The records that hold no data of their item: neither read (0) nor not active (5).
int UnsavedItems(std::span<const uint8_t> saved) {
  const auto records = ParseNvBackup(saved);
  if (!records) return 0;
  return static_cast<int>(std::count_if(records->begin(), records->end(), [](const NvItemRecord& r) {
    return r.status != kNvDone && r.status != kNvNotActive;
  }));
}

}  // namespace

std::optional<SessionEnding> LetGoOfBackup(SessionRun& run, const std::string& path,
                                           const std::vector<uint8_t>& saved) {
  // Items that could not be read live on nowhere else: their backup stays.
  const int unsaved = UnsavedItems(saved);
  run.doc.m_nUnsavedNvItems = unsaved;
  if (!PathExists(path)) return std::nullopt;
  const bool changed = ReadBackupFile(path) != saved;
  if (changed) run.passNote = Format(kBackupChangedKept, path.c_str());
  if (unsaved > 0) {
    if (changed) run.passNote += "\n";
    run.passNote += Format(kItemsUnsaved, unsaved, path.c_str());
  }
  if (changed || unsaved > 0) return std::nullopt;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(run, IDS_RESTORE_FAILED);
  return std::nullopt;
}

SessionEnding Pass(SessionRun& run) {
  Reporter& reporter = run.reporter;
  RestartAfterRestore(run.packet);
  const uint64_t elapsedMs = clock::TickMs() - run.startTick;
  reporter.SetProgress(100);
  run.doc.m_passNote = run.passNote;
  reporter.FinishSession(SucceedText(elapsedMs), FinishPassed);
  reporter.ShowStatePicture(IDB_PASS);
  const std::string upgraded(LoadString(IDS_UPGRADED));
  reporter.ShowInfoBox(run.passNote.empty() ? upgraded : upgraded + "\n\n" + run.passNote);
  reporter.EndStartHold();
  return SessionEnding::Passed;
}

}  // namespace steps

std::string SlotFolderName(std::string_view slot) {
  std::string name(slot);
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!kept) c = '_';
  }
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::string_view EndingLogName(SessionEnding ending) {
  switch (ending) {
    case SessionEnding::Passed: return kLogPassed;
    case SessionEnding::Failed: return "failed";
    case SessionEnding::Stopped: return "stopped";
    case SessionEnding::StoppedWriting: return "stopped-writing";
  }
  return "?";
}

namespace {

constexpr const char* kWaitingForWriteGate = "Waiting for another tablet's writes to end...";

constexpr const char* kSameTablet =
    "Nothing started: this tablet has just been upgraded here. Attach the next one.";

constexpr const char* kUnfinishedDeclined =
    "Nothing started: the NV backup of this tablet's unfinished upgrade is kept at %s";

// A tablet whose last session wrote its images and did not finish holds NV items that
// are not its own (wiped, or half restored): a new backup would save those and set the
// good one aside. Its confirmed backup goes into `restore`; declined, nothing starts.
std::optional<SessionEnding> OfferUnfinishedSession(SessionRun& run, SessionLog& log,
                                                    const std::optional<std::string>& imei,
                                                    std::optional<RecoveryPlan>& restore) {
  const auto offer = FindUnfinishedSession(log, imei);
  if (!offer) return std::nullopt;
  if (!run.reporter.AskOperator(RestoreQuestion(*offer))) {
    run.doc.m_declinedRestore = offer->path + " (IMEI " + offer->imei + ")";
    return steps::EndUnstarted(run, Format(kUnfinishedDeclined, offer->path.c_str()), true);
  }
  restore = UnfinishedSessionPlan(*offer);
  return SessionEnding::Stopped;
}

// Steps 1 to 18; `log` learns the tablet and its backup just before the switch, once
// every image is written, and a kept backup's new name. A tablet that an earlier session
// left with its images written gets that session's restore in `restore` instead.
SessionEnding RunSession(SessionRun& run, SessionLog& log, std::string& sessionId,
                         std::optional<RecoveryPlan>& restore) {
  Reporter& reporter = run.reporter;
  if (auto end = steps::Begin(run)) return *end;
  run.doc.m_nUnsavedNvItems = 0;
  run.doc.m_declinedRestore.clear();
  const std::time_t start = std::time(nullptr);
  if (auto end = steps::PrepareFiles(run)) return *end;

  std::string imei;
  const bool imeiRead = CheckImei(reporter, &imei);
  if (const auto picture = imeiRead && run.options.takeTablet ? run.options.takeTablet(imei)
                                                              : std::nullopt) {
    reporter.ShowStatePicture(*picture);
    return steps::EndUnstarted(run, kSameTablet, false);
  }
  if (auto end = OfferUnfinishedSession(run, log, imeiRead ? std::optional(imei) : std::nullopt,
                                        restore)) {
    return *end;
  }
  if (!imeiRead) {
    reporter.ShowInfoBox(LoadString(IDS_IMEI_FAILED));
    return SessionEnding::Stopped;
  }

  reporter.SetStatusText(LoadString(IDS_BACKING_UP_NV));
  std::string backupFolder = run.workFolder;
  if (!run.options.slot.empty() && !backupFolder.empty()) {
    // Each tablet of a station keeps its backups apart; one tablet alone keeps today's path.
    backupFolder = JoinPath(backupFolder, SlotFolderName(run.options.slot));
    if (!CreateFolder(backupFolder, &reporter)) backupFolder.clear();
  }
  // An unusable folder gives the empty path, which the backup refuses.
  const std::string backupPath =
      backupFolder.empty() ? std::string()
                           : WorkFilePath(backupFolder, LoadString(IDS_NV_BACKUP_FILE));
  std::string logFailure;
  const auto followRename = [&log, &logFailure](const std::string& from, const std::string& kept) {
    if (!log.AppendRename(from, kept) && logFailure.empty()) logFailure = log.Failure();
  };
  // The bytes as written are what the restore writes back, whatever becomes of the file.
  std::vector<uint8_t> saved;
  if (!BackupNvItems(reporter, backupPath, followRename, &saved)) {
    return steps::Fail(run, IDS_BACKUP_FAILED);
  }

  // From here on the backup may be the tablet's only copy of its NV items: the log tells
  // a later recovery which file is whose.
  // A station's tablet waits for its place here, still in normal mode, and holds it
  // until the reset.
  WriteGate::Hold writing;
  if (!writing.Take(run.options.writeGate,
                    [&reporter] { reporter.SetStatusText(kWaitingForWriteGate); })) {
    return SessionEnding::StoppedWriting;  // the program closes
  }
  const std::string id = NewSessionId(start, run.options.slot);
  if (logFailure.empty() &&
      !log.AppendSwitch(SwitchRecord{id, start, Format("COM%d", run.doc.m_nPort.load()),
                                     SoftwareVersionText(run.doc), imei, backupPath,
                                     Sha256Hex(saved), run.options.slot,
                                     run.doc.m_strLocation})) {
    logFailure = log.Failure();
  }
  if (!logFailure.empty()) {
    // Without its line nothing would offer this backup later: the tablet stays as it is.
    reporter.ShowInfoBox(logFailure);
    return steps::Fail(run, IDS_BACKUP_FAILED);
  }
  sessionId = id;

  reporter.SetProgress(6);
  reporter.SetStatusText(LoadString(IDS_SWITCHING_DLOAD));
  if (!EnterDownloadMode(reporter)) {
    // A lost device has ended the session already, giving one level back; the step's
    // own text follows, and the level that a failure leaves stays.
    const bool endedAlready = run.doc.m_bBusy.load() == 0;
    reporter.FinishSession(LoadString(IDS_SWITCH_FAILED), FinishFailed, !endedAlready);
    return SessionEnding::Failed;
  }

  if (auto end = steps::UploadAndStartProgrammer(run)) return *end;
  if (auto end = steps::WriteImages(run)) return *end;
  // From here a START finds this session's restore to finish (a kill in the restore). A
  // line that cannot be written leaves the offer to --recover and download mode.
  log.AppendImagesWritten(id);
  if (auto end = steps::ResetAndWait(run)) return *end;
  writing.Release();
  // The operator may have put another tablet on the cable during the manual-reset call.
  if (auto end = steps::CheckSameTablet(run, imei)) return *end;
  if (auto end = steps::RestoreSaved(run, saved)) return *end;
  if (auto end = steps::LetGoOfBackup(run, backupPath, saved)) return *end;
  return steps::Pass(run);
}

}  // namespace

SessionEnding RunLogged(Reporter& reporter, const SessionOptions& options,
                        const LoggedSteps& body) {
  SessionRun run(reporter, options);
  SessionLog log(SessionLogPath());
  std::string id;
  const SessionEnding ending = body(run, log, id);
  // The ending of a logged run tells a later recovery whether the tablet was left behind.
  if (!id.empty()) {
    log.AppendEnding(id, EndingLogName(ending), reporter.StatusText(),
                     clock::TickMs() - run.startTick);
  }
  return ending;
}

SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options) {
  // Only a session that reached the switch is logged.
  std::optional<RecoveryPlan> restore;
  const SessionEnding ending =
      RunLogged(reporter, options, [&restore](SessionRun& run, SessionLog& log, std::string& id) {
        return RunSession(run, log, id, restore);
      });
  if (!restore) return ending;
  // The recovery takes the session thread's level anew; START's stays held, so the
  // watcher stays stopped in between.
  reporter.EndSessionHold();
  return RecoverySessionThread(reporter, options, *restore);
}

}  // namespace k4
