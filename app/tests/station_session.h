// The station window in one process for tests and the UI-delay benchmark: simulated
// tablets at USB locations as children, the real station window over real engines and the
// full upgrade session, and an operator who answers every panel's box with OK or Yes,
// except on the panels told to leave theirs open.
#pragma once

#include <QStringList>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "gui_support.h"

class QTimer;

namespace k4::test {
class SimProcess;
class RecordingTones;
}  // namespace k4::test

namespace k4::app {
class StationPanel;
class StationWindow;
}  // namespace k4::app

namespace k4::app::test {

class StationSession {
 public:
  // One tablet per entry: its USB location and its simulator's extra arguments; waits
  // scaled by `timeScale`. The slot at 1-1.2 is named "left" by the settings.
  StationSession(PrivateEnvironment& env, std::vector<std::pair<std::string, std::vector<std::string>>> tablets,
                 double timeScale = 0.02);
  ~StationSession();

  // The window, once it shows `panels` panels whose START is on.
  bool Open(size_t panels);

  StationWindow* Window();
  StationPanel* Panel(const std::string& location);
  void LeaveBoxesOpen(const std::string& slot) { m_leaveOpen.insert(slot); }
  // Texts of the boxes answered so far on a slot's panel.
  QStringList Boxes(const std::string& slot) { return m_boxes[slot]; }
  std::optional<SessionEnding> Ending(const std::string& slot);
  // How many sessions of a slot have ended.
  int EndingCount(const std::string& slot);
  bool WaitForEnding(const std::string& slot, int timeoutMs = 300000);
  k4::test::SimProcess& Sim(size_t i) { return *m_sims[i]; }
  const std::string& State(size_t i) const { return m_states[i]; }

 private:
  double m_oldScale;
  std::shared_ptr<k4::test::RecordingTones> m_tones;
  std::vector<std::unique_ptr<k4::test::SimProcess>> m_sims;
  std::vector<std::string> m_states;
  std::unique_ptr<CVeltroUpdateApp> m_app;
  QTimer* m_answering = nullptr;
  std::set<std::string> m_leaveOpen;
  std::map<std::string, QStringList> m_boxes;
  std::mutex m_mutex;
  std::map<std::string, SessionEnding> m_endings;
  std::map<std::string, int> m_endingCounts;
};

}  // namespace k4::app::test
