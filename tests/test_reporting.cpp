// The reporting operations and the counted pause of the watcher, over the recording view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/document.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "support/pty_peer.h"
#include "support/scoped_home.h"
#include "support/recording_view.h"

namespace k4 {
namespace {

using test::RecordingView;
using test::ViewCall;
using ::testing::ElementsAre;

class ReportingTest : public ::testing::Test {
 protected:
  // Nothing here may reach the operator's own port map or state folder.
  test::ScopedHome home;
  // Members are built in this order and destroyed in reverse: home is in place before the document
  // exists and outlives it, and the reporter, built over the document and the view, comes last.
  CVeltroUpdateDoc doc;
  RecordingView view;
  Reporter reporter{doc, view};
};

// ---- SetProgress ----

TEST_F(ReportingTest, ProgressRaisesBarAndRatioLabel) {
  // One step of progress makes two view calls, the bar first and then the label, and the log
  // checks that order.
  reporter.SetProgress(40);
  EXPECT_EQ(view.BarPosition(), 40);
  EXPECT_EQ(view.RatioLabel(), "40/100");
  EXPECT_THAT(view.Log(), ElementsAre("SetBarPosition(40)", "SetRatioLabel(40/100)"));
}

// A value past the end is cut to 100 before either call, so 150 gives a bar at 100 and the label
// 100/100, not 150/100.
TEST_F(ReportingTest, ProgressAbove100OnBarAt40GoesToTheEndAndShows100) {
  reporter.SetProgress(40);
  view.ClearCalls();
  reporter.SetProgress(150);
  EXPECT_EQ(view.BarPosition(), 100);
  EXPECT_EQ(view.RatioLabel(), "100/100");
  EXPECT_THAT(view.Log(), ElementsAre("SetBarPosition(100)", "SetRatioLabel(100/100)"));
}

// Only a value above the bar's position counts. With the bar at 40, the equal 40, the lower 39 and
// the negative -5 cause no view call at all, not even a repeat of the same position.
TEST_F(ReportingTest, ProgressNeverMovesBack) {
  reporter.SetProgress(40);
  view.ClearCalls();
  reporter.SetProgress(40);
  reporter.SetProgress(39);
  reporter.SetProgress(-5);
  EXPECT_EQ(view.BarPosition(), 40);
  EXPECT_EQ(view.RatioLabel(), "40/100");
  EXPECT_THAT(view.Log(), ElementsAre());
}

// Zero is never above the bar's position, whose lowest value is 0, so it cannot serve to clear the
// display.
TEST_F(ReportingTest, ProgressZeroNeverChangesAnything) {
  reporter.SetProgress(0);
  EXPECT_THAT(view.Log(), ElementsAre());
  // After a finished session the bar is at 0 and the label keeps the reporter's last text.
  reporter.SetProgress(30);
  // Finishing puts the bar back to 0 but leaves the label at 30/100. A later zero is still not
  // above the bar, so the label is not rewritten to 0/100.
  reporter.FinishSession("done", FinishPassed);
  view.ClearCalls();
  reporter.SetProgress(0);
  EXPECT_THAT(view.Log(), ElementsAre());
  EXPECT_EQ(view.RatioLabel(), "30/100");
}

TEST_F(ReportingTest, ProgressSixAfterBackupAtFive) {
  reporter.SetProgress(1);
  reporter.SetProgress(5);
  reporter.SetProgress(6);
  EXPECT_EQ(view.BarPosition(), 6);
  EXPECT_EQ(view.RatioLabel(), "6/100");
}

// The comparison with the last position and the write to the view have to be one step across
// threads. If they were separate, a thread holding 41 could write after another had written 42,
// and the bar would fall back.
TEST_F(ReportingTest, ProgressFromManyThreadsOnlyClimbs) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Thread t reports t, t+4, t+8 and so on, so the four together report each value from 0 to
      // 100 once: thread 0 ends at 100, thread 1 at 97. Values overtaken by a higher one are
      // dropped, so the number of bar calls varies from run to run.
      for (int p = t; p <= 100; p += 4) reporter.SetProgress(p);
    });
  }
  for (auto& thread : threads) thread.join();
  // Starting at 0 with a strict comparison also rejects a bar call for the reported 0.
  int last = 0;
  for (const ViewCall& call : view.Calls()) {
    if (call.op != "SetBarPosition") continue;
    EXPECT_GT(call.value, last);
    last = call.value;
  }
  EXPECT_EQ(view.BarPosition(), 100);
  EXPECT_EQ(view.RatioLabel(), "100/100");
}

// ---- pictures, boxes, questions ----

TEST_F(ReportingTest, StatusTextReplacesTheLine) {
  reporter.SetStatusText("Releasing files...");
  reporter.SetStatusText("Checking files...");
  EXPECT_EQ(view.StatusLine(), "Checking files...");
}

TEST_F(ReportingTest, StatePictureShownWithoutMessage) {
  reporter.ShowStatePicture(IDB_RUNNING);
  EXPECT_EQ(view.Picture(), IDB_RUNNING);
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

// The view is asked for the picture first, and the box follows only when that fails. The earlier
// picture stays up: READY is still shown after the failed RESET.
TEST_F(ReportingTest, MissingPictureGivesCannotLoadABitmap) {
  view.SetMissingPicture(IDB_RESET);
  reporter.ShowStatePicture(IDB_READY);
  reporter.ShowStatePicture(IDB_RESET);
  EXPECT_EQ(view.Picture(), IDB_READY);
  EXPECT_THAT(view.Log(),
              ElementsAre("ShowPicture(151)", "ShowPicture(159)",
                          "ShowMessageBox(Cannot load a bitmap|Norla_K4 Upgrade Tool|0)"));
}

TEST_F(ReportingTest, InfoBoxHasTitleCaptionAndInformationIcon) {
  reporter.ShowInfoBox("Cannot Get IMEI from the device!");
  const auto calls = view.Calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0],
            (ViewCall{"ShowMessageBox", "Cannot Get IMEI from the device!", "Norla_K4 Upgrade Tool",
                      static_cast<int>(MessageIcon::Information)}));
}

TEST_F(ReportingTest, AskYesNoReturnsTheAnswer) {
  // The view answers yes until SetAnswer changes it, so the first question needs no setup.
  EXPECT_TRUE(reporter.AskYesNo("Still running.Are you sure to exit?"));
  view.SetAnswer(false);
  EXPECT_FALSE(reporter.AskYesNo("Still running.Are you sure to exit?"));
  const auto calls = view.Calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[1].op, "AskQuestion");
  EXPECT_EQ(calls[1].extra, "Norla_K4 Upgrade Tool");
}

// ---- port and version boxes ----

TEST_F(ReportingTest, PortNameNullForPortZero) {
  // Port 0 means that no port is known: the box gets the text NULL and the tooltip is emptied.
  doc.m_nPort = 0;
  reporter.ShowPortName();
  EXPECT_EQ(view.PortBox(), "NULL");
  EXPECT_EQ(view.PortTooltip(), "");
}

TEST_F(ReportingTest, PortNameComWithTheOpenPortsPathAsTooltip) {
  test::PtyPeer peer;
  ASSERT_TRUE(doc.m_pPacket->OpenPath(peer.SlavePath()));
  // The number is set by hand and has no tie to the pty: the box text comes from m_nPort, the
  // tooltip from the path of the open link. That is why closing the link below empties only the
  // tooltip.
  doc.m_nPort = 117;
  reporter.ShowPortName();
  EXPECT_EQ(view.PortBox(), "COM117");
  EXPECT_EQ(view.PortTooltip(), peer.SlavePath());
  // With the port closed there is nothing to name: the box still shows the number.
  doc.m_pPacket->Close();
  reporter.ShowPortName();
  EXPECT_EQ(view.PortBox(), "COM117");
  EXPECT_EQ(view.PortTooltip(), "");
}

// Bytes from 0x80 to 0x9F differ from Latin-1 and need the table: 0x80 becomes U+20AC, 0x92 U+2019
// and 0x99 U+2122, while 0xE9 keeps its number as U+00E9. The second text is filled as well, to
// show that it does not reach the box.
TEST_F(ReportingTest, SwVersionIsTheFirstTextConvertedFromWindows1252) {
  VersionStrings versions;
  const char text[] = "K4 PREPAID caf\xE9 \x80\x92\x99";
  // The end of the array lies after the literal's terminator, so the terminator is copied too and
  // marks where the text stops within the field.
  std::copy(std::begin(text), std::end(text), versions.text[0].begin());
  const char other[] = "NORLA";
  std::copy(std::begin(other), std::end(other), versions.text[1].begin());
  doc.PublishVersions(versions);
  reporter.ShowSwVersion();
  EXPECT_EQ(view.VersionBox(), "K4 PREPAID caf\u00E9 \u20AC\u2019\u2122");
}

TEST_F(ReportingTest, SwVersionOfFullFieldStopsAtTheField) {
  VersionStrings versions;
  versions.text[0].fill('A');  // no terminator in the field
  // The neighbouring text holds another letter, so a read running past the first field would show
  // up as a B in the box.
  versions.text[1].fill('B');
  doc.PublishVersions(versions);
  reporter.ShowSwVersion();
  EXPECT_EQ(view.VersionBox(), std::string(31, 'A'));
}

TEST_F(ReportingTest, SwVersionEmpty) {
  // Nothing was published, yet the box is still written once, with an empty text, so an older
  // version would not stay on show.
  reporter.ShowSwVersion();
  EXPECT_THAT(view.Log(), ElementsAre("SetVersionBox()"));
}

// ---- FinishSession ----

TEST_F(ReportingTest, PassedSessionLeavesBarAtZeroAndLabelAt100) {
  doc.m_bBusy = 1;
  // Two levels are taken, one for START and one for the session. Finishing gives back only the
  // session's, so the level goes from 2 to 1 and the watcher stays parked until START's hold ends
  // as well.
  reporter.HoldForStart();
  reporter.HoldForSession();
  reporter.SetProgress(1);
  reporter.SetProgress(100);
  view.ClearCalls();

  reporter.FinishSession("Succeed!  It costs 2 minutes and 5 seconds.", FinishPassed);

  // The order is the status line, the picture, then the bar. No label call is among them, which is
  // why the label still reads 100/100 beside an empty bar.
  EXPECT_THAT(view.Log(), ElementsAre("SetStatusLine(Succeed!  It costs 2 minutes and 5 seconds.)",
                                      "ShowPicture(150)", "SetBarPosition(0)"));
  EXPECT_EQ(doc.m_bBusy, 0);
  EXPECT_EQ(reporter.PauseLevel(), 1);
  EXPECT_EQ(view.BarPosition(), 0);
  EXPECT_EQ(view.RatioLabel(), "100/100");

  // The next session starts the bar at 1 and the label at 1/100.
  reporter.SetProgress(1);
  // With the bar back at 0, the value 1 is above it again. Had the bar stayed at 100, the next
  // session's progress would be ignored to the end.
  EXPECT_EQ(view.BarPosition(), 1);
  EXPECT_EQ(view.RatioLabel(), "1/100");
}

TEST_F(ReportingTest, FailureInDownloadModeAddsTheResetBox) {
  doc.m_bBusy = 1;
  // The mode is set directly on the link, without a port: the choice of the reset box reads this
  // field when the session finishes.
  doc.m_pPacket->m_nMode = ModeDload;
  reporter.HoldForStart();
  reporter.HoldForSession();
  reporter.SetProgress(7);
  view.ClearCalls();

  reporter.FinishSession("Failed to download armprg.bin!", FinishFailed);

  // The box comes after the FAIL picture and before the bar is cleared, so the operator reads it
  // with the failure already on show.
  EXPECT_THAT(
      view.Log(),
      ElementsAre("SetStatusLine(Failed to download armprg.bin!)", "ShowPicture(149)",
                  "ShowMessageBox(fail,please reset the modem manually|Norla_K4 Upgrade Tool|0)",
                  "SetBarPosition(0)"));
  EXPECT_EQ(doc.m_bBusy, 0);
  EXPECT_EQ(reporter.PauseLevel(), 1);  // one level stays: the watcher keeps still
  EXPECT_EQ(view.RatioLabel(), "7/100");
}

TEST_F(ReportingTest, FailureInStreamingModeHasNoResetBox) {
  doc.m_pPacket->m_nMode = ModeStreaming;
  reporter.FinishSession("Failed to enter the security mode!", FinishFailed);
  EXPECT_THAT(view.Log(), ElementsAre("SetStatusLine(Failed to enter the security mode!)",
                                      "ShowPicture(149)", "SetBarPosition(0)"));
}

// The reset box needs both conditions, a failure and download mode. Here the mode is right but the
// session passed, so no box is shown.
TEST_F(ReportingTest, PassInDownloadModeHasNoResetBox) {
  doc.m_pPacket->m_nMode = ModeDload;
  reporter.FinishSession("done", FinishPassed);
  EXPECT_THAT(view.MessageBoxes(), ElementsAre());
}

TEST_F(ReportingTest, FinishSessionNotesTheModeBeforeThePicture) {
  // The FAIL picture is missing: its box is shown while the link leaves download mode;
  // the reset box still follows, as the mode was noted before.
  doc.m_pPacket->m_nMode = ModeDload;
  view.SetMissingPicture(IDB_FAIL);
  // The hook changes the mode while the first box is up. A mode read after the picture would be
  // ModeDiag, and the second text expected below would be absent.
  view.SetMessageBoxHook([this](const std::string&) { doc.m_pPacket->m_nMode = ModeDiag; });
  reporter.FinishSession("Failed to skip to armprg.bin!", FinishFailed);
  EXPECT_THAT(view.MessageBoxes(),
              ElementsAre("Cannot load a bitmap", "fail,please reset the modem manually"));
}

// ---- the counted pause ----

TEST_F(ReportingTest, PauseIsCounted) {
  reporter.PauseWatcher();
  reporter.PauseWatcher();
  EXPECT_EQ(reporter.PauseLevel(), 2);
  reporter.ResumeWatcher();
  EXPECT_EQ(reporter.PauseLevel(), 1);
  reporter.ResumeWatcher();
  // One resume more than there were pauses: the count stops at 0. At -1 the next pause would only
  // bring it back to 0 and would not hold the watcher.
  reporter.ResumeWatcher();
  EXPECT_EQ(reporter.PauseLevel(), 0);
}

// A hold is one level for as long as it lives: a move hands it on without giving it back
// or taking another, and it is given back once, whichever way it ends.
TEST_F(ReportingTest, HoldGivesItsOneLevelBackOnce) {
  reporter.PauseWatcher();  // someone else's level, which no hold may take away
  {
    WatcherGate::Hold first = reporter.HoldWatcher();
    EXPECT_EQ(reporter.PauseLevel(), 2);
    WatcherGate::Hold second(std::move(first));
    // The moved-from hold is read on purpose: it must know that it owns nothing, or its destructor
    // would give back a level that now belongs to the second.
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(reporter.PauseLevel(), 2) << "moved, not taken again";
    WatcherGate::Hold third = reporter.HoldWatcher();
    EXPECT_EQ(reporter.PauseLevel(), 3);
    // Before this line the level is 3: the bare pause, second and third. The assignment gives back
    // the level third had and takes over the one from second without counting it anew, which
    // leaves 2.
    third = std::move(second);
    EXPECT_EQ(reporter.PauseLevel(), 2) << "the level that third held goes";
    third.Release();
    EXPECT_EQ(reporter.PauseLevel(), 1);
    third.Release();
    EXPECT_EQ(reporter.PauseLevel(), 1) << "given back once";
    // At the end of the block first and second are empty and third is released, so this hold alone
    // gives a level back, from 2 to 1. The bare pause remains.
    WatcherGate::Hold scoped = reporter.HoldWatcher();
    EXPECT_EQ(reporter.PauseLevel(), 2);
  }
  EXPECT_EQ(reporter.PauseLevel(), 1) << "the scoped hold ended";
}

// Without an attached watcher there is nothing to wait for, and the result is true: the caller may
// go on.
TEST_F(ReportingTest, WaitForWatcherStopWithoutWatcherReturnsAtOnce) {
  reporter.PauseWatcher();
  EXPECT_TRUE(reporter.WaitForWatcherStop());
}

// At level 0 nothing would make a watcher park, so the call refuses with false.
TEST_F(ReportingTest, WaitForWatcherStopRefusesWhenNotPaused) {
  EXPECT_FALSE(reporter.WaitForWatcherStop());
}

// A watcher loop as the real one is shaped: a pass, then a sleep, both between safe points.
// A pass can be held open, as a request under way holds the real one.
class FakeWatcher {
 public:
  explicit FakeWatcher(Reporter& reporter, uint32_t sleepMs = 1)
      : m_reporter(reporter), m_sleepMs(sleepMs) {
    // Attached in the constructing thread, before the new one runs. If the thread attached itself,
    // a test could call WaitForWatcherStop first, find no watcher and be told at once that it had
    // stopped.
    m_reporter.Gate().Attach();
    m_thread = std::thread([this] {
      while (m_reporter.Gate().SafePoint()) {
        {
          // The lock covers the pass alone and is dropped before the sleep. Otherwise Hold, InPass
          // and the waits would be blocked for the whole sleep, up to ten minutes in some tests.
          std::unique_lock lock(m_mutex);
          m_inPass = true;
          m_changed.notify_all();
          // An open pass waits here and gives the mutex up meanwhile, so that the test can see
          // m_inPass and later let the pass go.
          m_changed.wait(lock, [this] { return !m_hold; });
          ++m_passes;
          m_inPass = false;
          m_changed.notify_all();
        }
        // False means shutdown and leaves the loop. A sleep is counted only once it has returned
        // true, so one that is still parked by a pause does not show in Sleeps.
        if (!m_reporter.Gate().Sleep(m_sleepMs)) break;
        ++m_sleeps;
      }
      m_reporter.Gate().Detach();
    });
  }
  ~FakeWatcher() {
    // The order matters: a pass still held open would never get to see the shutdown, and the join
    // would hang. Shutdown then ends the parking and the sleep. It also stays in force afterwards,
    // so the reporter no longer reaches the view once the watcher is gone.
    Hold(false);
    m_reporter.Shutdown();
    m_thread.join();
  }
  int Passes() const { return m_passes; }
  int Sleeps() const { return m_sleeps; }
  bool InPass() {
    std::lock_guard lock(m_mutex);
    // The thread keeps the mutex throughout a pass except while it waits on a hold, so true is
    // seen only for a pass that Hold has caught.
    return m_inPass;
  }
  // While held, the next pass stays open once it has begun.
  void Hold(bool hold) {
    std::lock_guard lock(m_mutex);
    m_hold = hold;
    m_changed.notify_all();
  }
  // False when the passes did not come within a minute (a fault, not a slow machine).
  [[nodiscard]] bool WaitForPasses(int count) { return WaitFor([&] { return m_passes >= count; }); }
  // Meant for use after Hold(true): a pass that is not held begins and ends under one lock and
  // cannot be observed open.
  [[nodiscard]] bool WaitInPass() { return WaitFor([&] { return m_inPass; }); }

 private:
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(m_mutex);
    // The condition is evaluated with the mutex held, so it may read m_inPass directly, and no
    // change is missed since the pass notifies under the same mutex.
    return m_changed.wait_for(lock, std::chrono::minutes(1), condition);
  }

  Reporter& m_reporter;
  uint32_t m_sleepMs;
  // Guards m_hold and m_inPass. The two counters are atomic because Passes and Sleeps read them
  // without it.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_hold = false;
  bool m_inPass = false;
  std::atomic<int> m_passes{0};
  std::atomic<int> m_sleeps{0};
  std::thread m_thread;
};

TEST_F(ReportingTest, PausedWatcherStopsAtASafePointAndResumes) {
  FakeWatcher watcher(reporter);
  ASSERT_TRUE(watcher.WaitForPasses(3));
  // The session pauses while the watcher is inside a pass: it must wait for the pass to end.
  watcher.Hold(true);
  ASSERT_TRUE(watcher.WaitInPass());
  reporter.PauseWatcher();
  reporter.PauseWatcher();
  std::promise<bool> stoppedInPass;
  std::thread session([&] {
    const bool stopped = reporter.WaitForWatcherStop();
    // True only if the wait came back while the pass was still open, which is the failure looked
    // for.
    stoppedInPass.set_value(stopped && watcher.InPass());
  });
  // A wait that returned at once would find the pass still open; one that waits returns
  // only once the pass is let go.
  auto result = stoppedInPass.get_future();
  // Normally this runs out, as the session is still waiting. The delay gives a wrong early return
  // the time to show itself; a correct run does not depend on its length.
  result.wait_for(std::chrono::milliseconds(100));
  watcher.Hold(false);
  EXPECT_FALSE(result.get()) << "the session went on while the watcher was inside a pass";
  session.join();
  EXPECT_FALSE(watcher.InPass());
  const int stoppedAt = watcher.Passes();

  reporter.ResumeWatcher();  // one level left: still parked, no pass since
  EXPECT_TRUE(reporter.WaitForWatcherStop());
  EXPECT_EQ(watcher.Passes(), stoppedAt);

  reporter.ResumeWatcher();
  // Two more passes rather than one: the second also needs the sleep between them to return, so
  // the loop is really running again.
  EXPECT_TRUE(watcher.WaitForPasses(stoppedAt + 2));
}

TEST_F(ReportingTest, WatcherSleepIsASafePoint) {
  FakeWatcher watcher(reporter, 600000);  // ten minutes: only a pause or shutdown ends it
  ASSERT_TRUE(watcher.WaitForPasses(1));
  reporter.PauseWatcher();
  ASSERT_TRUE(reporter.WaitForWatcherStop());
  // Zero shows that the watcher parked inside its sleep. A sleep that merely ended on the pause
  // would have been counted before the next safe point.
  EXPECT_EQ(watcher.Sleeps(), 0);
}

TEST_F(ReportingTest, AWakeEndsTheWatchersSleepAtOnce) {
  FakeWatcher watcher(reporter, 600000);  // ten minutes: only a wake ends it here
  ASSERT_TRUE(watcher.WaitForPasses(1));
  // The pass is counted before the sleep is entered, so this wake may come first; the test relies
  // on it still ending the sleep that follows.
  reporter.Gate().Wake();
  EXPECT_TRUE(watcher.WaitForPasses(2));
}

TEST_F(ReportingTest, ShutdownReleasesTheSessionWaitingForABusyWatcher) {
  reporter.Gate().Attach();  // a watcher stuck inside a request never reaches a safe point
  reporter.PauseWatcher();
  // -1 stands for a wait that has not returned, 1 for a stopped watcher and 0 for a wait given up.
  std::atomic<int> result{-1};
  std::thread session([&] { result = reporter.WaitForWatcherStop() ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);
  reporter.Shutdown();
  session.join();
  // The wait ends with false, as the watcher never parked: the session must not take the port as
  // free.
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(reporter.IsShuttingDown());
}

TEST_F(ReportingTest, ShutdownEndsAParkedWatcher) {
  // Paused before the thread starts, so its very first safe point parks it.
  reporter.PauseWatcher();
  std::atomic<bool> ended{false};
  reporter.Gate().Attach();
  std::thread watcher([&] {
    // The body is empty: while paused the thread stays inside SafePoint, and only the false that
    // shutdown gives ends the loop.
    while (reporter.Gate().SafePoint()) {
    }
    reporter.Gate().Detach();
    ended = true;
  });
  ASSERT_TRUE(reporter.WaitForWatcherStop());
  EXPECT_FALSE(ended);
  reporter.Shutdown();
  watcher.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(reporter.Gate().Sleep(1000));
}

TEST_F(ReportingTest, PassedSessionResumesTheWatcher) {
  FakeWatcher watcher(reporter);
  ASSERT_TRUE(watcher.WaitForPasses(1));
  reporter.HoldForStart();
  reporter.HoldForSession();
  ASSERT_TRUE(reporter.WaitForWatcherStop());
  const int stoppedAt = watcher.Passes();
  reporter.FinishSession("Succeed!", FinishPassed);
  EXPECT_EQ(reporter.PauseLevel(), 1);
  // This wait needs a level above 0 to return true, so it also confirms that START's hold is still
  // in place.
  EXPECT_TRUE(reporter.WaitForWatcherStop()) << "still parked";
  EXPECT_EQ(watcher.Passes(), stoppedAt);
  reporter.EndStartHold();  // after the success box
  EXPECT_TRUE(watcher.WaitForPasses(stoppedAt + 1));
}

TEST_F(ReportingTest, AfterShutdownEveryPrimitiveIsANoOp) {
  reporter.Shutdown();
  // The view would say yes, so the No below can only come from the shutdown.
  view.SetAnswer(true);
  reporter.SetStatusText("x");
  reporter.SetProgress(50);
  reporter.ShowStatePicture(IDB_PASS);
  reporter.ShowInfoBox("x");
  EXPECT_FALSE(reporter.AskYesNo("x"));  // no one to answer: No
  reporter.ShowPortName();
  reporter.ShowSwVersion();
  reporter.EnableStart(true);
  reporter.ShowErrorBox("x");
  doc.m_bBusy = 1;
  reporter.FinishSession("x", FinishFailed);
  EXPECT_THAT(view.Log(true), ElementsAre());
  EXPECT_EQ(doc.m_bBusy, 0);  // the document still follows the rules
  EXPECT_FALSE(reporter.Gate().SafePoint());
  // Raises the level first: at level 0 the wait is refused anyway, and the false would say nothing
  // about the shutdown.
  reporter.PauseWatcher();
  EXPECT_FALSE(reporter.WaitForWatcherStop());
}

// ---- the string table ----

TEST(StringTable, CoversIds179To239) {
  for (int id = 179; id <= 239; ++id) EXPECT_FALSE(LoadString(id).empty()) << id;
  // The ids just outside both ends, and a negative one, give an empty text instead of an error.
  EXPECT_TRUE(LoadString(178).empty());
  EXPECT_TRUE(LoadString(240).empty());
  EXPECT_TRUE(LoadString(-1).empty());
}

TEST(StringTable, Texts) {
  EXPECT_EQ(LoadString(IDS_APP_TITLE), "Norla_K4 Upgrade Tool");
  EXPECT_EQ(LoadString(185),
            "Enable FTM Mode: Power off the Kesto > Power On > Quickly press and hold");
  EXPECT_EQ(LoadString(192), "Ratio:");
  EXPECT_EQ(LoadString(193), "Failed to release files to be downloaded.");
  EXPECT_EQ(LoadString(202), "NvBackUp.nvm");
  EXPECT_EQ(LoadString(205), "Downloading ");
  EXPECT_EQ(LoadString(207), "Searching port......");
  EXPECT_EQ(LoadString(220), "qcsblhd_cfgdataPath.mbn");
  EXPECT_EQ(LoadString(224), "Downloading appsboothd.mbn and appsboot.mbn ...");
  EXPECT_EQ(LoadString(230), "Reseting the device...");
  EXPECT_EQ(LoadString(232), "Succeed!  It costs %d minutes and %d seconds.");
  EXPECT_EQ(LoadString(233),
            "Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.");
  EXPECT_EQ(LoadString(237), "KRMW_DL_K4PRENRLV1.0.0B01");
  EXPECT_EQ(LoadString(239), "Still running.Are you sure to exit?");
  // The table entry is itself the format: its two %d take the minutes and then the seconds, here 2
  // and 5.
  EXPECT_EQ(Format(LoadString(IDS_SUCCEEDED).data(), 2, 5),
            "Succeed!  It costs 2 minutes and 5 seconds.");
}

// Checks the form only: braces, upper-case hex digits and groups of 8, 4, 4, 4 and 12.
TEST(StringTable, GuidInRegistryNotation) {
  EXPECT_THAT(std::string(LoadString(IDS_APP_GUID)),
              ::testing::MatchesRegex(
                  "\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}"));
}

TEST(StringTable, DownloadingText) {
  EXPECT_EQ(DownloadingText(IDS_PROGRAMMER_NAME), "Downloading armprgXQR.bin...");
  EXPECT_EQ(DownloadingText(IDS_QCSBLHD_NAME), "Downloading qcsblhd.mbn...");
}

TEST(TextHelpers, Windows1252) {
  EXPECT_EQ(Windows1252ToUtf8("plain"), "plain");
  // 0x81 has no character in this code page and passes through as U+0081. From 0xA0 up the byte
  // and the code point are the same number.
  EXPECT_EQ(Windows1252ToUtf8("\x80\x81\x8A\x9F\xA0\xE9\xFF"),
            "\u20AC\u0081\u0160\u0178\u00A0\u00E9\u00FF");
}

TEST(TextHelpers, AsciiFoldingOnly) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("partition_XQR.mbn", "PARTITION_xqr.MBN"));
  // One letter short: a text that is only the beginning of the other is not equal to it.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("partition_xqr.mbn", "partition_xqr.mb"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("diag", "DIAG"));
  // Non-ASCII bytes compare as they are, whatever the locale.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC4\xB0", "i"));
  // These are the small and capital e with acute in Windows-1252; only A to Z are folded, so they
  // stay different.
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xE9", "\xC9"));
}

}  // namespace
}  // namespace k4
