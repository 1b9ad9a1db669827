/*
 * Carries one tablet through an upgrade or a recovery as a chain of steps. Most steps return
 * nothing when the run may go on, or the ending that stops it, which the caller passes up at once.
 * They share one SessionRun: Begin resets its record and clock, PrepareFiles sets the working
 * folder that the programmer and image steps read, and RestoreSaved leaves the refused items and
 * the note that LetGoOfBackup and Pass use. ProveSameTablet belongs before RestoreSaved, and
 * LetGoOfBackup after it, since it may delete the only copy of the NV data. RunLogged wraps such a
 * chain and logs its ending.
 */
#include "engine/session_steps.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/format.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "engine/session_log.h"
#include "engine/tones.h"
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
constexpr std::string_view kTextNvOfAnotherTablet = "The NV backup belongs to another tablet.";

}  // namespace

void RestartAfterRestore(CPacket& packet) {
  const std::array<uint8_t, kNvDataSize> zeros{};
  // The loop ends on the first write that succeeds; `status` is not looked at. A third failure
  // also waits its 200 ms and then goes on to the offline request all the same.
  for (int attempt = 0; attempt < kItemClearAttempts; ++attempt) {
    uint16_t status = 0;
    if (packet.DiagNvWrite(kNvDownloadFlagItem, zeros, status)) break;
    clock::Sleep(kItemClearRetryMs);
  }
  if (packet.DiagOffline()) packet.DiagReset();
}

// Fractions of a second are dropped: 754321 ms gives 754 s, shown as 12 minutes and 34 seconds.
// The text resource must take two ints, minutes first.
std::string SucceedText(uint64_t elapsedMs) {
  const uint64_t seconds = elapsedMs / 1000;
  return Format(LoadString(IDS_SUCCEEDED).data(), static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
}

// The document must already hold a packet, because m_pPacket is dereferenced here. `record` is
// initialised from `recordHolder`, so the struct has to declare the holder first: members
// initialise in declaration order, not in the order of this list.
SessionRun::SessionRun(Reporter& r, const SessionOptions& o)
    : reporter(r),
      options(o),
      doc(r.Document()),
      packet(*r.Document().m_pPacket),
      recordHolder(r.Document().CurrentRunRecord()),
      record(*recordHolder) {}

namespace steps {

// Returns the ending it has just reported, so that a step can fail in a single return statement.
SessionEnding Fail(SessionRun& run, int textId) {
  run.reporter.FinishSession(LoadString(textId), FinishFailed);
  return SessionEnding::Failed;
}

// Unlike the stops in PrepareFiles, this one clears m_bBusy and ends both holds, so another START
// can follow. Without a ready tablet, the picture and the button are left alone.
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
  // A recovery that a session hands its tablet to records anew.
  run.record = RunRecord{};
  // Has to follow the reset of the record above, which would wipe the tick again.
  run.record.startTick = run.startTick;
  // The watcher shares the port: no request before it has stopped between two of its own.
  if (!run.reporter.WaitForWatcherStop()) return SessionEnding::StoppedWriting;  // closing
  run.reporter.SetProgress(1);
  return std::nullopt;
}

std::optional<SessionEnding> PrepareFiles(SessionRun& run) {
  Reporter& reporter = run.reporter;
  // Stops with a message box only: FinishSession is not called and m_bBusy is not cleared here.
  auto stop = [&reporter](int textId) {
    reporter.ShowInfoBox(LoadString(textId));
    return SessionEnding::Stopped;
  };
  reporter.ShowStatePicture(IDB_RUNNING);
  reporter.SetStatusText(LoadString(IDS_RELEASING_FILES));
  // A station supplies its own release, shared by its tablets; without one the session releases
  // the images itself. Either way the files are checked afterwards.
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
  // Only a tablet flagged as in download mode is asked for its flash info. A failed first request
  // gets one raw probe and one more try; a second failure ends the run before anything is
  // uploaded.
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
  // The first two failures are reported through Fail, while a failed image write ends without any
  // text from here. With no default case, the compiler can warn about a new PlanResult; the return
  // below the switch covers a value outside the enum.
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
  // Set before the attempt, so a run whose reset fails still counts as having reached it. The next
  // line dereferences `tones`, which must not be null.
  run.record.reachedReset = true;
  if (!ResetAndWaitForDevice(reporter, *run.options.tones)) return Fail(run, IDS_RESET_FAILED);
  reporter.ShowPortName();
  reporter.ShowSwVersion();
  return std::nullopt;
}

namespace {

constexpr int kLabelTries = 3;
constexpr const char* kLabelQuestion =
    "This tablet cannot prove that the NV backup is its own: its IMEI item is wiped and its "
    "ESN does not tell. Type or scan the IMEI printed on its label:";
constexpr const char* kLabelRefused = "%s is not the IMEI of this NV backup. ";
constexpr const char* kUnprovenNote =
    "Nothing was restored: the tablet did not prove that the NV backup is its own. The NV "
    "backup is kept at %s; k4-upgrade-cli --recover restores it once the IMEI on the "
    "tablet's label is confirmed.";

// The operator's word for the tablet: the IMEI on its label, as the backup holds it.
bool ConfirmedByLabel(SessionRun& run, const std::string& imei) {
  // The typed text must have the form of a label IMEI and equal the backup's exactly; nothing is
  // trimmed here.
  const auto matches = [&imei](const std::string& typed) {
    return IsLabelImei(typed) && typed == imei;
  };
  // An IMEI given beforehand is the only answer: if it does not match, the operator is not asked.
  if (!run.options.labelImei.empty()) return matches(run.options.labelImei);
  std::string refused;
  // Cancelling ends the questions at once. An empty answer uses up one of the three tries but adds
  // no refusal text to the next question.
  for (int ask = 0; ask < kLabelTries; ++ask) {
    const auto typed = run.reporter.AskTyped(refused + kLabelQuestion);
    if (!typed) return false;
    if (matches(*typed)) return true;
    refused = typed->empty() ? std::string() : Format(kLabelRefused, typed->c_str());
  }
  return false;
}

}  // namespace

// Evidence is taken from strongest to weakest. A readable IMEI settles it either way, and a
// mismatch fails without asking the operator. Otherwise a matching ESN is enough unless the USB
// serials contradict it, and last comes the IMEI on the label.
std::optional<SessionEnding> ProveSameTablet(SessionRun& run, const BackedUpTablet& tablet) {
  std::string imei;
  // A rewritten file-system image leaves the IMEI item unreadable or zero.
  if (CheckImei(run.reporter, &imei)) {
    if (imei == tablet.imei) return std::nullopt;
    run.reporter.FinishSession(kTextNvOfAnotherTablet, FinishFailed);
    return SessionEnding::Failed;
  }
  uint32_t esn = 0;
  // An ESN of zero or all ones counts as no answer, so two tablets with blank ESNs do not match
  // each other.
  const bool esnValid = run.packet.DiagGetEsn(esn) && esn != 0 && esn != 0xFFFFFFFF;
  // Many units of a model may share a serial: it never proves, it only tells apart.
  const std::string serial = SessionPortSerial(run.doc);
  const bool serialDiffers = !tablet.serial.empty() && !serial.empty() && serial != tablet.serial;
  // `tablet.esn` is optional, and an empty one never equals a number: a backup logged without an
  // ESN goes on to the label question.
  if (esnValid && tablet.esn == esn && !serialDiffers) return std::nullopt;
  if (ConfirmedByLabel(run, tablet.imei)) return std::nullopt;
  run.reporter.ShowInfoBox(Format(kUnprovenNote, run.record.backupPath.c_str()));
  return Fail(run, IDS_RESTORE_FAILED);
}

std::optional<SessionEnding> RestoreSaved(SessionRun& run, std::span<const uint8_t> saved) {
  run.reporter.SetProgress(99);
  run.reporter.SetStatusText(LoadString(IDS_RESTORING_NV));
  const NvRestoreResult restore = RestoreNvBytes(run.reporter, saved);
  if (!restore.Restored()) return Fail(run, IDS_RESTORE_FAILED);
  // A restore can succeed with some items refused. They are kept in the run because LetGoOfBackup
  // must then leave the file in place.
  run.notRestored = restore.notRestored;
  if (!run.notRestored.empty()) {
    run.passNote += (run.passNote.empty() ? "" : "\n") + NotRestoredNote(run.notRestored);
  }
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
  // Bytes that do not parse count as no unsaved items, so they alone do not hold the file back.
  if (!records) return 0;
  return static_cast<int>(std::count_if(records->begin(), records->end(), [](const NvItemRecord& r) {
    return r.status != kNvDone && r.status != kNvNotActive;
  }));
}

}  // namespace

// Deletes the backup only if the file still equals the restored bytes, each record holds data or
// is not active, and the tablet refused no item. BackupOffer::keep is not consulted, so a file
// marked that way must not be passed in.
std::optional<SessionEnding> LetGoOfBackup(SessionRun& run, const std::string& path,
                                           const std::vector<uint8_t>& saved) {
  // Items that could not be read live on nowhere else: their backup stays.
  const int unsaved = UnsavedItems(saved);
  run.record.unsavedNvItems = unsaved;
  if (!PathExists(path)) return std::nullopt;
  // A file that exists but cannot be read gives an empty optional, which differs from `saved`; it
  // counts as changed and is kept.
  const bool changed = ReadBackupFile(path) != saved;
  // The restore's line names the items it gave up; the first line to name the kept file
  // ends it.
  const bool refused = !run.notRestored.empty();
  if (refused && !changed && unsaved == 0) run.passNote += NotRestoredKeptAt(path);
  if (changed) run.passNote += (refused ? "\n" : "") + Format(kBackupChangedKept, path.c_str());
  if (unsaved > 0) {
    // Separates this line from an earlier one. With two items refused, the file changed and three
    // unsaved, the note has the restore's line, the changed-file line and the unsaved line, and
    // the path appears in the last two.
    if (changed || refused) run.passNote += "\n";
    run.passNote += Format(kItemsUnsaved, unsaved, path.c_str());
  }
  if (changed || unsaved > 0 || refused) return std::nullopt;
  // A file that vanished since the check is as good as deleted; any other error fails the session,
  // although the NV items are already restored.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(run, IDS_RESTORE_FAILED);
  return std::nullopt;
}

SessionEnding Pass(SessionRun& run) {
  Reporter& reporter = run.reporter;
  RestartAfterRestore(run.packet);
  // Read after the restart requests, so their retries count towards the time shown.
  const uint64_t elapsedMs = clock::TickMs() - run.startTick;
  reporter.SetProgress(100);
  run.record.passNote = run.passNote;
  reporter.FinishSession(SucceedText(elapsedMs), FinishPassed);
  reporter.ShowStatePicture(IDB_PASS);
  const std::string upgraded(LoadString(IDS_UPGRADED));
  reporter.ShowInfoBox(run.passNote.empty() ? upgraded : upgraded + "\n\n" + run.passNote);
  // Comes after the message box and marks a difference from Fail, which does not end the start
  // hold.
  reporter.EndStartHold();
  return SessionEnding::Passed;
}

}  // namespace steps

std::string_view EndingLogName(SessionEnding ending) {
  switch (ending) {
    // The log search compares endings with this one constant; the other spellings all count as not
    // passed. Changing it would make sessions already logged as passed look unfinished.
    case SessionEnding::Passed: return kLogPassed;
    case SessionEnding::Failed: return "failed";
    case SessionEnding::Stopped: return "stopped";
    case SessionEnding::StoppedWriting: return "stopped-writing";
  }
  return "?";
}

SessionEnding RunLogged(SessionRun& run, SessionLog& log, const LoggedSteps& body) {
  std::string id;
  // The body sets `id` when it logs its tablet. An exit before that leaves it empty and writes no
  // end line, which would match no logged session anyway.
  const SessionEnding ending = body(run, log, id);
  // The ending of a logged run tells a later recovery whether the tablet was left behind.
  if (!id.empty()) {
    // The result is ignored: a log that cannot be written does not change how the session ended.
    log.AppendEnding(id, EndingLogName(ending), run.reporter.StatusText(),
                     run.record.ElapsedMs(clock::TickMs()));
  }
  return ending;
}

// For a caller without a run of its own: builds the run and opens this user's log. Both last only
// for this call, so the body must not keep references to them.
SessionEnding RunLogged(Reporter& reporter, const SessionOptions& options,
                        const LoggedSteps& body) {
  SessionRun run(reporter, options);
  SessionLog log(SessionLogPath());
  return RunLogged(run, log, body);
}

}  // namespace k4
