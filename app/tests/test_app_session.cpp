// The full upgrade session in the real window against the simulated tablet (small image
// package, waits scaled): a pass, then a failure that leaves the tablet in download mode,
// then in a new run a stop during the image writes.
// With K4_SCREENSHOT set, the window is saved there in the middle of the first session.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "app/pictures.h"
#include "support/sim_process.h"
#include "window_session.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {

// Is the state picture `id` the one on the form?
bool Shows(CVeltroUpdateView& view, int id) {
  const auto* label = qobject_cast<QLabel*>(view.Control(IDC_PICTURE));
  const auto expected = LoadStatePicture(id, view.palette());
  return expected && label->pixmap().toImage() == expected->toImage();
}

}  // namespace

class SessionTest : public QObject {
  Q_OBJECT

 public:
  explicit SessionTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;
  std::unique_ptr<WindowSession> m_session;

 private slots:
  void initTestCase() {
    m_session = std::make_unique<WindowSession>(m_env, 0.02);
    QVERIFY(m_session->Open());
    QCOMPARE(m_session->ControlText(IDC_STATUS), QString("Ready! Please click START button to start."));
    QVERIFY(Shows(m_session->View(), IDB_READY));
  }

  void startRunsTheSessionToPass() {
    CVeltroUpdateView& view = m_session->View();
    auto* bar = qobject_cast<QProgressBar*>(view.Control(IDC_PROGRESS));
    const QString screenshot = qEnvironmentVariable("K4_SCREENSHOT");
    bool saved = false;
    bool sawRunning = false;
    int highest = 0;
    // The ending as the operator sees it while the success box is open; once it is
    // closed the watcher runs again and finds the restarting tablet gone.
    QString statusAtBox;
    bool passAtBox = false;
    int barAtBox = -1;
    QString ratioAtBox;
    m_session->OnBox([&](const QString& text) {
      if (!text.startsWith("Your device has been successfully upgraded")) return;
      statusAtBox = m_session->ControlText(IDC_STATUS);
      passAtBox = Shows(view, IDB_PASS);
      barAtBox = bar->value();
      ratioAtBox = m_session->ControlText(IDC_RATIO);
    });
    QElapsedTimer timer;
    timer.start();
    const auto ending = m_session->RunSession([&] {
      sawRunning = sawRunning || Shows(view, IDB_RUNNING);
      QVERIFY(bar->value() >= highest || bar->value() == 0);  // never back, but to 0 at the end
      highest = std::max(highest, bar->value());
      if (!screenshot.isEmpty() && !saved && bar->value() >= 60 &&
          m_session->ControlText(IDC_STATUS).startsWith("Downloading")) {
        saved = m_session->App().Frame()->grab().save(screenshot, "PNG");
      }
    });
    qInfo("the session took %lld ms", static_cast<long long>(timer.elapsed()));
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Passed);
    QVERIFY(sawRunning);
    QVERIFY(screenshot.isEmpty() || saved);

    m_session->OnBox({});
    QVERIFY2(QRegularExpression(R"(^Succeed!  It costs \d+ minutes and \d+ seconds\.$)")
                 .match(statusAtBox)
                 .hasMatch(),
             qPrintable(statusAtBox));
    QVERIFY(passAtBox);
    QCOMPARE(barAtBox, 0);
    QCOMPARE(ratioAtBox, QString("100/100"));
    QCOMPARE(m_session->Boxes(),
             QStringList{"Your device has been successfully upgraded to Android 2.2. \nIt is restarting now."});
    QVERIFY(!m_session->App().GetEngine()->IsBusy());
  }

  void failureInDownloadModeShowsFailAndTheResetBox() {
    // The watcher finds the tablet again after its reset and offers START.
    QWidget* start = m_session->View().Control(IDC_START);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(WaitUntil([&] { return start->isEnabled(); }, 60000));
    qInfo("ready again after %lld ms", static_cast<long long>(timer.elapsed()));
    QVERIFY(m_session->Sim().Control("fault nak:0x0F:reason=7").starts_with("ok"));

    timer.restart();
    const auto ending = m_session->RunSession();
    qInfo("the failing session took %lld ms", static_cast<long long>(timer.elapsed()));
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Failed);
    QCOMPARE(m_session->ControlText(IDC_STATUS), QString("Failed to download armprg.bin!"));
    QVERIFY(Shows(m_session->View(), IDB_FAIL));
    QVERIFY(m_session->Boxes().contains("fail,please reset the modem manually"));
    // One pause level stays: START stays off until the program is closed.
    QTest::qWait(300);
    QVERIFY(!start->isEnabled());
    QVERIFY(!m_session->App().GetEngine()->IsBusy());
  }

  void stopDuringTheWritesLeavesTheFormRunningAndStartOff() {
    // A new run of the program; the tablet's programmer acknowledges every raw block of
    // oemsbl.mbn at a wrong address, so that write fails: the session stops silently.
    m_session.reset();
    m_session = std::make_unique<WindowSession>(m_env, 0.02,
                                                std::vector<std::string>{"--fault", "wrongaddr:block:delta=4"});
    QVERIFY(m_session->Open());
    CVeltroUpdateView& view = m_session->View();
    QWidget* start = view.Control(IDC_START);
    auto* bar = qobject_cast<QProgressBar*>(view.Control(IDC_PROGRESS));
    const auto ending = m_session->RunSession();
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::StoppedWriting);
    // The step's text, RUNNING, the bar where the step set it, and no box of the stop: the
    // one box is the backup pass's note on the kept backup of the failed session before.
    QCOMPARE(m_session->ControlText(IDC_STATUS), QString("Downloading oemsblhd.mbn and oemsbl.mbn..."));
    QVERIFY(Shows(view, IDB_RUNNING));
    QCOMPARE(bar->value(), 14);
    QCOMPARE(m_session->ControlText(IDC_RATIO), QString("14/100"));
    QCOMPARE(m_session->Boxes().size(), 1);
    QVERIFY2(m_session->Boxes().front().startsWith("An NV backup of an earlier session that did not finish"),
             qPrintable(m_session->Boxes().front()));
    // Busy with both pause levels: the watcher has been parked since the session's first
    // request, so once the window's queue is served nothing can offer START again.
    Engine& engine = *m_session->App().GetEngine();
    QVERIFY(engine.IsBusy());
    QCOMPARE(engine.Report().PauseLevel(), 2);
    QCoreApplication::processEvents();
    QVERIFY(!start->isEnabled());
  }

  void cleanupTestCase() { m_session.reset(); }
};

K4_GUI_TEST_MAIN(SessionTest)
#include "test_app_session.moc"
