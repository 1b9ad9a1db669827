// The engine as a view sees it: the document and its reporter, the device watcher, the
// START rules and the session thread. The window and the console program each make one
// over their own ViewPrimitives and only forward what the operator does.
//
// Lifetime: the engine is made once and never destroyed while a worker may run. At
// close the view calls Shutdown (every view primitive becomes a no-op, every waiter is
// released) and the process ends without joining a worker that is inside a request.
#pragma once

#include <functional>
#include <memory>

#include "context/document.h"
#include "context/reporting.h"
#include "engine/session.h"

namespace k4 {

// What a press of START did.
enum class StartResult {
  Started,     // the session thread runs
  NotPrepaid,  // refused with "This tool is only for prepaid devices."; START stays enabled
  NotStarted,  // no port, or a session is running; START disabled
};

// The watcher's driver question: installed?, and the installation on Yes.
struct DriverSupport {
  std::function<bool()> isInstalled;
  std::function<void(Reporter&)> install;
};

struct EngineOptions {
  // The session procedure run on the session thread (the views pass
  // UpgradeSessionThread with their tones and observer; tests pass their own).
  std::function<SessionEnding(Reporter&)> session;
  DriverSupport drivers;  // empty members: the system's driver package
  // Called on the session thread when a session ends, with its ending.
  std::function<void(SessionEnding)> onSessionEnd;
};

class Engine {
 public:
  Engine(ViewPrimitives& view, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  CVeltroUpdateDoc& Doc() { return *m_doc; }
  Reporter& Report() { return *m_reporter; }

  // The view's initial update: starts DeviceWatcherThread.
  void StartWatcher();
  // START pressed, on the UI thread: the prepaid check, then StartSession.
  StartResult OnStartButton();
  bool IsBusy() const { return m_doc->m_bBusy.load() != 0; }

  // The program closes: primitives become no-ops, waiters are released, workers end at
  // their next safe point. Never waits for a device request.
  void Shutdown();

 private:
  void StartSession();

  std::unique_ptr<CVeltroUpdateDoc> m_doc;
  std::unique_ptr<Reporter> m_reporter;
  EngineOptions m_options;
  struct Threads;
  std::unique_ptr<Threads> m_threads;
};

}  // namespace k4
