// k4-upgrade-cli without --station: one tablet.
//
// The main thread plays the window's UI thread: it runs the console view's queue, owns
// standard input and the signals, presses START when the watcher reports Ready, and
// waits for the session's ending, which the engine gives as one Outcome.
#include "cli/tablet_program.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/sha256.h"
#include "base/signal_pipe.h"
#include "cli/console_view.h"
#include "cli/nv_actions.h"
#include "context/string_table.h"
#include "engine/engine.h"
#include "engine/session_log.h"
#include "engine/tones.h"
#include "link/exclusive_ports.h"
#include "nv/nv_items.h"
#include "package/image_set.h"
#include "package/paths.h"

namespace k4::cli {
namespace {

constexpr const char* kSuspendRefused = "Ctrl+Z is refused while the session runs.";

int EndingCode(SessionEnding ending) {
  switch (ending) {
    case SessionEnding::Passed: return kExitPassed;
    case SessionEnding::Failed: return kExitFailed;
    case SessionEnding::Stopped: return kExitStopped;
    case SessionEnding::StoppedWriting: return kExitSilentStop;
  }
  return kExitFailed;
}

// The mode that the watcher's last detection found, when it is not normal mode.
const char* NotNormalMode(const CVeltroUpdateDoc& doc) {
  if (doc.m_bDloadMode.load() != 0) return "download mode";
  if (doc.m_bArmprgMode.load() != 0) return "programmer mode";
  return nullptr;
}

class Program {
 public:
  Program(const CliOptions& options, const Settings& settings, const InstanceLock& lock,
          std::unique_ptr<FrameTrace> trace)
      : m_options(options),
        m_lock(lock),
        m_trace(std::move(trace)),
        m_view(options.json ? OutputMode::Json
                            : (::isatty(STDOUT_FILENO) ? OutputMode::Terminal : OutputMode::Plain),
               options.yes ? Answer::Yes : (options.no ? Answer::No : Answer::Ask),
               ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1),
        m_tones(MakeSystemTones()),
        m_engine(m_view, EngineOptions{
                             .session =
                                 [this](Reporter& reporter) {
                                   return UpgradeSessionThread(reporter, {m_tones.get(), &m_view});
                                 },
                             .drivers = {},
                             .onSessionEnd =
                                 [this](SessionEnding ending) { m_view.PostSessionEnd(ending); },
                             .onOutcome = {},
                             // --recover only: without it the engine offers no recovery.
                             .recovery = options.recover ? RecoveryProcedure() : nullptr,
                             .location = options.location,
                             .snapshot = {},
                             .answerOffer = {},
                         }) {
    CPacket& packet = *m_engine.Doc().m_pPacket;
    packet.SetSpc(settings.spc);
    if (m_trace) packet.SetTrace(m_trace.get());
  }

  [[noreturn]] void Run() {
    // Everything a recovery needs from the operator is settled before a request is sent.
    if (m_options.recover) PrepareRecovery();
    m_engine.StartWatcher();
    std::optional<uint64_t> deadline;
    if (m_options.waitSeconds) {
      deadline = clock::TickMs() + static_cast<uint64_t>(*m_options.waitSeconds * 1000.0);
    }
    // START is pressed kPressDelayMs after the watcher enabled it.
    uint64_t pressAt = 0;  // 0: no press pending
    for (;;) {
      // The operator's answer to the recovery question is not timed.
      std::optional<uint64_t> until = m_started || m_asking ? std::nullopt : deadline;
      if (pressAt != 0) until = std::min(until.value_or(UINT64_MAX), pressAt);
      const ConsoleEvent event = m_view.Run(until);
      switch (event.kind) {
        case ConsoleEvent::Kind::StartEnabled:
          if (!m_started) pressAt = clock::TickMs() + kPressDelayMs;
          break;
        case ConsoleEvent::Kind::SessionEnded: EndSession(m_engine.LastOutcome()); break;
        case ConsoleEvent::Kind::Interrupt:
          // A second Ctrl+C at the question means yes.
          if (!m_view.QuestionOpen() && m_engine.IsBusy() && m_view.CanAskToExit()) {
            // The question waits on its own: the session goes on meanwhile.
            m_view.OpenQuestion(std::string(LoadString(IDS_CLOSE_CONFIRM)));
            break;
          }
          Exit("interrupted", kExitInterrupted);
        case ConsoleEvent::Kind::Answer:
          if (m_asking) {
            m_asking = false;
            if (!event.yes) Exit("declined", kExitStopped);
            m_confirmed = true;
            StartRecovery();
            break;
          }
          if (event.yes) Exit("interrupted", kExitInterrupted);
          break;  // No: the session goes on
        case ConsoleEvent::Kind::Terminate: Exit("interrupted", kExitInterrupted);
        case ConsoleEvent::Kind::Hangup:
          // A closed terminal or a dropped link must not cut a session in the middle of
          // the flash: it runs to its ending. Before START there is nothing to finish.
          m_view.TerminalGone();
          if (!m_started) Exit("interrupted", kExitInterrupted);
          break;
        case ConsoleEvent::Kind::Suspend:
          // A stop in the middle of a raw block would make the tablet give the session up.
          if (m_started) {
            m_view.Error(kSuspendRefused);
            break;
          }
          m_view.Flush();
          signal_pipe::StopNow();
          break;
        case ConsoleEvent::Kind::Pressed:       // a station's only
        case ConsoleEvent::Kind::PortsChanged: break;
        case ConsoleEvent::Kind::Timeout:
          if (pressAt != 0 && clock::TickMs() >= pressAt) {
            pressAt = 0;
            if (!m_started && !m_asking && m_view.StartEnabled()) Start();
            break;
          }
          m_view.Error("No tablet was Ready within the wait.");
          Exit("no-device", kExitNoDevice);
      }
    }
  }

 private:
  bool NvAction() const {
    return !m_options.backupNvPath.empty() || !m_options.restoreNvPath.empty();
  }

  // The backup to restore, and whether the operator has confirmed it already (--imei).
  void PrepareRecovery() {
    if (m_options.imagesOnly) {
      m_question = "Write the images again? The NV items are not restored.";
      // A question about images only: --yes answers it.
      if (m_options.yes) m_confirmed = true;
      if (!m_confirmed && !m_view.CanPrompt()) {
        m_view.Error("Without a terminal, --recover --images-only needs --yes.");
        Exit("usage", kExitUsage);
      }
      return;
    }
    std::string when;
    if (!m_options.nvPath.empty()) {
      // One read serves the IMEI and the digest, so both speak of the same bytes.
      const auto bytes = ReadBackupFile(m_options.nvPath);
      const auto imei = bytes ? ImeiInBackupBytes(*bytes) : std::nullopt;
      if (!imei) {
        m_view.Error(m_options.nvPath + " holds no IMEI record: it cannot be told whose it is.");
        Exit("usage", kExitUsage);
      }
      m_plan.backupPath = m_options.nvPath;
      m_plan.confirmedImei = *imei;
      m_plan.afterRestore = AfterRestore::KeepFile;
      m_plan.named = true;
      // A copy of a logged session's backup: that session is recovered when this passes.
      m_plan.ofSession = SessionOfBackup(SessionLog(SessionLogPath()), Sha256Hex(*bytes));
      m_plan.backupBytes = *bytes;
    } else {
      std::string logError;
      const auto offer =
          FindBackupOffer(SessionLog(SessionLogPath()), &logError, m_options.location);
      if (!offer && !logError.empty()) {
        m_view.Error(logError);
        Exit("usage", kExitUsage);
      }
      if (!offer) {
        m_view.Error(
            "No logged session left a tablet behind with its NV backup intact: name the "
            "tablet's backup with --nv FILE, or write the images only with --images-only.");
        Exit("failed", kExitFailed);
      }
      m_plan = OfferedPlan(m_plan.from, *offer);
      when = " saved at " + OfferTimeText(offer->start);
    }
    m_view.Note("NV backup" + when + ": " + m_plan.backupPath + ", IMEI " + m_plan.confirmedImei);
    m_question = "Write the images again and restore the NV items" + when + " for the IMEI " +
                 m_plan.confirmedImei + "? Compare this IMEI with the label on the tablet.";
    // --yes never confirms whose NV items go into a tablet: the label's IMEI does.
    if (!m_options.imei.empty()) {
      if (m_options.imei != m_plan.confirmedImei) {
        m_view.Error("The IMEI " + m_options.imei + " is not the one in " + m_plan.backupPath +
                     " (" + m_plan.confirmedImei + "): nothing is sent.");
        Exit("usage", kExitUsage);
      }
      m_confirmed = true;
    } else if (!m_view.CanPrompt()) {
      m_view.Error("Without a terminal, --recover needs --imei with the IMEI on the tablet's "
                   "label (--yes never confirms an NV backup).");
      Exit("usage", kExitUsage);
    }
  }

  // START on the tablet to recover: the operator's confirmation (its answer comes as an
  // event), then the engine's recovery.
  void StartRecovery() {
    if (!m_confirmed) {
      m_asking = true;
      m_view.OpenQuestion(m_question);
      return;
    }
    HoldWatcher();
    if (m_engine.StartRecovery(m_plan) == StartResult::Started) {
      m_started = true;
      m_view.ShowProgressLine(true);
      return;
    }
    // Not started: the watcher enables START again when it next finds the tablet.
    ReleaseWatcher();
  }

  // The program ends with its one session, so the watcher's texts after the ending (a
  // tablet restarting after PASS is searched for) would only follow the session's last
  // line: a pause level of the program's own, taken before START, keeps it parked once
  // the session has released its levels.
  void HoldWatcher() { m_hold = m_engine.Report().HoldWatcher(); }
  void ReleaseWatcher() { m_hold.Release(); }

  // The engine's rule for a recovery settled before the tablet was seen.
  std::function<SessionEnding(Reporter&, const RecoveryPlan&)> RecoveryProcedure() {
    return [this](Reporter& reporter, const RecoveryPlan& plan) {
      SessionOptions options{m_tones.get(), &m_view};
      // The label's IMEI given for the backup answers the tablet's proof as well.
      options.labelImei = m_options.imei;
      return RecoverWhereTheTabletIs(reporter, options, plan);
    };
  }

  // What a press of START does, or the stand-alone NV action.
  void Start() {
    if (m_options.recover) {
      StartRecovery();
      return;
    }
    if (!NvAction()) {
      // A tablet left in download or programmer mode is not a refused one: it needs more
      // than an upgrade from normal mode, so it gets an ending of its own.
      if (const char* mode = NotNormalMode(m_engine.Doc())) {
        m_view.Error(std::string("The tablet is not in normal mode: it is in ") + mode +
                     ". k4-upgrade-cli --recover writes its images again and restores its NV "
                     "items.");
        Exit("not-normal-mode", kExitNotNormalMode);
      }
      HoldWatcher();
      switch (m_engine.OnStartButton()) {
        case StartResult::Started:
          m_started = true;
          m_view.ShowProgressLine(true);
          break;
        // Without --recover the engine has no recovery to offer: NotRecovered never comes.
        case StartResult::NotPrepaid:
        case StartResult::NotRecovered: Exit("not-prepaid", kExitNotPrepaid);
        case StartResult::NotStarted:
          ReleaseWatcher();
          break;  // the watcher enables START again when it next finds the tablet
      }
      return;
    }
    // Like a session, the action is never joined: the program ends when it reports back.
    m_started = true;
    HoldWatcher();
    m_engine.StartAction([this](Reporter& reporter) {
      const CVeltroUpdateDoc& doc = reporter.Document();
      bool ok = false;
      if (doc.m_bDloadMode != 0 || doc.m_bArmprgMode != 0) {
        reporter.ShowInfoBox("The tablet is not in normal mode: its NV items cannot be read.");
      } else {
        ok = m_options.backupNvPath.empty()
                 ? RestoreNvFromFile(reporter, m_options.restoreNvPath, m_options.force)
                 : BackupNvToFile(reporter, m_options.backupNvPath);
      }
      return ok ? SessionEnding::Passed : SessionEnding::Failed;
    });
  }

  void EndSession(const Outcome& outcome) {
    const SessionEnding ending = outcome.ending;
    // START found an unfinished session whose restore was not confirmed: nothing started.
    if (!outcome.declinedRestore.empty()) {
      m_view.Error("The last upgrade of this tablet wrote its images and did not finish: its NV "
                   "backup is " + outcome.declinedRestore +
                   ". Nothing was started; k4-upgrade-cli --recover restores it.");
      Exit("unfinished-session", kExitNotNormalMode);
    }
    if (NvAction()) {
      Exit(ending == SessionEnding::Passed ? "passed" : "failed",
           ending == SessionEnding::Passed ? kExitPassed : kExitFailed);
    }
    // The images were written (or partly): the tablet needs the NV backup now.
    if (outcome.imagesTouched) NoteBackup();
    // What the operator must know after the success text (a kept backup and why).
    if (!outcome.passNote.empty()) m_view.Note(outcome.passNote);
    m_unsaved = outcome.unsavedItems;
    Exit(std::string(EndingLogName(ending)), EndingCode(ending));
  }

  // Where the session's NV backup is, when there is one.
  void NoteBackup() {
    const std::string backup = WorkFilePath(GetWorkFolder(), LoadString(IDS_NV_BACKUP_FILE));
    if (!backup.empty() && PathExists(backup)) m_view.Note("NV backup: " + backup);
  }

  // Ends the program at once: no worker is waited for, not even one inside a request.
  [[noreturn]] void Exit(const std::string& ending, int code) {
    m_view.CloseQuestion();
    m_view.ShowProgressLine(false);
    if (code == kExitInterrupted && m_started && !NvAction()) NoteBackup();
    m_view.Finish(ending, code, m_unsaved);
    m_engine.Shutdown();
    m_view.Shutdown();
    // The NV actions release nothing, so they have nothing to delete.
    if (!NvAction()) DeleteReleasedFiles(m_lock);
    if (m_trace) m_trace->Flush();
    m_view.Flush();
    ReleaseExclusivePorts();
    ::_exit(code);
  }

  const CliOptions m_options;
  const InstanceLock& m_lock;
  std::unique_ptr<FrameTrace> m_trace;
  ConsoleView m_view;
  std::unique_ptr<Tones> m_tones;
  Engine m_engine;
  bool m_started = false;
  WatcherGate::Hold m_hold;  // the program's own pause level (see HoldWatcher)
  int m_unsaved = 0;  // NV items a passed session could not save
  // --recover
  RecoveryPlan m_plan;
  std::string m_question;
  bool m_confirmed = false;
  bool m_asking = false;  // the recovery question is open
};

}  // namespace

void RunTablet(const CliOptions& options, const Settings& settings, const InstanceLock& lock,
               std::unique_ptr<FrameTrace> trace) {
  // Never destroyed: the program ends through _exit.
  auto* program = new Program(options, settings, lock, std::move(trace));
  program->Run();
}

}  // namespace k4::cli

