// CVeltroUpdateApp: start-up and exit of the window program.
//
// InitInstance takes the single-instance lock (a second copy is told so and ends), makes
// the engine, the frame and the form, runs the form's initial update (which starts the
// watcher) and shows the window centred; or, for a station, the station window with an
// engine per tablet. ExitInstance deletes the released files once
// more and releases the lock.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "engine/engine.h"
#include "engine/tones.h"

namespace k4 {
class InstanceLock;
struct Settings;
}

namespace k4::app {

class CMainFrame;
class CVeltroUpdateView;
class StationWindow;
class ProgramSignals;
class UiBridge;

struct AppOptions {
  // The session procedure (the program passes the upgrade session with the system's tones).
  std::function<SessionEnding(Reporter&)> session;
  // The driver question's checks; empty members: the system's driver package.
  DriverSupport drivers;
  // Called on the UI thread for the uninstall request; empty: OnUninstallRequest.
  std::function<void(Engine&)> uninstall;
  // Called on the session thread when a session ends.
  std::function<void(SessionEnding)> onSessionEnd;
  // Called on the engine's press worker with what a press of the form's START did.
  std::function<void(StartResult)> onPressed;
  // The recovery procedure for a tablet that a session left behind (START asks first).
  std::function<SessionEnding(Reporter&, const RecoveryPlan&)> recovery;

  // The station window instead of the form (--station; the setting station=1 does the same).
  bool station = false;
  // A station slot's tone generator; empty: the system's sound card for each slot.
  std::function<std::shared_ptr<Tones>()> makeTones;
  // Called on a session thread when a station slot's session ends.
  std::function<void(const std::string& slot, SessionEnding)> onSlotSessionEnd;
};

class CVeltroUpdateApp {
 public:
  explicit CVeltroUpdateApp(AppOptions options = {});
  ~CVeltroUpdateApp();
  CVeltroUpdateApp(const CVeltroUpdateApp&) = delete;
  CVeltroUpdateApp& operator=(const CVeltroUpdateApp&) = delete;

  // True lets the program run; false ends it (a second copy, no usable lock, or a bad
  // settings file).
  bool InitInstance();
  // Called with the event loop's exit code once the loop has ended; returns the
  // program's exit code, which is that one.
  int ExitInstance(int eventLoopCode);

  CMainFrame* Frame() { return m_frame.get(); }
  CVeltroUpdateView* View();
  Engine* GetEngine() { return m_engine.get(); }
  // The station window when the program opened one, else nullptr.
  StationWindow* Station() { return m_station.get(); }

 private:
  bool InitStation(const Settings& settings);

  AppOptions m_options;
  std::unique_ptr<InstanceLock> m_lock;
  std::unique_ptr<CMainFrame> m_frame;
  // The engine's way to the form; it goes after the engine and before the form.
  std::unique_ptr<UiBridge> m_bridge;
  std::unique_ptr<Engine> m_engine;
  std::unique_ptr<ProgramSignals> m_signals;
  std::unique_ptr<StationWindow> m_station;
};

}  // namespace k4::app
