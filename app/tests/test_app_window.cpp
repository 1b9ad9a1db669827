// The real window over the real engine: the watcher against the simulated tablet, START,
// the close question while a session runs, a second copy refused, the uninstall signal.
// The session procedure here is scripted; the full session has its own test.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>

#include "app/application.h"
#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "base/clock.h"
#include "base/file_names.h"
#include "package/paths.h"
#include "gui_support.h"
#include "support/cli_process.h"
#include "support/sim_process.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {

QString TextOf(CVeltroUpdateView& view, int id) {
  QWidget* w = view.Control(id);
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  return {};
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 public:
  explicit WindowTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;
  clock::ScopedTimeScale m_scale{0.05};
  std::unique_ptr<CVeltroUpdateApp> m_app;
  std::unique_ptr<k4::test::SimProcess> m_sim;
  // The scripted session: waits until released, then passes.
  std::atomic<bool> m_release{false};
  std::atomic<int> m_sessions{0};
  std::atomic<int> m_uninstalls{0};
  // The presses of START handled so far, the last one's result, and whether any was
  // handled on the UI thread.
  std::atomic<int> m_presses{0};
  std::atomic<StartResult> m_lastPress{StartResult::NotStarted};
  std::atomic<bool> m_pressOnUiThread{false};
  QThread* m_uninstallThread = nullptr;

  CVeltroUpdateView& View() { return *m_app->View(); }
  QWidget* Start() { return View().Control(IDC_START); }

 private slots:
  void initTestCase() {
    AppOptions options;
    options.session = [this](Reporter& reporter) {
      ++m_sessions;
      reporter.HoldForSession();
      if (!reporter.WaitForWatcherStop()) return SessionEnding::Stopped;
      reporter.SetStatusText("scripted session");
      while (!m_release.load()) clock::SleepExact(5);
      reporter.FinishSession("scripted end", FinishPassed);
      reporter.EndStartHold();
      return SessionEnding::Passed;
    };
    options.drivers.isInstalled = [] { return true; };
    options.onPressed = [this](StartResult result) {
      if (QThread::currentThread() == qApp->thread()) m_pressOnUiThread = true;
      m_lastPress = result;
      ++m_presses;
    };
    options.uninstall = [this](Engine&) {
      ++m_uninstalls;
      m_uninstallThread = QThread::currentThread();
    };
    m_app = std::make_unique<CVeltroUpdateApp>(std::move(options));
    QVERIFY(m_app->InitInstance());
    QVERIFY(QTest::qWaitForWindowExposed(m_app->Frame()));
  }

  void watcherSearchesThenShowsTheReadyTablet() {
    QVERIFY(WaitUntil([&] { return TextOf(View(), IDC_STATUS) == "Searching port......"; }));
    QVERIFY(!Start()->isEnabled());
    QCOMPARE(TextOf(View(), IDC_PORT), QString("NULL"));

    m_sim = std::make_unique<k4::test::SimProcess>(K4_SIM_BINARY, m_env.StdPath("sim"),
                                               m_env.StdPath("ports"), std::vector<std::string>{}, 0.05);
    const auto attached = m_sim->WaitAttached();
    QVERIFY(attached.has_value());
    QVERIFY(WaitUntil([&] { return Start()->isEnabled(); }, 30000));
    QCOMPARE(TextOf(View(), IDC_STATUS), QString("Ready! Please click START button to start."));
    QCOMPARE(TextOf(View(), IDC_PORT), QString("COM%1").arg(attached->number));
    QCOMPARE(View().Control(IDC_PORT)->toolTip(), QString::fromStdString(attached->path));
    // The watcher fills the version box at the end of its pass.
    QVERIFY(WaitUntil([&] { return TextOf(View(), IDC_VERSION).toUpper().contains("PREPAID"); }));
  }

  void startRunsTheSessionAndClosingAsksWhileBusy() {
    QTest::mouseClick(Start(), Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return TextOf(View(), IDC_STATUS) == "scripted session"; }));
    // START's rules and waits ran on the engine's press worker, never on the UI thread.
    QVERIFY(WaitUntil([&] { return m_presses.load() == 1; }));
    QCOMPARE(m_lastPress.load(), StartResult::Started);
    QVERIFY(!m_pressOnUiThread.load());
    QCOMPARE(m_sessions.load(), 1);
    QVERIFY(!Start()->isEnabled());
    // A second press while busy starts nothing. Qt ignores clicks on a disabled button, so
    // the press comes as if an enable had slipped through: the handler must refuse it.
    QCOMPARE(m_app->GetEngine()->Report().PauseLevel(), 2);
    Start()->setEnabled(true);
    QTest::mouseClick(Start(), Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return m_presses.load() == 2; }));
    QCOMPARE(m_lastPress.load(), StartResult::NotStarted);
    QVERIFY(!m_pressOnUiThread.load());
    // START's state was queued before the result was told: drawn once the queue is served.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!Start()->isEnabled());
    QCOMPARE(m_app->GetEngine()->Report().PauseLevel(), 2);  // no second pause for a second session

    SeenBox seen;
    AnswerNextBox(QMessageBox::No, [&](const SeenBox& box) { seen = box; });
    QVERIFY(!m_app->Frame()->close());
    QCOMPARE(seen.text, QString("Still running.Are you sure to exit?"));
    QVERIFY(m_app->Frame()->isVisible());

    m_release = true;
    QVERIFY(WaitUntil([&] { return TextOf(View(), IDC_STATUS) == "scripted end"; }));
    // The scripted session resumes the watcher just after it finishes: wait for both.
    QVERIFY(WaitUntil([&] {
      return !m_app->GetEngine()->IsBusy() && m_app->GetEngine()->Report().PauseLevel() == 0;
    }));
    QCOMPARE(m_sessions.load(), 1);
  }

  void secondCopyIsRefusedAndTheFirstStays() {
    SeenBox seen;
    AnswerNextBox(QMessageBox::Ok, [&](const SeenBox& box) { seen = box; });
    CVeltroUpdateApp second;
    QVERIFY(!second.InitInstance());
    QCOMPARE(seen.text, QString("The program has been running. Cannot open it again!"));
    QCOMPARE(seen.caption, QString("Norla_K4 Upgrade Tool"));
    QCOMPARE(seen.icon, QMessageBox::Information);
    QCOMPARE(seen.parent, nullptr);
    QCOMPARE(second.Frame(), nullptr);
    QVERIFY(m_app->Frame()->isVisible());
  }

  // One lock across both programs: the console program is refused while the window runs.
  void consoleProgramIsRefusedWhileTheWindowRuns() {
    k4::test::CliProcess cli(k4::test::CliBinary(false), {"--no", "--wait", "1"}, {});
    QCOMPARE(cli.Wait(60000), 8);
    QVERIFY2(QString::fromStdString(cli.Err())
                 .contains("The program has been running. Cannot open it again!"),
             cli.Err().c_str());
    QVERIFY(m_app->Frame()->isVisible());
  }

  void sigusr1ReachesTheUninstallRequestOnTheUiThread() {
    ::raise(SIGUSR1);
    QVERIFY(WaitUntil([&] { return m_uninstalls.load() == 1; }));
    QCOMPARE(m_uninstallThread, qApp->thread());
  }

  // Closing deletes the released files (the lock holder's) and keeps the NV backup.
  void closingWhenIdleAsksNothing() {
    const std::string folder = k4::GetWorkFolder();
    QVERIFY(!folder.empty());
    const std::string released = k4::JoinPath(folder, "system.img");
    const std::string backup = k4::JoinPath(folder, "NvBackUp.nvm");
    std::ofstream(released) << "bytes";
    std::ofstream(backup) << "bytes";
    QTimer* answer = AnswerNextBox(QMessageBox::No);
    QVERIFY(m_app->Frame()->close());
    delete answer;
    QVERIFY(!k4::PathExists(released));
    QVERIFY(k4::PathExists(backup));
    QVERIFY(m_app->GetEngine()->Report().IsShuttingDown());
    // Workers may be waiting for the UI thread: keep serving it while they end.
    QVERIFY(WaitUntil([&] { return m_app->GetEngine()->WaitForWorkers(0); }, 30000));
    // The program ends with the event loop's exit code, whatever it is.
    QCOMPARE(m_app->ExitInstance(3), 3);
  }

  void cleanupTestCase() {
    if (m_app && m_app->GetEngine()) {
      m_app->GetEngine()->Shutdown();
      WaitUntil([&] { return m_app->GetEngine()->WaitForWorkers(0); }, 30000);
    }
    m_app.reset();
    if (m_sim) m_sim->Terminate();
  }
};

K4_GUI_TEST_MAIN(WindowTest)
#include "test_app_window.moc"
