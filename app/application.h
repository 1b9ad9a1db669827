// CVeltroUpdateApp: start-up and exit of the window program.
//
// InitInstance takes the single-instance lock (a second copy is told so and ends), makes
// the engine, the frame and the form, runs the form's initial update (which starts the
// watcher) and shows the window centred. ExitInstance deletes the released files once
// more and releases the lock.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "engine/engine.h"

namespace k4 {
class InstanceLock;
}

namespace k4::app {

class CMainFrame;
class CVeltroUpdateView;
class ProgramSignals;

struct AppOptions {
  // The session procedure (the program passes the upgrade session with the system's tones).
  std::function<SessionEnding(Reporter&)> session;
  // The driver question's checks; empty members: the system's driver package.
  DriverSupport drivers;
  // Called on the UI thread for the uninstall request; empty: OnUninstallRequest.
  std::function<void(Engine&)> uninstall;
  // Called on the session thread when a session ends.
  std::function<void(SessionEnding)> onSessionEnd;
  // The recovery procedure for a tablet that a session left behind (START asks first).
  std::function<SessionEnding(Reporter&, const RecoveryPlan&)> recovery;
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

 private:
  AppOptions m_options;
  std::unique_ptr<InstanceLock> m_lock;
  std::unique_ptr<CMainFrame> m_frame;
  std::unique_ptr<Engine> m_engine;
  std::unique_ptr<ProgramSignals> m_signals;
};

}  // namespace k4::app
