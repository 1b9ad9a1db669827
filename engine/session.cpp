#include "engine/session.h"

#include <ctime>
#include <optional>
#include <vector>

#include "base/file_names.h"
#include "base/format.h"
#include "base/sha256.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/session_log.h"
#include "engine/session_steps.h"
#include "engine/write_gate.h"
#include "nv/nv_items.h"
#include "package/paths.h"

namespace k4 {

namespace {

constexpr const char* kWaitingForWriteGate = "Waiting for another tablet's writes to end...";

constexpr const char* kSameTablet =
    "Nothing started: this tablet has just been upgraded here. Attach the next one.";

constexpr const char* kTabletChanged =
    "The tablet changed before the switch to download mode. Nothing was written to it.";

// While it waited for its place the tablet may have been replaced at its socket, and a
// new one may have its port number: only the tablet backed up is switched. At a location
// the port must still be there; then the IMEI is read once more, on the port as it is now.
bool StillTheTabletBackedUp(SessionRun& run, const std::string& imei) {
  CVeltroUpdateDoc& doc = run.doc;
  if (!doc.m_strLocation.empty() && FindSessionPort(doc) != doc.m_nPort.load()) return false;
  if (!ReopenPort(run.packet, doc.m_nPort.load())) return false;
  return ReadImei(run.packet) == imei;
}

}  // namespace

SessionOpening OpenSession(SessionRun& run) {
  if (auto end = steps::Begin(run)) return {end, std::nullopt};
  run.sessionStart = std::time(nullptr);
  if (auto end = steps::PrepareFiles(run)) return {end, std::nullopt};
  std::string imei;
  if (!CheckImei(run.reporter, &imei)) return {std::nullopt, std::nullopt};
  run.record.imei = imei;
  if (const auto picture = run.options.takeTablet ? run.options.takeTablet(imei) : std::nullopt) {
    run.record.sameTablet = true;
    run.reporter.ShowStatePicture(*picture);
    return {steps::EndUnstarted(run, kSameTablet, false), std::nullopt};
  }
  if (run.options.imeiKnown) run.options.imeiKnown(imei);
  // Recorded with the backup: after the images the IMEI item may read as wiped, and then
  // the ESN tells whether the tablet that comes back is this one.
  uint32_t esn = 0;
  if (run.packet.DiagGetEsn(esn)) run.esn = esn;
  run.usbSerial = run.doc.m_strSerial;
  return {std::nullopt, imei};
}

SessionEnding ContinueSession(SessionRun& run, SessionLog& log, std::string& sessionId,
                              const std::optional<std::string>& readImei) {
  Reporter& reporter = run.reporter;
  if (!readImei) {
    reporter.ShowInfoBox(LoadString(IDS_IMEI_FAILED));
    return SessionEnding::Stopped;
  }
  const std::string& imei = *readImei;
  const std::time_t start = run.sessionStart;

  reporter.SetStatusText(LoadString(IDS_BACKING_UP_NV));
  std::string backupFolder = run.workFolder;
  if (!run.options.slotLocation.empty() && !backupFolder.empty()) {
    // Each socket of a station keeps its backups apart; one tablet alone keeps today's path.
    backupFolder = JoinPath(backupFolder, SlotFolderName(run.options.slotLocation));
    if (!CreateFolder(backupFolder, &reporter)) backupFolder.clear();
  }
  // An unusable folder gives the empty path, which the backup refuses.
  const std::string backupPath =
      backupFolder.empty() ? std::string()
                           : WorkFilePath(backupFolder, LoadString(IDS_NV_BACKUP_FILE));
  run.record.backupPath = backupPath;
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
  // A failure's box waits for the operator: the place goes back before it.
  const Reporter::EndingHook giveBack(reporter, [&writing] { writing.Release(); });
  if (!StillTheTabletBackedUp(run, imei)) {
    // Unlogged: the backup's tablet was never switched, and no offer is to find it.
    reporter.FinishSession(kTabletChanged, FinishFailed);
    return SessionEnding::Failed;
  }
  const std::string id = NewSessionId(start, run.options.slotLocation);
  if (logFailure.empty() &&
      !log.AppendSwitch(SwitchRecord{id, start, Format("COM%d", run.doc.m_nPort.load()),
                                     SoftwareVersionText(run.doc), imei, backupPath,
                                     Sha256Hex(saved), run.options.slot,
                                     run.doc.m_strLocation, run.esn, run.usbSerial})) {
    logFailure = log.Failure();
  }
  if (!logFailure.empty()) {
    // Without its line nothing would offer this backup later: the tablet stays as it is.
    writing.Release();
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
  if (auto end = steps::ProveSameTablet(run, {imei, run.esn, run.usbSerial})) return *end;
  if (auto end = steps::RestoreSaved(run, saved)) return *end;
  if (auto end = steps::LetGoOfBackup(run, backupPath, saved)) return *end;
  return steps::Pass(run);
}

}  // namespace k4
