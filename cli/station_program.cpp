#include "cli/station_program.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_names.h"
#include "base/format.h"
#include "base/signal_pipe.h"
#include "cli/console_view.h"
#include "context/string_table.h"
#include "engine/session_log.h"
#include "engine/station.h"
#include "engine/tones.h"
#include "link/exclusive_ports.h"
#include "package/image_set.h"
#include "ports/port_discovery.h"

namespace k4::cli {
namespace {

constexpr uint64_t kPressDelayMs = 300;
// How often the station looks for tablets at new locations (real time: a pass of the
// shared scan, as the watchers pace theirs).
constexpr uint64_t kScanPassMs = 500;
constexpr const char* kStopQuestion =
    "Still running. Take no new tablet and exit once the running sessions have ended?";

class StationProgram {
 public:
  StationProgram(const CliOptions& options, const Settings& settings, const InstanceLock& lock)
      : m_options(options),
        m_settings(settings),
        m_lock(lock),
        m_mode(options.json ? OutputMode::Json
                            : (::isatty(STDOUT_FILENO) ? OutputMode::Terminal : OutputMode::Plain)),
        m_answer(options.yes ? Answer::Yes : (options.no ? Answer::No : Answer::Ask)),
        m_main(m_mode, m_answer, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1, &m_queue, -1, ""),
        m_station(StationOptions{settings.writeLimit, {}}),
        m_count(options.count > 0 ? options.count : INT_MAX) {}

  [[noreturn]] void Run() {
    std::optional<uint64_t> deadline;
    if (m_options.waitSeconds) {
      deadline = clock::TickMs() + static_cast<uint64_t>(*m_options.waitSeconds * 1000.0);
    }
    uint64_t nextScan = 0;
    for (;;) {
      const uint64_t now = clock::TickMs();
      if (now >= nextScan) {
        TakeNewLocations();
        nextScan = now + kScanPassMs;
      }
      uint64_t until = nextScan;
      for (const auto& slot : m_slots) {
        if (slot->pressAt != 0) until = std::min(until, slot->pressAt);
      }
      if (deadline && m_started == 0) until = std::min(until, *deadline);
      const ConsoleEvent event = m_main.Run(until);
      for (const auto& slot : m_slots) slot->view->FlushProgress();
      Slot* slot = event.tablet >= 0 && event.tablet < static_cast<int>(m_slots.size())
                       ? m_slots[static_cast<size_t>(event.tablet)].get()
                       : nullptr;
      switch (event.kind) {
        case ConsoleEvent::Kind::StartEnabled:
          if (slot != nullptr && slot->state == Slot::Watching) {
            slot->pressAt = clock::TickMs() + kPressDelayMs;
          }
          break;
        case ConsoleEvent::Kind::SessionEnded:
          if (slot != nullptr) EndSession(*slot, event.ending);
          break;
        case ConsoleEvent::Kind::Interrupt:
          if (m_running == 0) Finish(true);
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
          if (m_running == 0) Finish(true);
          StopTaking();
          break;
        case ConsoleEvent::Kind::Suspend:
          if (m_running > 0) {
            m_main.Error("Ctrl+Z is refused while the session runs.");
            break;
          }
          m_main.Flush();
          signal_pipe::StopNow();
          break;
        case ConsoleEvent::Kind::Timeout:
          PressDue();
          if (deadline && m_started == 0 && clock::TickMs() >= *deadline) {
            m_main.Error("No tablet was Ready within the wait.");
            Exit("no-device", kExitNoDevice);
          }
          break;
      }
    }
  }

 private:
  struct Slot {
    enum State { Watching, Running, Ended };
    std::string name;
    std::string location;
    std::unique_ptr<ConsoleView> view;
    std::unique_ptr<Tones> tones;
    Engine* engine = nullptr;
    State state = Watching;
    uint64_t pressAt = 0;
    uint64_t startTick = 0;
    uint64_t elapsedMs = 0;
    std::string ending;
  };

  std::string SlotName(const std::string& location) const {
    for (const auto& [name, at] : m_settings.slotNames) {
      if (at == location) return name;
    }
    return location;
  }

  // Every diagnostic port at a location without a slot becomes one.
  void TakeNewLocations() {
    if (m_stopping) return;
    std::vector<PortRecord> ports;
    m_station.Scanner().Snapshot(ports);
    for (const auto& [location, found] : DiagPortsByLocation(ports)) {
      if (location.empty()) continue;  // a port without a location is no slot
      bool known = false;
      for (const auto& slot : m_slots) known = known || slot->location == location;
      if (!known) AddSlot(location);
    }
  }

  void AddSlot(const std::string& location) {
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    s->name = SlotName(location);
    s->location = location;
    // Questions of a tablet are answered by --yes or --no (else No): a question on the
    // terminal would hold every other tablet's session meanwhile.
    s->view = std::make_unique<ConsoleView>(m_mode, m_answer == Answer::Yes ? Answer::Yes : Answer::No,
                                            -1, &m_queue, static_cast<int>(m_slots.size()), s->name);
    s->tones = MakeSystemTones();
    EngineOptions engine;
    engine.session = [this, s](Reporter& reporter) {
      SessionOptions session(s->tones.get(), s->view.get());
      m_station.Bind(session, s->name);
      return UpgradeSessionThread(reporter, session);
    };
    engine.onSessionEnd = [view = s->view.get()](SessionEnding ending) {
      view->PostSessionEnd(ending);
    };
    s->engine = &m_station.AddTablet(*s->view, location, std::move(engine));
    s->engine->Doc().m_pPacket->SetSpc(m_settings.spc);
    m_slots.push_back(std::move(slot));
    s->view->Note("Slot " + s->name + " at USB location " + location);
    // Asked once for the station, before its first watcher.
    if (!m_askedDrivers) {
      m_askedDrivers = true;
      m_station.AskForDrivers(s->engine->Report());
    }
    s->engine->StartWatcher();
  }

  void PressDue() {
    const uint64_t now = clock::TickMs();
    for (const auto& slot : m_slots) {
      if (slot->pressAt == 0 || now < slot->pressAt) continue;
      slot->pressAt = 0;
      if (slot->state == Slot::Watching && slot->view->StartEnabled()) Press(*slot);
    }
  }

  void Press(Slot& slot) {
    if (m_stopping || m_started >= m_count) return;
    const CVeltroUpdateDoc& doc = slot.engine->Doc();
    if (doc.m_bDloadMode.load() != 0 || doc.m_bArmprgMode.load() != 0) {
      slot.view->Error("The tablet is not in normal mode: k4-upgrade-cli --recover --location " +
                       slot.location + " writes its images again and restores its NV items.");
      ++m_started;
      Ended(slot, "not-normal-mode");
      return;
    }
    // A pause level of the station's own keeps the slot's watcher parked after the ending.
    slot.engine->Report().PauseWatcher();
    slot.startTick = clock::TickMs();
    switch (slot.engine->OnStartButton()) {
      case StartResult::Started:
        ++m_started;
        ++m_running;
        slot.state = Slot::Running;
        break;
      case StartResult::NotPrepaid:
        ++m_started;
        Ended(slot, "not-prepaid");
        break;
      case StartResult::NotStarted: slot.engine->Report().ResumeWatcher(); break;
    }
  }

  void EndSession(Slot& slot, SessionEnding ending) {
    if (slot.state != Slot::Running) return;
    --m_running;
    const std::string& passNote = slot.engine->Doc().m_passNote;
    if (ending == SessionEnding::Passed && !passNote.empty()) slot.view->Note(passNote);
    Ended(slot, std::string(EndingLogName(ending)));
  }

  void Ended(Slot& slot, const std::string& ending) {
    slot.state = Slot::Ended;
    slot.ending = ending;
    slot.elapsedMs = slot.startTick == 0 ? 0 : clock::TickMs() - slot.startTick;
    ++m_ended;
    if (m_ended >= m_count || (m_stopping && m_running == 0)) Finish(m_stopping);
  }

  void StopTaking() {
    if (!m_stopping) m_main.Note("No new tablet is taken; the running sessions end first.");
    m_stopping = true;
    if (m_running == 0) Finish(true);
  }

  // The summary table, then the ending: interrupted (6), all passed (0), else 1.
  [[noreturn]] void Finish(bool interrupted) {
    const auto logged = SessionLog(SessionLogPath()).Sessions();
    const std::string pid = "-" + std::to_string(::getpid()) + "-";
    std::vector<std::vector<std::string>> rows = {{"Slot", "IMEI", "Ending", "Time", "NV backup"}};
    bool allPassed = m_ended > 0;
    for (const auto& slot : m_slots) {
      if (slot->state == Slot::Watching) continue;
      std::string imei = "-", backup = "-";
      for (const LoggedSession& s : logged) {
        const std::string& id = s.record.session;
        if (s.record.slot != slot->name || id.find(pid) == std::string::npos) continue;
        imei = s.record.imei;
        backup = s.record.backup;
      }
      const std::string ending = slot->state == Slot::Running ? "running" : slot->ending;
      if (ending != kLogPassed) allPassed = false;
      // A passed session's backup is gone; the others' are the tablet's NV items.
      if (ending == kLogPassed || !PathExists(backup)) backup = "-";
      const uint64_t seconds = slot->elapsedMs / 1000;
      rows.push_back({slot->name, imei, ending,
                      Format("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                             static_cast<unsigned long long>(seconds % 60)),
                      backup});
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
    m_main.CloseQuestion();
    m_main.Finish(ending, code);
    m_station.Shutdown();
    for (const auto& slot : m_slots) slot->view->Shutdown();
    m_main.Shutdown();
    // The images stay while a session still runs (SIGTERM during a write).
    if (m_running == 0) DeleteReleasedFiles(m_lock);
    m_main.Flush();
    ReleaseExclusivePorts();
    ::_exit(code);
  }

  const CliOptions m_options;
  const Settings m_settings;
  const InstanceLock& m_lock;
  const OutputMode m_mode;
  const Answer m_answer;
  EventQueue m_queue;  // shared by the station's view and every slot's
  ConsoleView m_main;
  Station m_station;
  std::vector<std::unique_ptr<Slot>> m_slots;
  const int m_count;  // sessions to end; without --count, until Ctrl+C
  bool m_askedDrivers = false;
  bool m_stopping = false;
  int m_started = 0;
  int m_running = 0;
  int m_ended = 0;
};

}  // namespace

void RunStation(const CliOptions& options, const Settings& settings, const InstanceLock& lock) {
  auto* program = new StationProgram(options, settings, lock);
  program->Run();
}

}  // namespace k4::cli
