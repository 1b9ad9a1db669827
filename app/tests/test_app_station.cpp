// The station window (k4-upgrade --station) on the offscreen platform against real k4-sim
// tablets at their own USB locations (small package, waits scaled): START every Ready
// tablet runs both to PASS, each panel with its own ending; a box left open on one tablet
// holds no other tablet; boxes of two tablets are answered in any order; closing while a
// tablet runs asks, naming how many, and so does SIGTERM (SIGHUP changes nothing); the
// recovery question is asked on the panel; a tablet without a valid ESN is
// confirmed by the IMEI typed into its panel's box. With K4_SCREENSHOT set (under Xvfb), the window
// with four tablets in four states is saved there.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

#include "app/panel_box.h"
#include "app/station_panel.h"
#include "app/station_window.h"
#include "base/signal_pipe.h"
#include "engine/session.h"
#include "station_session.h"
#include "support/package_images.h"
#include "support/sim_process.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {

constexpr int kSessionMs = 300000;  // an upper bound, never a pace
constexpr const char* kPassBox =
    "Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.";
constexpr const char* kNotPrepaid = "This tool is only for prepaid devices.";
constexpr const char* kLabelQuestion =
    "This tablet cannot prove that the NV backup is its own: its IMEI item is wiped and its "
    "ESN does not tell. Type or scan the IMEI printed on its label:";

QString EditText(StationPanel* panel, const char* name) {
  return panel->findChild<QLineEdit*>(QString::fromLatin1(name))->text();
}
QString LabelText(QWidget* widget, const char* name) {
  return widget->findChild<QLabel*>(QString::fromLatin1(name))->text();
}
// What the panel tells of its ending's tablet and backup (the status line's tooltip).
QString EndingTip(StationPanel* panel) { return panel->findChild<QLineEdit*>("status")->toolTip(); }

}  // namespace

class StationTest : public QObject {
  Q_OBJECT

 public:
  explicit StationTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;

 private slots:
  void startEveryReadyRunsBothTabletsToPass() {
    // The left tablet does not come back after its reset until it is reset by hand.
    StationSession bench(m_env, {{"1-1.2", {"--fault", "noreturn:once"}}, {"1-1.3", {}}});
    QVERIFY(bench.Open(2));
    StationPanel* left = bench.Panel("1-1.2");
    StationPanel* other = bench.Panel("1-1.3");
    // Each panel names its slot and location and shows its own tablet.
    QCOMPARE(LabelText(left, "slotTitle"), QString("left   (USB 1-1.2)"));
    QCOMPARE(LabelText(other, "slotTitle"), QString("USB 1-1.3"));
    QCOMPARE(EditText(left, "port"), QString("COM101"));
    QCOMPARE(EditText(other, "port"), QString("COM111"));
    for (StationPanel* panel : {left, other}) {
      QCOMPARE(panel->StatusText(), QString("Ready! Please click START button to start."));
      // The watcher shows the picture and the version just after it turns START on.
      QVERIFY(WaitUntil([&] { return panel->PictureId() == IDB_READY && EditText(panel, "version").contains("PREPAID"); }));
    }

    QTest::mouseClick(bench.Window()->findChild<QPushButton*>("startAll"), Qt::LeftButton);
    QVERIFY(!left->StartEnabled() && !other->StartEnabled());
    // Both write: each panel's MB/s and running picture, latched when seen (one tablet
    // may be done writing before the other is looked at).
    QString leftRate, otherRate;
    const auto seenWriting = [](StationPanel* panel, QString& rate) {
      if (rate.isEmpty() && panel->PictureId() == IDB_RUNNING) rate = LabelText(panel, "rate");
      return !rate.isEmpty();
    };
    QVERIFY(WaitUntil(
        [&] {
          const bool l = seenWriting(left, leftRate);
          return seenWriting(other, otherRate) && l;
        },
        kSessionMs));
    QVERIFY2(leftRate.endsWith(" MB/s"), qPrintable(leftRate));
    QVERIFY2(otherRate.endsWith(" MB/s"), qPrintable(otherRate));
    // The manual-reset call names the slot on its panel, and only there.
    QVERIFY(WaitUntil([&] { return !left->CallText().isEmpty(); }, kSessionMs));
    QCOMPARE(left->CallText(), QString::fromUtf8("\u266A Reset the tablet in slot left by hand"));
    QVERIFY(left->PictureId() == IDB_RESET || left->PictureId() == IDB_BLANK);
    QVERIFY(other->CallText().isEmpty());
    QCOMPARE(bench.Sim(0).Control("manual-reset"), std::string("ok"));
    QVERIFY(bench.WaitForEnding("left"));
    QVERIFY(bench.WaitForEnding("1-1.3"));
    for (const char* slot : {"left", "1-1.3"}) {
      QCOMPARE(*bench.Ending(slot), SessionEnding::Passed);
      QCOMPARE(bench.Boxes(slot), QStringList{kPassBox});
    }
    for (size_t i = 0; i < 2; ++i) {
      const auto flashed = k4::test::FlashEqualsPackage(bench.State(i) + "/flash", k4::test::SmallPackageDir());
      QVERIFY2(flashed, flashed.message());
    }
    // The watchers find the restarted tablets Ready again; the panels keep their endings,
    // each with its own tablet's outcome (a passed run keeps no backup). Parked by pause
    // levels of the test's own, each watcher has queued all it showed of its Ready tablet
    // (the READY picture after START), and the panel has drawn it all.
    QVERIFY(WaitUntil([&] { return left->StartEnabled() && other->StartEnabled(); }, 60000));
    std::vector<WatcherGate::Hold> parked;
    for (StationPanel* panel : {left, other}) parked.push_back(bench.Window()->EngineOf(*panel)->Report().HoldWatcher());
    std::atomic<int> stopped{0};
    std::thread parking([&] {
      for (StationPanel* panel : {left, other}) stopped += bench.Window()->EngineOf(*panel)->Report().WaitForWatcherStop() ? 1 : 0;
    });
    const bool bothStopped = WaitUntil([&] { return stopped.load() == 2; });
    if (!bothStopped) bench.Window()->ShutdownAll();  // releases the waits
    parking.join();
    QVERIFY(bothStopped);
    QCoreApplication::sendPostedEvents();
    for (const auto& [panel, imei] : {std::pair{left, "356938035643809"}, std::pair{other, "490154203237511"}}) {
      QVERIFY2(panel->StatusText().startsWith("Succeed!  It costs "), qPrintable(panel->StatusText()));
      QCOMPARE(panel->PictureId(), IDB_PASS);
      QVERIFY(panel->CallText().isEmpty());
      QCOMPARE(LabelText(panel, "ratio"), QString("100/100"));
      QVERIFY(LabelText(panel, "rate").isEmpty());
      QVERIFY(panel->Ending().has_value());
      QCOMPARE(panel->Ending()->ending, SessionEnding::Passed);
      QCOMPARE(panel->Ending()->imei, std::string(imei));
      QVERIFY(!panel->Ending()->backupKept);
      QCOMPARE(EndingTip(panel), QString("IMEI: %1\nNV backup: -").arg(imei));
      // Named on the panel since its run read it: which tablet is which on the bench.
      QCOMPARE(panel->ImeiText(), QString("IMEI %1").arg(imei));
    }
    parked.clear();
    QCOMPARE(bench.Window()->BusyCount(), 0);

    // START every Ready tablet again with the same tablets: nothing starts for them, each
    // panel says so, and START stays off until the next tablet is attached there.
    QCOMPARE(bench.Window()->StartEveryReady(), 2);
    QVERIFY(WaitUntil([&] { return bench.EndingCount("left") == 2 && bench.EndingCount("1-1.3") == 2; }));
    for (StationPanel* panel : {left, other}) {
      QCOMPARE(panel->StatusText(), QString("Nothing started: this tablet has just been upgraded here. Attach the next one."));
      QCOMPARE(panel->PictureId(), IDB_PASS);
      QVERIFY(!panel->StartEnabled());
    }
    QCOMPARE(bench.Window()->BusyCount(), 0);
  }

  void aBoxLeftOpenOnOneTabletHoldsNoOtherAndClosingAsks() {
    // The left tablet is not prepaid: START opens a box on its panel and nowhere else.
    StationSession bench(m_env, {{"1-1.2", {"--fault", "notprepaid"}}, {"1-1.3", {}}});
    QVERIFY(bench.Open(2));
    bench.LeaveBoxesOpen("left");
    StationPanel* left = bench.Panel("1-1.2");
    StationPanel* other = bench.Panel("1-1.3");
    QCOMPARE(bench.Window()->StartEveryReady(), 2);
    QVERIFY(WaitUntil([&] { return left->Box().IsOpen(); }));
    QCOMPARE(left->Box().Text(), QString(kNotPrepaid));
    QVERIFY(left->Box().isVisible() && left->isAncestorOf(&left->Box()));
    QVERIFY(QApplication::activeModalWidget() == nullptr);

    // Closing while the other tablet runs: the question names how many; No goes on.
    QVERIFY(WaitUntil([&] { return bench.Window()->BusyCount() == 1; }));
    QVERIFY(!bench.Window()->close());
    QCOMPARE(bench.Window()->Box().Text(), QString("1 tablet is still running. Are you sure to exit?"));
    QVERIFY(bench.Window()->isVisible());
    bench.Window()->Box().Answer(false);
    QVERIFY(bench.Window()->isVisible());

    QVERIFY(bench.WaitForEnding("1-1.3"));
    QCOMPARE(*bench.Ending("1-1.3"), SessionEnding::Passed);
    QCOMPARE(other->PictureId(), IDB_PASS);
    // All that time the left tablet's worker waited for its own answer: START still off.
    QVERIFY(left->Box().IsOpen());
    QCOMPARE(left->Box().Text(), QString(kNotPrepaid));
    QVERIFY(!left->StartEnabled());
    left->Box().Answer(true);
    // Refused for its version, START stays on for another press.
    QVERIFY(WaitUntil([&] { return left->StartEnabled(); }));
    QVERIFY(!bench.Ending("left").has_value());

    // Nothing runs: the window closes without a question.
    QVERIFY(WaitUntil([&] { return bench.Window()->BusyCount() == 0; }));
    QVERIFY(bench.Window()->close());
    QVERIFY(!bench.Window()->Box().IsOpen());
    QVERIFY(!bench.Window()->isVisible());
  }

  // The signals of an operator's terminal while two tablets run (each held waiting for its
  // manual reset, so that both stay running): a closed terminal (SIGHUP) changes nothing;
  // SIGTERM asks as the close button does, and No keeps every tablet running to PASS.
  void signalsWhileTabletsRunAskAndNoKeepsThemRunning() {
    StationSession bench(m_env, {{"1-1.2", {"--fault", "noreturn:once"}}, {"1-1.3", {"--fault", "noreturn:once"}}});
    QVERIFY(bench.Open(2));
    StationWindow* window = bench.Window();
    QCOMPARE(window->StartEveryReady(), 2);
    QVERIFY(WaitUntil(
        [&] { return !bench.Panel("1-1.2")->CallText().isEmpty() && !bench.Panel("1-1.3")->CallText().isEmpty(); },
        kSessionMs));
    QCOMPARE(window->BusyCount(), 2);

    ::raise(SIGHUP);
    // Nothing for the window to take: the signal is not routed to the program's pipe.
    pollfd pipe{signal_pipe::ReadFd(), POLLIN, 0};
    QCOMPARE(::poll(&pipe, 1, 0), 0);
    QCoreApplication::processEvents();
    QVERIFY(!window->Box().IsOpen());

    ::raise(SIGTERM);
    QVERIFY(WaitUntil([&] { return window->Box().IsOpen(); }));
    QCOMPARE(window->Box().Text(), QString("2 tablets are still running. Are you sure to exit?"));
    window->Box().Answer(false);
    QVERIFY(window->isVisible());
    QCOMPARE(window->BusyCount(), 2);

    for (size_t i = 0; i < 2; ++i) QCOMPARE(bench.Sim(i).Control("manual-reset"), std::string("ok"));
    for (const char* slot : {"left", "1-1.3"}) {
      QVERIFY(bench.WaitForEnding(slot));
      QCOMPARE(*bench.Ending(slot), SessionEnding::Passed);
      QCOMPARE(bench.Boxes(slot), QStringList{kPassBox});
    }
    QVERIFY(window->isVisible());
  }

  void boxesOfTwoTabletsAreAnsweredInAnyOrder() {
    StationSession bench(m_env, {{"1-1.2", {"--fault", "notprepaid"}}, {"1-1.3", {"--fault", "notprepaid"}}});
    QVERIFY(bench.Open(2));
    bench.LeaveBoxesOpen("left");
    bench.LeaveBoxesOpen("1-1.3");
    StationPanel* left = bench.Panel("1-1.2");
    StationPanel* other = bench.Panel("1-1.3");
    QVERIFY(bench.Window()->Press(*left));
    QVERIFY(WaitUntil([&] { return left->Box().IsOpen(); }));
    QVERIFY(bench.Window()->Press(*other));
    QVERIFY(WaitUntil([&] { return other->Box().IsOpen(); }));
    // The box opened first is answered last: the later one's worker does not wait for it.
    other->Box().Answer(true);
    QVERIFY(WaitUntil([&] { return other->StartEnabled(); }));
    QVERIFY(left->Box().IsOpen() && !left->StartEnabled());
    left->Box().Answer(true);
    QVERIFY(WaitUntil([&] { return left->StartEnabled(); }));
  }

  void recoveryQuestionIsAskedOnThePanelDefaultNo() {
    {
      // A first run: the boot ROM refuses the programmer; the tablet stays in download mode.
      StationSession first(m_env, {{"1-1.2", {"--fault", "nak:0x0F:reason=7"}}});
      QVERIFY(first.Open(1));
      QVERIFY(first.Window()->Press(*first.Panel("1-1.2")));
      QVERIFY(first.WaitForEnding("left"));
      QCOMPARE(*first.Ending("left"), SessionEnding::Failed);
      QCOMPARE(first.Boxes("left"), QStringList{"fail,please reset the modem manually"});
      // The panel names the backup that the recovery will need, kept at the slot's folder.
      StationPanel* failed = first.Panel("1-1.2");
      QVERIFY(failed->Ending().has_value());
      QCOMPARE(failed->Ending()->ending, SessionEnding::Failed);
      QVERIFY(failed->Ending()->backupKept);
      QVERIFY(std::filesystem::exists(failed->Ending()->backupPath));
      QCOMPARE(EndingTip(failed), QString::fromStdString("IMEI: 356938035643809\nNV backup: " +
                                                           failed->Ending()->backupPath));
    }
    // A new run of the program with the tablet still in download mode.
    StationSession second(m_env, {{"1-1.2", {"--mode", "dload"}}});
    QVERIFY(second.Open(1));
    second.LeaveBoxesOpen("left");
    StationPanel* panel = second.Panel("1-1.2");
    QVERIFY(second.Window()->Press(*panel));
    QVERIFY(WaitUntil([&] { return panel->Box().IsOpen(); }));
    QVERIFY2(panel->Box().Text().startsWith("The tablet is in download mode: its last upgrade did not finish."),
             qPrintable(panel->Box().Text()));
    QVERIFY(panel->Box().findChild<QPushButton*>("panelBoxNo")->isDefault());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    panel->Box().Answer(false);
    // Declined: nothing starts, START stays on for another press.
    QVERIFY(WaitUntil([&] { return panel->StartEnabled(); }));
    QVERIFY(!second.Window()->EngineOf(*panel)->IsBusy());
    QVERIFY(!second.Ending("left").has_value());
  }

  // A tablet whose IMEI is wiped and whose ESN tells nothing is proven by the IMEI on its
  // label, typed in its panel's box (Enter is OK) while the other tablet runs on: a wrong
  // one is refused and asked again, the right one, with the blanks a scanner may add,
  // restores its NV items.
  void aTabletWithoutAValidEsnIsConfirmedByItsLabelOnItsPanel() {
    StationSession bench(m_env, {{"1-1.4", {"--fault", "invalidesn"}}, {"1-1.5", {}}});
    QVERIFY(bench.Open(2));
    const auto nvBefore = k4::test::SimNvItemsWithoutFlag(bench.State(0) + "/nv.txt");
    QVERIFY(!nvBefore.empty());
    bench.LeaveBoxesOpen("1-1.4");
    StationPanel* left = bench.Panel("1-1.4");
    StationPanel* other = bench.Panel("1-1.5");
    QVERIFY(bench.Window()->Press(*left));
    const auto label = left->Box().findChild<QLineEdit*>("panelBoxLine");
    const auto asked = [&](const QString& text) {
      return WaitUntil([&] { return left->Box().IsOpen() && left->Box().Text() == text; }, kSessionMs);
    };
    const QString question = kLabelQuestion;
    QVERIFY2(asked(question), qPrintable(left->Box().Text()));
    QVERIFY(label->isVisible() && label->hasFocus());
    QCOMPARE(left->Box().findChild<QPushButton*>("panelBoxNo")->text(), QString("Cancel"));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(bench.Window()->Press(*other));
    QVERIFY(bench.WaitForEnding("1-1.5"));
    QCOMPARE(*bench.Ending("1-1.5"), SessionEnding::Passed);

    QTest::keyClicks(label, "490154203237511");
    QTest::keyClick(label, Qt::Key_Return);
    QVERIFY2(asked("490154203237511 is not the IMEI of this NV backup. " + question),
             qPrintable(left->Box().Text()));
    QVERIFY(label->text().isEmpty());
    QTest::keyClicks(label, " 356938035643809 ");
    QTest::keyClick(label, Qt::Key_Return);
    QVERIFY2(asked(kPassBox), qPrintable(left->Box().Text()));
    QVERIFY(!label->isVisible());
    left->Box().Answer(true);
    QVERIFY(bench.WaitForEnding("1-1.4"));
    QCOMPARE(*bench.Ending("1-1.4"), SessionEnding::Passed);
    QCOMPARE(k4::test::SimNvItemsWithoutFlag(bench.State(0) + "/nv.txt"), nvBefore);
  }

  void screenshotOfFourTabletsInFourStates() {
    const QString screenshot = qEnvironmentVariable("K4_SCREENSHOT");
    if (screenshot.isEmpty()) QSKIP("K4_SCREENSHOT names no file");
    // Passed, failed (the boot ROM refuses the programmer), running (its raw blocks answered
    // late, so that it is seen writing), and Ready.
    StationSession bench(m_env, {{"1-1.2", {}}, {"1-1.3", {"--fault", "nak:0x0F:reason=7"}}, {"1-1.4", {"--fault", "delay:stream:block:ms=4000"}}, {"1-1.5", {}}});
    QVERIFY(bench.Open(4));
    StationWindow* window = bench.Window();
    QVERIFY(window->Press(*bench.Panel("1-1.2")));
    QVERIFY(window->Press(*bench.Panel("1-1.3")));
    QVERIFY(bench.WaitForEnding("left"));
    QVERIFY(bench.WaitForEnding("1-1.3"));
    StationPanel* running = bench.Panel("1-1.4");
    QVERIFY(window->Press(*running));
    // Taken while it writes, with its bar, ratio and MB/s.
    bool saved = false;
    QVERIFY(WaitUntil([&] {
      if (running->findChild<QProgressBar*>("bar")->value() < 40 || LabelText(running, "rate").isEmpty() ||
          !running->StatusText().startsWith("Downloading")) {
        return false;
      }
      saved = window->grab().save(screenshot, "PNG");
      return true;
    }, kSessionMs));
    QVERIFY(saved);
    QCOMPARE(bench.Panel("1-1.2")->PictureId(), IDB_PASS);
    QCOMPARE(bench.Panel("1-1.3")->PictureId(), IDB_FAIL);
    QCOMPARE(bench.Panel("1-1.3")->StatusText(), QString("Failed to download armprg.bin!"));
    QCOMPARE(bench.Panel("1-1.5")->PictureId(), IDB_READY);
  }
};

K4_GUI_TEST_MAIN(StationTest)
#include "test_app_station.moc"
