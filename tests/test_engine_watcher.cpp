// The device watcher and the START rules against the simulated tablet: what the form
// shows for each kind of device, the driver question, START's refusals, one session per
// press, and closing while the workers run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "context/string_table.h"
#include "engine/eligibility.h"
#include "engine/engine.h"
#include "engine/modes.h"
#include "engine/session.h"
#include "support/recording_tones.h"
#include "support/recording_view.h"
#include "support/sim_bench.h"

namespace k4 {
namespace {

using test::RecordingView;
using test::SimBench;
using test::WaitUntil;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kReady(LoadString(IDS_READY));
const std::string kSearching(LoadString(IDS_SEARCHING_PORT));

// Waits until the watcher has made the whole group of updates that shows `status` (Ready,
// or Searching after a device was lost): the version box, which it sets at the end of
// every pass, was set after that status.
bool WaitForStatusGroup(const RecordingView& view, const std::string& status) {
  return WaitUntil([&] {
    bool seen = false;
    for (const auto& call : view.Calls()) {
      if (call.op == "SetStatusLine" && call.text == status) seen = true;
      if (seen && call.op == "SetVersionBox") return true;
    }
    return false;
  });
}

// A session that holds the device until the test lets it go, as a real one does.
class FakeSession {
 public:
  SessionEnding Run(Reporter& reporter) {
    reporter.HoldForSession();
    if (!reporter.WaitForWatcherStop()) return SessionEnding::Failed;
    m_levelWhileRunning = reporter.PauseLevel();
    ++m_runs;
    // The session's own use of the port, while the watcher stands still.
    m_detected = DetectMode(reporter);
    {
      std::unique_lock lock(m_mutex);
      m_release.wait(lock, [this] { return m_released; });
    }
    reporter.FinishSession("done", FinishPassed);
    reporter.EndStartHold();
    return SessionEnding::Passed;
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_release.notify_all();
  }
  std::atomic<int> m_runs{0};
  std::atomic<int> m_levelWhileRunning{0};
  std::atomic<bool> m_detected{false};

 private:
  std::mutex m_mutex;
  std::condition_variable m_release;
  bool m_released = false;
};

class EngineWatcher : public ::testing::Test {
 protected:
  EngineOptions Options() {
    EngineOptions options;
    options.session = [this](Reporter& r) { return m_session.Run(r); };
    options.onSessionEnd = [this](SessionEnding ending) {
      m_ending = static_cast<int>(ending);
      ++m_ends;
    };
    options.drivers.isInstalled = [this] { return m_driversInstalled; };
    options.drivers.install = [this](Reporter&) { ++m_installs; };
    return options;
  }
  void TearDown() override {
    m_session.Release();
    if (m_engine) {
      m_engine->Shutdown();
      EXPECT_TRUE(m_engine->WaitForWorkers(60000));
    }
  }
  Engine& StartEngine() {
    m_engine = std::make_unique<Engine>(m_view, Options());
    m_engine->StartWatcher();
    return *m_engine;
  }
  bool WaitReady() { return WaitForStatusGroup(m_view, kReady); }

  SimBench m_bench;
  RecordingView m_view;
  FakeSession m_session;
  bool m_driversInstalled = true;
  std::atomic<int> m_installs{0};
  std::atomic<int> m_ends{0};
  std::atomic<int> m_ending{-1};
  std::unique_ptr<Engine> m_engine;
};

TEST_F(EngineWatcher, ReadyDeviceThenTwoQuickPressesStartOneSession) {
  const auto at = m_bench.Start();
  Engine& engine = StartEngine();
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(m_view.StartEnabled());
  EXPECT_EQ(m_view.StatusLine(), kReady);
  EXPECT_EQ(m_view.Picture(), IDB_READY);
  EXPECT_EQ(m_view.PortBox(), "COM" + std::to_string(at.number));
  EXPECT_EQ(m_view.PortTooltip(), at.path);
  EXPECT_THAT(m_view.VersionBox(), HasSubstr("PREPAID"));
  EXPECT_EQ(engine.Doc().m_nDeviceState, DevicePresent);

  EXPECT_EQ(engine.OnStartButton(), StartResult::Started);
  EXPECT_TRUE(engine.IsBusy());
  EXPECT_FALSE(m_view.StartEnabled());
  EXPECT_EQ(m_view.Picture(), IDB_RUNNING);
  EXPECT_EQ(engine.OnStartButton(), StartResult::NotStarted);  // busy

  ASSERT_TRUE(WaitUntil([this] { return m_session.m_runs == 1; }));
  EXPECT_EQ(m_session.m_levelWhileRunning, 2);
  EXPECT_TRUE(m_session.m_detected);
  m_session.Release();
  ASSERT_TRUE(WaitUntil([this] { return m_ends == 1; }));
  EXPECT_EQ(m_ending, static_cast<int>(SessionEnding::Passed));
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_EQ(engine.Report().PauseLevel(), 0);
  EXPECT_EQ(m_session.m_runs, 1);
  // The watcher runs again, watching: START stays disabled until the device is found anew.
  const size_t calls = m_view.Calls().size();
  ASSERT_TRUE(WaitUntil([&] { return m_view.Calls().size() > calls + 4; }));
  EXPECT_FALSE(m_view.StartEnabled());
}

// A station's press: START's work on a worker, its result handed to the caller's callback.
TEST_F(EngineWatcher, PressStartRunsStartOffTheCallersThread) {
  m_bench.Start();
  Engine& engine = StartEngine();
  ASSERT_TRUE(WaitReady());
  std::mutex mutex;
  std::condition_variable doneSignal;
  std::vector<std::pair<StartResult, std::thread::id>> results;
  auto record = [&](StartResult result) {
    std::lock_guard lock(mutex);
    results.emplace_back(result, std::this_thread::get_id());
    doneSignal.notify_all();
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mutex);
    return doneSignal.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= n; });
  };
  ASSERT_TRUE(engine.PressStart(record));
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(results[0].first, StartResult::Started);
  EXPECT_NE(results[0].second, std::this_thread::get_id());
  ASSERT_TRUE(WaitUntil([this] { return m_session.m_runs == 1; }));
  // A press while the session runs starts nothing.
  ASSERT_TRUE(engine.PressStart(record));
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(results[1].first, StartResult::NotStarted);
  m_session.Release();
  ASSERT_TRUE(WaitUntil([this] { return m_ends == 1; }));
  EXPECT_EQ(m_session.m_runs, 1);
}

TEST_F(EngineWatcher, ReadyHeldBehindAPressNeverEnablesStartWhilePaused) {
  // The watcher's Ready reaches START only after the operator's press has paused it, as
  // when the UI thread is busy with the press.
  m_bench.Start();
  test::StartEnableHold hold(m_view);
  Engine& engine = StartEngine();
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_EQ(engine.OnStartButton(), StartResult::Started);
  hold.Release();
  // The session runs once the watcher has left the held call and stopped.
  ASSERT_TRUE(WaitUntil([this] { return m_session.m_runs == 1; }));
  EXPECT_EQ(engine.Report().PauseLevel(), 2);
  EXPECT_FALSE(m_view.StartEnabled());
}

// A tablet lost after the switch to download mode: the entry ends the session itself,
// the session's own failure text follows, and one pause level stays, so the watcher
// keeps still and the failure stays on the form until the program is closed.
TEST_F(EngineWatcher, LostDeviceAfterTheSwitchLeavesTheFailureOnTheForm) {
  m_bench.Start({"--fault", "vanish"});
  test::RecordingTones tones;
  EngineOptions options = Options();
  options.session = [&tones](Reporter& r) { return UpgradeSessionThread(r, {&tones, nullptr}); };
  m_engine = std::make_unique<Engine>(m_view, options);
  m_engine->StartWatcher();
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(m_engine->OnStartButton(), StartResult::Started);
  ASSERT_TRUE(WaitUntil([this] { return m_ends == 1; }, 300000));
  EXPECT_EQ(m_ending, static_cast<int>(SessionEnding::Failed));

  const std::vector<std::string> lines = m_view.StatusLines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(std::vector(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Cannot find the device. Please reconnect it and try again.",
                                      "Failed to switch to download mode."}));
  // The watcher is stopped at a safe point and stays there: one level is left.
  EXPECT_EQ(m_engine->Report().PauseLevel(), 1);
  EXPECT_TRUE(m_engine->Report().WaitForWatcherStop());
  EXPECT_EQ(m_view.StatusLine(), "Failed to switch to download mode.");
  EXPECT_EQ(m_view.Picture(), IDB_FAIL);
  EXPECT_FALSE(m_view.StartEnabled());
  EXPECT_FALSE(m_engine->IsBusy());
}

TEST_F(EngineWatcher, CarrierCheckOnTheSecondTextInAsciiUpperCase) {
  struct Case {
    const char* carrier;
    bool accepted;
  };
  for (const Case c : {Case{"nOrLa", true}, Case{"ACME", false}}) {
    SCOPED_TRACE(c.carrier);
    SimBench bench;
    bench.Start({"--fault", std::string("carrier:") + c.carrier});
    RecordingView view;
    Engine engine(view, Options());
    engine.StartWatcher();
    if (c.accepted) {
      EXPECT_TRUE(WaitUntil([&] { return view.StartEnabled() && view.StatusLine() == kReady; }));
      EXPECT_THAT(view.MessageBoxes(), ElementsAre());
    } else {
      // Refused at every detection that reads the texts; START is never enabled.
      ASSERT_TRUE(WaitUntil([&] { return view.MessageBoxes().size() >= 4; }));
      EXPECT_THAT(view.MessageBoxes(), Each(std::string(kTextOtherCarrier)));
      EXPECT_EQ(view.StatusLine(), kSearching);
      for (const auto& call : view.Calls()) {
        if (call.op == "EnableStart" || call.op == "EnableStartIf") {
          EXPECT_EQ(call.value, 0);
        }
      }
    }
    engine.Shutdown();
    EXPECT_TRUE(engine.WaitForWorkers(60000));
  }
}

TEST_F(EngineWatcher, DevicesThatAreReadyButRefusedAtStart) {
  // Download mode, a software version without the word, and one without version
  // strings (build identification only): Ready, then START says not prepaid and stays on.
  struct Case {
    std::vector<std::string> args;
    const char* versionBox;
  };
  const Case cases[] = {
      {{"--mode", "dload"}, ""},
      {{"--fault", "notprepaid"}, nullptr},
      {{"--fault", "drop:diag:0x39"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    SimBench bench;
    bench.Start(c.args);
    RecordingView view;
    Engine engine(view, Options());
    engine.StartWatcher();
    ASSERT_TRUE(WaitForStatusGroup(view, kReady));
    ASSERT_TRUE(view.StartEnabled());
    if (c.versionBox != nullptr) {
      EXPECT_EQ(view.VersionBox(), c.versionBox);
    }
    view.ClearCalls();
    EXPECT_EQ(engine.OnStartButton(), StartResult::NotPrepaid);
    EXPECT_EQ(engine.OnStartButton(), StartResult::NotPrepaid);
    EXPECT_THAT(view.MessageBoxes(), ElementsAre(std::string(kTextNotPrepaid), std::string(kTextNotPrepaid)));
    EXPECT_TRUE(view.StartEnabled());
    EXPECT_FALSE(engine.IsBusy());
    EXPECT_EQ(engine.Report().PauseLevel(), 0);
    engine.Shutdown();
    EXPECT_TRUE(engine.WaitForWorkers(60000));
  }
  EXPECT_EQ(m_session.m_runs, 0);
}

TEST_F(EngineWatcher, UnplugWhileReadyTurnsToSearchingAndDisablesStart) {
  m_bench.Start();
  Engine& engine = StartEngine();
  ASSERT_TRUE(WaitReady());
  m_view.ClearCalls();
  ASSERT_EQ(m_bench.Control("unplug"), "ok");
  ASSERT_TRUE(WaitForStatusGroup(m_view, kSearching));
  EXPECT_EQ(m_view.StatusLine(), kSearching);
  EXPECT_FALSE(m_view.StartEnabled());
  EXPECT_EQ(m_view.PortBox(), "NULL");
  EXPECT_EQ(m_view.Picture(), IDB_BLANK);
  EXPECT_EQ(engine.Doc().m_nPort, 0);
  EXPECT_EQ(m_view.VersionBox(), "");

  // Plugged in again: Ready once more.
  m_view.ClearCalls();
  ASSERT_EQ(m_bench.Control("plug"), "ok");
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(m_view.StartEnabled());
  EXPECT_EQ(m_view.Picture(), IDB_READY);
}

// Answers come at once, so the watcher paces its passes instead of asking a ready tablet
// thousands of times a second: a pass asks at most three times, and passes are 60 ms
// apart. Twenty requests therefore span at least six pauses; the clock starts before the
// tablet counts, so load can only lengthen what is measured.
TEST_F(EngineWatcher, WatchingAReadyTabletIsPaced) {
  m_bench.Start();
  StartEngine();
  ASSERT_TRUE(WaitReady());
  const auto t0 = std::chrono::steady_clock::now();
  m_bench.TraceOn();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m_bench.Sim().WaitFor("note request ")) << i;
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  m_bench.TraceOff();
  EXPECT_GE(elapsed, std::chrono::milliseconds(6 * 60));
}

TEST_F(EngineWatcher, StartWithoutAPortStartsNothingAndDisablesStart) {
  Engine engine(m_view, Options());
  VersionStrings versions;
  const char prepaid[] = "K4 prepaid 2.1";  // any letter case
  std::copy(std::begin(prepaid), std::end(prepaid), versions.text[0].begin());
  engine.Doc().PublishVersions(versions);
  engine.Report().EnableStart(true);
  engine.Doc().m_nPort = 0;
  EXPECT_EQ(engine.OnStartButton(), StartResult::NotStarted);
  EXPECT_FALSE(m_view.StartEnabled());
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_EQ(engine.Report().PauseLevel(), 0);
  EXPECT_THAT(m_view.MessageBoxes(), ElementsAre());
}

TEST_F(EngineWatcher, DriverQuestionOnceBeforeTheFirstSearch) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    SimBench bench;
    bench.Start();
    m_driversInstalled = false;
    m_installs = 0;
    RecordingView view;
    view.SetAnswer(yes);
    Engine engine(view, Options());
    engine.StartWatcher();
    ASSERT_TRUE(WaitUntil([&] { return view.StartEnabled(); }));
    int questions = 0;
    for (const auto& call : view.Calls()) {
      if (call.op == "AskQuestion") {
        ++questions;
        EXPECT_EQ(call.text, LoadString(IDS_ASK_INSTALL_DRIVERS));
      }
    }
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(m_installs, yes ? 1 : 0);
    engine.Shutdown();
    EXPECT_TRUE(engine.WaitForWorkers(60000));
  }
}

TEST_F(EngineWatcher, ShutdownEndsTheWatcherAndSilencesTheView) {
  m_bench.Start();
  Engine& engine = StartEngine();
  ASSERT_TRUE(WaitReady());
  engine.Shutdown();
  const size_t calls = m_view.Calls().size();
  ASSERT_TRUE(engine.WaitForWorkers(60000));
  // At most the one primitive that was under way when the program closed.
  EXPECT_LE(m_view.Calls().size(), calls + 1);
}

TEST_F(EngineWatcher, ShutdownReleasesASessionWaitingForTheWatcher) {
  // The watcher stays inside its refusal box; the session waits for it to stop, and
  // closing releases both without either touching the view again.
  m_bench.Start({"--fault", "carrier:ACME"});
  std::atomic<bool> inBox{false};
  std::mutex boxMutex;
  std::condition_variable boxClosed;
  bool closed = false;
  m_view.SetMessageBoxHook([&](const std::string&) {
    inBox = true;
    std::unique_lock lock(boxMutex);
    boxClosed.wait(lock, [&] { return closed; });
  });
  Engine& engine = StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return inBox.load(); }));
  std::atomic<int> waited{-1};
  std::thread session([&] {
    engine.Report().PauseWatcher();
    waited = engine.Report().WaitForWatcherStop() ? 1 : 0;
  });
  engine.Shutdown();
  session.join();
  EXPECT_EQ(waited, 0);
  {
    std::lock_guard lock(boxMutex);
    closed = true;
    boxClosed.notify_all();
  }
  EXPECT_TRUE(engine.WaitForWorkers(60000));
}

}  // namespace
}  // namespace k4
