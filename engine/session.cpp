#include "engine/session.h"

#include <array>

#include "base/clock.h"
#include "base/format.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/tones.h"
#include "nv/nv_items.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "protocol/streaming/image_writer.h"
#include "protocol/streaming/write_plan.h"

namespace k4 {

namespace {

constexpr uint16_t kItemSwitchFlag = 453;  // set before the switch to download mode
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
    if (packet.DiagNvWrite(kItemSwitchFlag, zeros, status)) break;
    clock::Sleep(kItemClearRetryMs);
  }
  if (packet.DiagOffline()) packet.DiagReset();
}

std::string SucceedText(uint64_t elapsedMs) {
  const uint64_t seconds = elapsedMs / 1000;
  return Format(LoadString(IDS_SUCCEEDED).data(), static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
}

SessionEnding UpgradeSessionThread(Reporter& reporter, const SessionOptions& options) {
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;
  auto fail = [&reporter](int textId) {
    reporter.FinishSession(LoadString(textId), FinishFailed);
    return SessionEnding::FailedB;
  };
  auto stop = [&reporter](int textId) {
    reporter.ShowInfoBox(LoadString(textId));
    return SessionEnding::StoppedA;
  };

  reporter.PauseWatcher();
  // The watcher shares the port: no request before it has stopped between two of its own.
  if (!reporter.WaitForWatcherStop()) return SessionEnding::StoppedC;  // closing
  reporter.SetProgress(1);
  const uint64_t startTick = clock::TickMs();

  reporter.ShowStatePicture(IDB_RUNNING);
  reporter.SetStatusText(LoadString(IDS_RELEASING_FILES));
  if (!ReleaseImageFiles(&reporter)) return stop(IDS_RELEASE_FAILED);

  reporter.SetStatusText(LoadString(IDS_CHECKING_FILES));
  if (!CheckImageFiles(reporter)) return stop(IDS_FILES_INCORRECT);

  reporter.SetStatusText(LoadString(IDS_DOWNLOADING_FILES));
  doc.m_bBlockChecksum = 1;
  reporter.ShowStatePicture(IDB_RUNNING);

  if (!CheckImei(reporter)) return stop(IDS_IMEI_FAILED);

  reporter.SetStatusText(LoadString(IDS_BACKING_UP_NV));
  // An unusable working folder gives empty paths, which every file operation refuses.
  const std::string workFolder = GetWorkFolder(&reporter);
  const std::string backupPath = WorkFilePath(workFolder, LoadString(IDS_NV_BACKUP_FILE));
  if (!BackupNvItems(reporter, backupPath)) return fail(IDS_BACKUP_FAILED);

  reporter.SetProgress(6);
  reporter.SetStatusText(LoadString(IDS_SWITCHING_DLOAD));
  if (!EnterDownloadMode(reporter)) return fail(IDS_SWITCH_FAILED);

  if (doc.m_bDloadMode == 1) {
    if (!packet.DloadGetFlashInfo(doc.m_flashInfo)) {
      packet.ProbeRaw();
      if (!packet.DloadGetFlashInfo(doc.m_flashInfo)) return fail(IDS_SEND_COMMANDS_FAIL);
    }
    clock::Sleep(kFlashInfoSettleMs);
  }

  reporter.SetProgress(7);
  reporter.SetStatusText(DownloadingText(IDS_PROGRAMMER_NAME));
  if (!UploadProgrammer(reporter, WorkFilePath(workFolder, LoadString(IDS_PROGRAMMER_NAME)))) {
    return fail(IDS_PROGRAMMER_UPLOAD_FAILED);
  }

  reporter.SetProgress(8);
  clock::Sleep(kProgrammerSettleMs);
  reporter.SetStatusText(LoadString(IDS_SKIPPING_TO_PROGRAMMER));
  if (!StartProgrammer(reporter)) return fail(IDS_PROGRAMMER_START_FAILED);

  reporter.SetProgress(10);
  switch (RunWritePlan(reporter, workFolder, options.observer)) {
    case PlanResult::Written: break;
    case PlanResult::SecurityModeFailed: return fail(IDS_SECURITY_FAILED);
    case PlanResult::PartitionTableFailed: return fail(IDS_PARTITION_FAILED);
    case PlanResult::WriteFailed: return SessionEnding::StoppedC;
  }

  clock::Sleep(kBeforeResetMs);
  reporter.SetProgress(93);
  doc.m_bDloadMode = 0;
  doc.m_bArmprgMode = 0;
  reporter.SetStatusText(LoadString(IDS_RESETTING));
  if (!ResetAndWaitForDevice(reporter, *options.tones)) return fail(IDS_RESET_FAILED);

  reporter.ShowPortName();
  reporter.ShowSwVersion();
  reporter.SetProgress(99);
  reporter.SetStatusText(LoadString(IDS_RESTORING_NV));
  if (!RestoreNvItems(reporter, backupPath)) return fail(IDS_RESTORE_FAILED);

  RestartAfterRestore(packet);

  const uint64_t elapsedMs = clock::TickMs() - startTick;
  reporter.SetProgress(100);
  reporter.FinishSession(SucceedText(elapsedMs), FinishPassed);
  reporter.ShowStatePicture(IDB_PASS);
  reporter.ShowInfoBox(LoadString(IDS_UPGRADED));
  reporter.ResumeWatcher();
  return SessionEnding::Passed;
}

}  // namespace k4
