#include "cli/station_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/format.h"
#include "base/signal_pipe.h"
#include "cli/console_view.h"
#include "context/string_table.h"
#include "engine/recovery.h"
#include "engine/session_log.h"
#include "engine/station.h"
#include "engine/tones.h"
#include "link/exclusive_ports.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "ports/port_events.h"

namespace k4::cli {
namespace {

constexpr const char* kStopQuestion =
    "Still running. Take no new tablet and exit once the running sessions have ended?";

class StationProgram {
 public:
  StationProgram(const CliOptions& options, const Settings& settings, const InstanceLock& lock)
      : m_options(options),
        m_lock(lock),
        m_mode(options.json ? OutputMode::Json
                            : (::isatty(STDOUT_FILENO) ? OutputMode::Terminal : OutputMode::Plain)),
        m_answer(options.yes ? Answer::Yes : (options.no ? Answer::No : Answer::Ask)),
        m_main(m_mode, m_answer, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1),
        m_station(StationOptions{settings.writeLimit, {}, settings.slotNames, settings.spc}),
        m_count(options.count > 0 ? options.count : INT_MAX) {}

  [[noreturn]] void Run() {
    std::optional<uint64_t> deadline;
    if (m_options.waitSeconds) {
      deadline = clock::TickMs() + static_cast<uint64_t>(*m_options.waitSeconds * 1000.0);
    }
    uint64_t nextScan = 0;
    // A tty that comes or goes: the scan for new locations runs at once, not at its pace.
    const PortEvents::Subscription hotplug =
        PortEvents::Instance().Subscribe([this] { m_main.PostPortsChanged(); });
    for (;;) {
      const uint64_t now = clock::TickMs();
      if (now >= nextScan) {
        TakeNewLocations();
        nextScan = now + Station::kScanPassMs;
      }
      uint64_t until = nextScan;
      for (const auto& slot : m_slots) {
        if (slot->pressAt != 0) until = std::min(until, slot->pressAt);
      }
      if (deadline && Taken() == 0) until = std::min(until, *deadline);
      const ConsoleEvent event = m_main.Run(until);
      for (const auto& slot : m_slots) slot->view->FlushProgress();
      Slot* slot = event.tablet >= 0 && event.tablet < static_cast<int>(m_slots.size())
                       ? m_slots[static_cast<size_t>(event.tablet)].get()
                       : nullptr;
      switch (event.kind) {
        case ConsoleEvent::Kind::StartEnabled:
          // A slot still handling its press or session is not Ready: it is looked at again
          // once it watches again.
          if (slot != nullptr) PressWhenReady(*slot);
          break;
        case ConsoleEvent::Kind::Pressed:
          if (slot != nullptr) Pressed(*slot, static_cast<StartResult>(event.result));
          break;
        case ConsoleEvent::Kind::SessionEnded:
          if (slot != nullptr) EndSession(*slot, event.ending);
          break;
        case ConsoleEvent::Kind::Interrupt:
          if (Awaited() == 0) Finish(true);
          if (m_main.QuestionOpen()) {
            m_main.CloseQuestion();
            StopTaking();
          } else if (!m_stopping && m_main.CanAskToExit()) {
            m_main.OpenQuestion(kStopQuestion);
          } else {
            StopTaking();
          }
          break;
        case ConsoleEvent::Kind::Answer:
          if (event.yes) StopTaking();
          break;
        case ConsoleEvent::Kind::Terminate: Finish(true);
        case ConsoleEvent::Kind::Hangup:
          // Running sessions reach their endings; nothing new is taken.
          m_main.TerminalGone();
          if (Awaited() == 0) Finish(true);
          StopTaking();
          break;
        case ConsoleEvent::Kind::Suspend:
          if (AnyRunning()) {
            m_main.Error("Ctrl+Z is refused while the session runs.");
            break;
          }
          m_main.Flush();
          signal_pipe::StopNow();
          break;
        case ConsoleEvent::Kind::PortsChanged:
          nextScan = 0;
          break;
        case ConsoleEvent::Kind::Timeout:
          PressDue();
          // A press being handled (its recovery question open) is no longer waiting.
          if (deadline && Taken() == 0 && clock::TickMs() >= *deadline) {
            m_main.Error("No tablet was Ready within the wait.");
            Exit("no-device", kExitNoDevice);
          }
          break;
      }
    }
  }

 private:
  // A USB socket: it takes one tablet after another, each plugged in is its START. Its
  // tablet's state is the station's (StateAt) and a run's ending is its engine's Outcome.
  struct Slot {
    std::string name;
    std::string location;
    std::unique_ptr<ConsoleView> view;
    std::unique_ptr<Tones> tones;
    Engine* engine = nullptr;
    // Pressed here, and the press's refusal or its session's ending not heard yet: the
    // station's state runs ahead of the events queued for this thread, and the summary
    // waits for the events.
    bool awaited = false;
    uint64_t pressAt = 0;
    uint64_t startTick = 0;
    std::time_t startTime = 0;
    // The IMEI of the tablet its press took (empty: not known yet), written by its session
    // thread: a summary cut off by SIGTERM names the tablet of a running session too.
    std::mutex imeiMutex;
    std::string imei;  // under imeiMutex
  };
  // A row of the summary: one tablet's session (or its refusal) at a slot.
  struct Row {
    std::string slot;
    std::string imei = "-";
    std::string ending;
    uint64_t elapsedMs = 0;
    std::string backup = "-";
  };

  // Every diagnostic port at a location without a slot becomes one.
  void TakeNewLocations() {
    if (m_stopping) return;
    for (const std::string& location : m_station.NewLocations()) AddSlot(location);
  }

  void AddSlot(const std::string& location) {
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    s->name = m_station.SlotNameAt(location);
    s->location = location;
    // Its questions are asked on the station's terminal, one at a time, naming the slot.
    s->view = std::make_unique<ConsoleView>(m_mode, m_answer, m_main,
                                            static_cast<int>(m_slots.size()), s->name);
    s->tones = MakeSystemTones();
    SlotSetup setup;
    setup.view = s->view.get();
    setup.tones = s->tones.get();
    setup.observer = s->view.get();
    // --imei answers the offer only while the station has one slot.
    setup.answerOffer = [this](const BackupOffer& offer) -> std::optional<bool> {
      if (m_options.imei.empty() || m_slotCount.load() != 1 || offer.imei != m_options.imei) {
        return std::nullopt;
      }
      return true;
    };
    setup.labelImei = [this] { return m_slotCount.load() == 1 ? m_options.imei : std::string(); };
    // Said once a session: a restore handed over to its recovery confirms the same tablet.
    setup.imeiKnown = [s](const std::string& imei) {
      bool first = false;
      {
        std::lock_guard lock(s->imeiMutex);
        first = s->imei.empty();
        s->imei = imei;
      }
      if (first) s->view->ShowImei(imei);
    };
    // Said before the station's driver question, which the first slot asks.
    setup.beforeWatching = [s](Engine&) {
      s->view->Note("Slot " + s->name + " at USB location " + s->location);
    };
    // The ending is queued before the watcher runs again, so that the main thread hears of
    // it before any Ready of the next tablet.
    setup.ended = [s](SessionEnding ending) { s->view->PostSessionEnd(ending); };
    m_slots.push_back(std::move(slot));
    ++m_slotCount;
    s->engine = m_station.AddSlot(location, std::move(setup));
  }

  void PressDue() {
    const uint64_t now = clock::TickMs();
    for (const auto& slot : m_slots) {
      if (slot->pressAt == 0 || now < slot->pressAt) continue;
      slot->pressAt = 0;
      // Not now (the slot's last press or session is still being handled): once it ends.
      if (!slot->awaited) Press(*slot);
    }
  }

  // START's work (the recovery offer with its question, the waits) runs on the slot's
  // engine; the main thread goes on with the other slots and hears of it as Pressed.
  bool Press(Slot& slot) {
    if (m_stopping || Taken() >= m_count) return false;
    {
      // Before the press's worker may read one; its last session has ended, and writes no more.
      std::lock_guard lock(slot.imeiMutex);
      slot.imei.clear();
    }
    if (!m_station.Press(slot.location, [view = slot.view.get()](StartResult result) {
          view->PostPressed(static_cast<int>(result));
        })) {
      return false;
    }
    slot.awaited = true;
    slot.startTick = clock::TickMs();
    slot.startTime = std::time(nullptr);
    return true;
  }

  void Pressed(Slot& slot, StartResult result) {
    if (!slot.awaited) return;
    switch (result) {
      case StartResult::Started:
        // Awaited until its session's ending.
        slot.view->ShowProgressLine(true);
        break;
      case StartResult::NotPrepaid:
      case StartResult::NotRecovered: {
        // Refused (another carrier's tablet, or a recovery not confirmed): an ending of
        // its own; the next tablet plugged in there is taken.
        const bool notRecovered = result == StartResult::NotRecovered;
        if (notRecovered) {
          slot.view->Error("The tablet is not in normal mode: k4-upgrade-cli --recover --location " +
                           slot.location + " writes its images again and restores its NV items.");
        }
        slot.awaited = false;
        Ended(slot, notRecovered ? "not-recovered" : "not-prepaid", nullptr);
        break;
      }
      case StartResult::NotStarted:
        slot.awaited = false;
        PressWhenReady(slot);
        break;
    }
    if (m_stopping && Awaited() == 0) Finish(true);
  }

  // A Ready slot is pressed after START's delay: when START is offered, and when the slot
  // watches again (a tablet that came Ready meanwhile is pressed as it would have been).
  void PressWhenReady(Slot& slot) {
    if (m_station.StateAt(slot.location).run == RunState::Ready) {
      slot.pressAt = clock::TickMs() + kPressDelayMs;
    }
  }

  // The station tells of a press before the ending of the session it started; the slot's
  // next press waits for this, so the engine's last outcome is this session's.
  void EndSession(Slot& slot, SessionEnding ending) {
    if (!slot.awaited) return;
    slot.awaited = false;
    PressWhenReady(slot);
    slot.view->ShowProgressLine(false);
    const Outcome outcome = slot.engine->LastOutcome();
    if (outcome.sameTablet) {
      // Not a session of its own: the slot waits for the next tablet.
      if (m_stopping && Awaited() == 0) Finish(true);
      return;
    }
    if (ending == SessionEnding::Passed && !outcome.passNote.empty()) {
      slot.view->Note(outcome.passNote);
    }
    Ended(slot, std::string(EndingLogName(ending)), &outcome);
  }

  // A tablet's row of the summary; a session's tablet and backup are its `outcome`'s (none
  // for a refused press), so that a session that ended before its log line still names
  // the only copy.
  void Ended(const Slot& slot, const std::string& ending, const Outcome* outcome) {
    Row row;
    row.slot = slot.name;
    row.ending = ending;
    row.elapsedMs = clock::TickMs() - slot.startTick;
    if (outcome != nullptr) {
      if (!outcome->imei.empty()) row.imei = outcome->imei;
      if (!outcome->backupPath.empty()) row.backup = outcome->backupPath;
    }
    m_rows.push_back(std::move(row));
    if (static_cast<int>(m_rows.size()) >= m_count || (m_stopping && Awaited() == 0)) {
      Finish(m_stopping);
    }
  }

  // Presses not heard to end yet.
  int Awaited() const {
    return static_cast<int>(std::count_if(m_slots.begin(), m_slots.end(),
                                          [](const auto& slot) { return slot->awaited; }));
  }
  // What --count counts: the tablets ended in a row and those whose press is awaited.
  int Taken() const { return static_cast<int>(m_rows.size()) + Awaited(); }
  bool Running(const Slot& slot) {
    return m_station.StateAt(slot.location).run == RunState::Running;
  }
  bool AnyRunning() {
    return std::any_of(m_slots.begin(), m_slots.end(),
                       [this](const auto& slot) { return Running(*slot); });
  }

  // The NV backup that the running session at `slot` has made (empty: none yet); a file
  // there from before its press is an earlier session's.
  static std::string RunningBackup(const Slot& slot) {
    const std::string path = WorkFilePath(JoinPath(GetWorkFolder(), SlotFolderName(slot.location)),
                                          LoadString(IDS_NV_BACKUP_FILE));
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || status.st_mtime + 1 < slot.startTime) {
      return {};
    }
    return path;
  }

  void StopTaking() {
    if (!m_stopping) m_main.Note("No new tablet is taken; the running sessions end first.");
    m_stopping = true;
    if (Awaited() == 0) Finish(true);
  }

  // The summary table, then the ending: interrupted (6), all passed (0), else 1.
  [[noreturn]] void Finish(bool interrupted) {
    std::vector<std::vector<std::string>> rows = {{"Slot", "IMEI", "Ending", "Time", "NV backup"}};
    bool allPassed = !m_rows.empty();
    std::vector<Row> ended = m_rows;
    for (const auto& slot : m_slots) {
      if (!slot->awaited) continue;
      // Cut off (SIGTERM): its backup may be the tablet's only copy of its NV items. A
      // press still being handled runs a session once it has one.
      const std::string backup = RunningBackup(*slot);
      if (!Running(*slot) && backup.empty()) continue;
      if (!backup.empty()) slot->view->Note("NV backup: " + backup);
      Row& row = ended.emplace_back();
      row.slot = slot->name;
      row.ending = "running";
      {
        std::lock_guard lock(slot->imeiMutex);
        if (!slot->imei.empty()) row.imei = slot->imei;
      }
      row.elapsedMs = clock::TickMs() - slot->startTick;
      row.backup = backup;
    }
    for (Row& row : ended) {
      if (row.ending != kLogPassed) allPassed = false;
      // A passed session's backup is gone; the others' are the tablet's NV items.
      if (row.ending == kLogPassed || !PathExists(row.backup)) row.backup = "-";
      const uint64_t seconds = row.elapsedMs / 1000;
      rows.push_back({row.slot, row.imei, row.ending,
                      Format("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                             static_cast<unsigned long long>(seconds % 60)),
                      row.backup});
    }
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      m_main.Note(line);
    }
    if (interrupted) Exit("interrupted", kExitInterrupted);
    Exit(allPassed ? "passed" : "failed", allPassed ? kExitPassed : kExitFailed);
  }

  [[noreturn]] void Exit(const std::string& ending, int code) {
    // The images stay while a session still runs (SIGTERM during a write).
    const bool running = AnyRunning();
    m_main.CloseQuestion();
    m_main.Finish(ending, code);
    m_station.Shutdown();
    for (const auto& slot : m_slots) slot->view->Shutdown();
    m_main.Shutdown();
    if (!running) DeleteReleasedFiles(m_lock);
    m_main.Flush();
    ReleaseExclusivePorts();
    ::_exit(code);
  }

  const CliOptions m_options;
  const InstanceLock& m_lock;
  const OutputMode m_mode;
  const Answer m_answer;
  ConsoleView m_main;  // its queue and terminal are every slot's
  Station m_station;
  std::vector<std::unique_ptr<Slot>> m_slots;
  std::atomic<int> m_slotCount{0};  // read by the engines' workers
  std::vector<Row> m_rows;          // the ended sessions, in order
  const int m_count;                // sessions to end; without --count, until Ctrl+C
  bool m_stopping = false;
};

}  // namespace

void RunStation(const CliOptions& options, const Settings& settings, const InstanceLock& lock) {
  auto* program = new StationProgram(options, settings, lock);
  program->Run();
}

}  // namespace k4::cli
