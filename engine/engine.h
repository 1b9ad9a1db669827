// The engine as a view sees it: the document and its reporter, the device watcher, the
// START rules and the session thread. The window and the console program each make one
// over their own ViewPrimitives and only forward what the operator does.
//
// Lifetime: the engine is made once and never destroyed while a worker may run. At
// close the view calls Shutdown (every view primitive becomes a no-op, every waiter is
// released) and the process ends without joining a worker that is inside a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "context/document.h"
#include "context/reporting.h"
#include "engine/outcome.h"
#include "engine/recovery.h"
#include "engine/session.h"
#include "engine/session_log.h"
#include "engine/start_rules.h"
#include "engine/watcher.h"

namespace k4 {

// A program that presses START by itself does so this long after the watcher enabled it,
// once the watcher has shown the rest of its Ready state, as an operator would.
inline constexpr uint64_t kPressDelayMs = 300;

// What a press of START did.
enum class StartResult {
  Started,     // the session thread runs
  NotPrepaid,    // refused with "This tool is only for prepaid devices."; START stays enabled
  NotRecovered,  // a tablet in download or programmer mode, with a recovery procedure: its
                 // offer declined, or none to make; START stays enabled
  NotStarted,    // no port, or a session is running; START disabled
};

struct EngineOptions {
  // The session procedure run on the session thread (the views pass
  // UpgradeSessionThread with their tones and observer; tests pass their own).
  std::function<SessionEnding(Reporter&)> session;
  DriverSupport drivers;  // empty members: the system's driver package
  // Called on the session thread when a session ends, with its ending.
  std::function<void(SessionEnding)> onSessionEnd;
  // Called on the session thread when a session or a recovery ends, with its outcome,
  // just before onSessionEnd.
  std::function<void(const Outcome&)> onOutcome;
  // The recovery procedure (RecoverySessionThread with the view's tones). When set, START
  // on a tablet in download or programmer mode offers the logged backup of the session
  // that left it there instead of refusing it.
  std::function<SessionEnding(Reporter&, const RecoveryPlan&)> recovery;
  // The USB location of the one tablet to watch when several are attached; empty: the
  // one diagnostic port there is.
  std::string location;
  // Where the watcher reads the ports (a station's shared scan); empty: its own enumeration.
  PortSnapshotSource snapshot;
  // Answers START's recovery offer without asking (a station's --imei); nothing: the
  // question is asked.
  std::function<std::optional<bool>(const BackupOffer&)> answerOffer;
};

class Engine {
 public:
  Engine(ViewPrimitives& view, EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  CVeltroUpdateDoc& Doc();
  Reporter& Report();

  // The view's initial update: starts DeviceWatcherThread.
  void StartWatcher();
  // START pressed, on the thread that may wait for it (the console's main thread, or the
  // press worker of PressStart): the prepaid check (or the recovery question for a
  // tablet left in download or programmer mode), then the session (which asks to restore
  // instead when the tablet's last session wrote its images and did not finish).
  StartResult OnStartButton();
  // START pressed where the caller's thread must not wait (the window's form, a station's
  // panels and slots): OnStartButton, with its backup offer, question and waits, on a
  // worker of the engine's own; `done` gets its result on that worker. False, and `done`
  // never called, while an earlier press is still being handled.
  bool PressStart(std::function<void(StartResult)> done);
  // The recovery that the operator has confirmed for the tablet found by the watcher:
  // START's bookkeeping, then the view's recovery procedure with `plan` on the session
  // thread. Not started (NotStarted) without a port, while a session runs, or without a
  // recovery procedure. The window comes here from its question at START; the console
  // program with the plan it settled before the watcher started.
  StartResult StartRecovery(const RecoveryPlan& plan);
  // A stand-alone action on the tablet in the place of a session (the console's NV backup
  // or restore): busy set and START disabled, then `body` on the session thread once the
  // watcher has stopped for it (a pause level of the action's own, given back when it
  // returns). Its ending goes out as a session's does.
  void StartAction(std::function<SessionEnding(Reporter&)> body);
  bool IsBusy() const;
  // The outcome of the last session or recovery that ended (any thread); set before
  // onOutcome and onSessionEnd are called.
  Outcome LastOutcome() const;

  // The program closes: primitives become no-ops, waiters are released, workers end at
  // their next safe point. Never waits for a device request.
  void Shutdown();

  // Runs `body` on a worker thread of its own, with the document and the reporter, which
  // stay alive until it returns; WaitForWorkers counts it. For UI-thread requests whose
  // device work must not block the UI thread (the uninstall request).
  void RunInBackground(std::function<void(CVeltroUpdateDoc&, Reporter&)> body);

  // Waits up to `ms` (real time) until no worker runs; true when none does. For
  // programs and tests that want to end tidily; closing never needs it.
  bool WaitForWorkers(uint32_t ms);

 private:
  // START's bookkeeping, then `body` on the session thread.
  void StartSession(std::function<SessionEnding(Reporter&)> body);
  // `body` on the session thread, with a run record of its own; then its outcome and
  // ending to the options' callbacks.
  void RunSessionThread(std::function<SessionEnding(Reporter&)> body);

  // The document, the reporter and the options, shared with the workers: a worker that
  // is still inside a request when the engine goes keeps them alive until it returns.
  struct Core;
  std::shared_ptr<Core> m_core;
};

}  // namespace k4
