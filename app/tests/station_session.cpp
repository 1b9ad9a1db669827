/*
 * Runs simulated tablets and the station application together, and takes them down in reverse
 * order. The constructor scales the clock, writes the settings and starts the simulators; Open
 * waits for those, starts the application and a timer that answers boxes, then waits for the
 * panels. Session endings arrive by callback in maps guarded by a mutex; box texts and the slots
 * left open have no lock and belong to the UI thread.
 */
#include "station_session.h"

#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/panel_box.h"
#include "app/station_panel.h"
#include "app/station_window.h"
#include "base/clock.h"
#include "support/recording_tones.h"
#include "support/sim_process.h"

namespace k4::app::test {

StationSession::StationSession(PrivateEnvironment& env,
                               std::vector<std::pair<std::string, std::vector<std::string>>> tablets,
                               double timeScale)
    : m_oldScale(clock::TimeScale()), m_tones(std::make_shared<k4::test::RecordingTones>()) {
  clock::SetTimeScale(timeScale);
  std::filesystem::create_directories(env.StdPath("config/VeltroUpgrade"));
  std::ofstream(env.StdPath("config/VeltroUpgrade/settings")) << "slot=left 1-1.2\n";
  int n = 0;
  for (auto& [location, args] : tablets) {
    const std::string state = env.StdPath("sim" + std::to_string(n));
    std::filesystem::create_directories(state);
    // Each tablet its own IMEI, so that their backups and log entries differ.
    if (n > 0) std::ofstream(state + "/identity.txt") << "imei=49015420323751" << n << "\n";
    // Ports step by ten: 101, 111 and 121 for n = 0, 1 and 2.
    args.insert(args.begin(), {"--location", location, "--port", std::to_string(101 + 10 * n)});
    m_sims.push_back(
        std::make_unique<k4::test::SimProcess>(K4_SIM_BINARY, state, env.StdPath("ports"), args, timeScale));
    m_states.push_back(state);
    ++n;
  }
}

StationSession::~StationSession() {
  if (m_app && Window() != nullptr) {
    // Workers may be waiting for the UI thread: keep serving it while they end.
    Window()->ShutdownAll();
    for (StationPanel* panel : Window()->Panels()) {
      Engine* engine = Window()->EngineOf(*panel);
      // Polls with a zero wait, because blocking here would stop the events a worker may be
      // waiting for; each panel gets up to 30 s.
      WaitUntil([engine] { return engine->WaitForWorkers(0); }, 30000);
    }
  }
  // Goes before the application, since its slot reaches the window through m_app; until now it
  // could still answer boxes raised during the shutdown.
  delete m_answering;
  m_app.reset();
  for (auto& sim : m_sims) sim->Terminate();
  clock::SetTimeScale(m_oldScale);
}

bool StationSession::Open(size_t panels) {
  for (auto& sim : m_sims) {
    if (!sim->WaitAttached()) return false;
  }
  AppOptions options;
  options.station = true;
  options.drivers.isInstalled = [] { return true; };
  options.makeTones = [tones = m_tones] { return tones; };
  options.onSlotSessionEnd = [this](const std::string& slot, SessionEnding ending) {
    std::lock_guard lock(m_mutex);
    m_endings[slot] = ending;
    // Two sessions on one slot leave a count of 2 but just the later ending.
    ++m_endingCounts[slot];
  };
  m_app = std::make_unique<CVeltroUpdateApp>(std::move(options));
  if (!m_app->InitInstance() || Window() == nullptr) return false;
  m_answering = new QTimer;
  m_answering->setInterval(10);
  QObject::connect(m_answering, &QTimer::timeout, [this] {
    for (StationPanel* panel : Window()->Panels()) {
      if (!panel->Box().IsOpen() || m_leaveOpen.contains(panel->Slot())) continue;
      m_boxes[panel->Slot()] << panel->Box().Text();
      panel->Box().Answer(true);
    }
  });
  m_answering->start();
  return WaitUntil(
      [&] {
        if (Window()->Panels().size() != panels) return false;
        for (StationPanel* panel : Window()->Panels()) {
          if (!panel->StartEnabled()) return false;
        }
        return true;
      },
      60000);
}

StationWindow* StationSession::Window() { return m_app->Station(); }

StationPanel* StationSession::Panel(const std::string& location) { return Window()->PanelAt(location); }

std::optional<SessionEnding> StationSession::Ending(const std::string& slot) {
  std::lock_guard lock(m_mutex);
  const auto it = m_endings.find(slot);
  return it == m_endings.end() ? std::nullopt : std::optional(it->second);
}

int StationSession::EndingCount(const std::string& slot) {
  std::lock_guard lock(m_mutex);
  // A slot with no ended session gets an entry of 0 here, so this read also needs the lock.
  return m_endingCounts[slot];
}

// Returns at once if an earlier session of the slot has ended, since endings are never cleared; to
// await a second one, wait for EndingCount to reach 2.
bool StationSession::WaitForEnding(const std::string& slot, int timeoutMs) {
  return WaitUntil([&] { return Ending(slot).has_value(); }, timeoutMs);
}

}  // namespace k4::app::test
