#include "engine/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace k4 {
namespace {

constexpr uint32_t kPauseBeforeRunningMs = 200;
// StartSession's own wait once the session thread runs, and START's wait after StartSession
// returns: 300 ms on the UI thread in all, with kPauseBeforeRunningMs.
constexpr uint32_t kAfterSessionThreadStartsMs = 100;
constexpr uint32_t kAfterStartSessionReturnsMs = 100;

}  // namespace

struct Engine::Core {
  Core(ViewPrimitives& view, EngineOptions engineOptions)
      : reporter(doc, view), options(std::move(engineOptions)) {}

  CVeltroUpdateDoc doc;
  Reporter reporter;
  const EngineOptions options;

  std::mutex workersMutex;
  std::condition_variable workersDone;
  int workers = 0;
  bool watcherStarted = false;  // guarded by workersMutex
  std::atomic<bool> pressing{false};  // a PressStart is being handled
  mutable std::mutex outcomeMutex;
  Outcome lastOutcome;  // guarded by outcomeMutex
};

namespace {

// Runs `body` on a detached thread that shares the core: closing never joins a worker,
// and the core outlives the last one.
template <typename CoreT, typename Body>
void RunWorker(const std::shared_ptr<CoreT>& core, Body body) {
  {
    std::lock_guard lock(core->workersMutex);
    ++core->workers;
  }
  std::thread([core, body = std::move(body)] {
    body(*core);
    std::lock_guard lock(core->workersMutex);
    --core->workers;
    core->workersDone.notify_all();
  }).detach();
}

}  // namespace

Engine::Engine(ViewPrimitives& view, EngineOptions options)
    : m_core(std::make_shared<Core>(view, std::move(options))) {
  m_core->doc.OnNewDocument();
}

Engine::~Engine() { Shutdown(); }

CVeltroUpdateDoc& Engine::Doc() { return m_core->doc; }
Reporter& Engine::Report() { return m_core->reporter; }
bool Engine::IsBusy() const { return m_core->doc.m_bBusy.load() != 0; }

Outcome Engine::LastOutcome() const {
  std::lock_guard lock(m_core->outcomeMutex);
  return m_core->lastOutcome;
}

void Engine::StartWatcher() {
  {
    std::lock_guard lock(m_core->workersMutex);
    if (m_core->watcherStarted) return;
    m_core->watcherStarted = true;
  }
  RunWorker(m_core, [](Core& core) {
    DeviceWatcherThread(core.reporter, core.options.drivers, core.options.location,
                        core.options.snapshot);
  });
}

StartResult Engine::OnStartButton() {
  CVeltroUpdateDoc& doc = m_core->doc;
  const EngineOptions& options = m_core->options;
  const StartDecision decision = DecideStart(
      m_core->reporter,
      StartRules{options.recovery != nullptr, options.location, options.answerOffer});
  switch (decision.kind) {
    case StartDecision::Kind::Session: break;
    case StartDecision::Kind::Recovery: return StartRecovery(decision.plan);
    case StartDecision::Kind::NotPrepaid: return StartResult::NotPrepaid;
    case StartDecision::Kind::NotRecovered: return StartResult::NotRecovered;
  }
  m_core->reporter.EnableStart(false);
  if (doc.m_nPort.load() <= 0 || doc.m_bBusy.load() != 0) return StartResult::NotStarted;
  StartSession(options.session);
  clock::Sleep(kAfterStartSessionReturnsMs);
  return StartResult::Started;
}

bool Engine::PressStart(std::function<void(StartResult)> done) {
  if (m_core->pressing.exchange(true)) return false;
  // The engine outlives its workers (it is never destroyed while one may run).
  RunWorker(m_core, [this, done = std::move(done)](Core& core) {
    const StartResult result = OnStartButton();
    core.pressing = false;
    if (done) done(result);
  });
  return true;
}

StartResult Engine::StartRecovery(const RecoveryPlan& asked) {
  CVeltroUpdateDoc& doc = m_core->doc;
  // Disabled first, as for START: a refused start is offered again by the watcher.
  m_core->reporter.EnableStart(false);
  if (!m_core->options.recovery || doc.m_nPort.load() <= 0 || doc.m_bBusy.load() != 0) {
    return StartResult::NotStarted;
  }
  RecoveryPlan plan = asked;
  // The mode the press was made in; the recovery checks it once the watcher has stopped.
  if (!plan.from) plan.from = RecoveryStartOf(doc).value_or(RecoveryFrom::NormalMode);
  StartSession(
      [recovery = m_core->options.recovery, plan](Reporter& r) { return recovery(r, plan); });
  clock::Sleep(kAfterStartSessionReturnsMs);
  return StartResult::Started;
}

void Engine::StartSession(std::function<SessionEnding(Reporter&)> body) {
  Reporter& reporter = m_core->reporter;
  // Busy before the thread exists, so the close confirmation sees the session at once.
  m_core->doc.m_bBusy = 1;
  // START's pause level; the session thread waits for the watcher to stop.
  reporter.HoldForStart();
  clock::Sleep(kPauseBeforeRunningMs);
  reporter.ShowStatePicture(IDB_RUNNING);
  RunSessionThread(std::move(body));
  clock::Sleep(kAfterSessionThreadStartsMs);
}

void Engine::StartAction(std::function<SessionEnding(Reporter&)> body) {
  m_core->doc.m_bBusy = 1;
  auto hold = std::make_shared<WatcherGate::Hold>(m_core->reporter.HoldWatcher());
  m_core->reporter.EnableStart(false);
  RunSessionThread([hold, body = std::move(body)](Reporter& reporter) {
    // The mode flags are the watcher's until it has stopped.
    const SessionEnding ending = reporter.WaitForWatcherStop() ? body(reporter) : SessionEnding::Stopped;
    hold->Release();
    return ending;
  });
}

void Engine::RunSessionThread(std::function<SessionEnding(Reporter&)> body) {
  RunWorker(m_core, [body = std::move(body)](Core& core) {
    if (!body) return;
    // This run's own record: a next run, once this one has let go of the tablet, writes
    // another.
    auto record = std::make_shared<RunRecord>();
    core.doc.BeginRunRecord(record);
    const SessionEnding ending = body(core.reporter);
    const Outcome outcome = MakeOutcome(ending, *record);
    {
      std::lock_guard lock(core.outcomeMutex);
      core.lastOutcome = outcome;
    }
    if (core.options.onOutcome) core.options.onOutcome(outcome);
    if (core.options.onSessionEnd) core.options.onSessionEnd(ending);
  });
}

void Engine::RunInBackground(std::function<void(CVeltroUpdateDoc&, Reporter&)> body) {
  RunWorker(m_core, [body = std::move(body)](Core& core) { body(core.doc, core.reporter); });
}

void Engine::Shutdown() { m_core->reporter.Shutdown(); }

bool Engine::WaitForWorkers(uint32_t ms) {
  std::unique_lock lock(m_core->workersMutex);
  return m_core->workersDone.wait_for(lock, std::chrono::milliseconds(ms),
                                      [this] { return m_core->workers == 0; });
}

}  // namespace k4
