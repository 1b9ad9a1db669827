// StationWindow: every tablet on the bench in one window. One panel per slot (a USB
// location where a diagnostic port was seen), in a grid that fits the screen, each with
// its own engine, START and boxes; "START every Ready tablet" presses every panel whose
// slot the station says is Ready. Panels appear as tablets are plugged in and stay with their last ending.
//
// The UI thread only shows: the port scan runs on a thread of the window's own, START's
// work (checks, questions, the session log and backup hashing, its waits) on each
// engine's worker, and every question waits inside its panel, so no tablet stalls
// another and no box of one tablet waits for another's.
#pragma once

#include <QWidget>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/station.h"
#include "engine/tones.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace k4::app {

class PanelBox;
class StationPanel;

struct StationWindowOptions {
  StationOptions station;
  // Each slot's tone generator (the system's sound card, or a recorder in tests).
  std::function<std::shared_ptr<Tones>()> makeTones;
  // Called on a session thread when a slot's session ends: the slot's name and the ending.
  std::function<void(const std::string&, SessionEnding)> onSessionEnd;
  // Called once the close is decided (deletes the released files).
  std::function<void()> onClosing;
};

class StationWindow : public QWidget {
  Q_OBJECT

 public:
  explicit StationWindow(StationWindowOptions options);
  ~StationWindow() override;

  // Asks the driver question (once) and starts looking for tablets.
  void Begin();

  // ---- UI thread ----
  std::vector<StationPanel*> Panels() const;
  StationPanel* PanelAt(const std::string& location) const;
  Engine* EngineOf(const StationPanel& panel) const;
  // START on one panel; false unless the station says its slot is Ready.
  bool Press(StationPanel& panel);
  // START on every panel whose slot is Ready; how many were pressed.
  int StartEveryReady();
  // Tablets whose session is marked busy.
  int BusyCount() const;
  // The window's own box: the driver question and the close question.
  PanelBox& Box() { return *m_box; }
  Station& GetStation() { return *m_station; }

  // Every engine shuts down and every panel turns its primitives into no-ops.
  void ShutdownAll();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Slot;
  void ScanLoop();
  void TakeLocations(const std::vector<std::string>& locations);
  void AddSlot(const std::string& location);
  void Arrange();

  const StationWindowOptions m_options;
  std::unique_ptr<Station> m_station;
  std::vector<std::unique_ptr<Slot>> m_slots;
  QPushButton* m_startAll = nullptr;
  QLabel* m_empty = nullptr;
  PanelBox* m_box = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_grid = nullptr;
  QGridLayout* m_gridLayout = nullptr;
  QTimer* m_rateTimer = nullptr;
  bool m_closed = false;
  bool m_asking = false;

  // The scan thread; it posts new locations to the UI thread and never waits for it.
  struct ScanState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool portsChanged = false;  // udev announced a tty: scan again at once
    StationWindow* window = nullptr;  // null once the window is gone
  };
  std::shared_ptr<ScanState> m_scan = std::make_shared<ScanState>();
  std::thread m_scanThread;
  // The window's notices (the driver question) go through a reporter of their own.
  class Notices;
  std::unique_ptr<Notices> m_notices;
};

}  // namespace k4::app
