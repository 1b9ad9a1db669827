// The window and the signals an operator's terminal sends, against the simulated tablet:
// during a session SIGTERM asks the closing question (No: the session goes on to PASS),
// a closed terminal (SIGHUP) and Ctrl+Z (SIGTSTP) change nothing; when idle SIGTERM
// closes the window as its close button does, without a question.
#include <QApplication>
#include <QTest>
#include <csignal>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "window_session.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

class SignalsTest : public QObject {
  Q_OBJECT

 public:
  explicit SignalsTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;

 private slots:
  void aSessionEndsOnlyWhenTheOperatorSaysSo() {
    WindowSession session(m_env, 0.02);
    QVERIFY(session.Open());
    session.AnswerQuestions(QMessageBox::No);
    bool sent = false;
    bool busyAtQuestion = false;
    session.OnBox([&](const QString& text) {
      if (text == "Still running.Are you sure to exit?") busyAtQuestion = session.App().GetEngine()->IsBusy();
    });
    const auto ending = session.RunSession([&] {
      if (sent || !session.ControlText(IDC_STATUS).startsWith("Downloading")) return;
      sent = true;
      ::raise(SIGHUP);
      ::raise(SIGTSTP);
      ::raise(SIGTERM);
    });
    QVERIFY(sent);
    QVERIFY(ending.has_value());
    QCOMPARE(*ending, SessionEnding::Passed);
    QCOMPARE(session.Boxes().count("Still running.Are you sure to exit?"), 1);
    QVERIFY(busyAtQuestion);
    QVERIFY(session.App().Frame()->isVisible());

    // Idle: SIGTERM closes the window at once.
    const int boxes = static_cast<int>(session.Boxes().size());
    ::raise(SIGTERM);
    QVERIFY(WaitUntil([&] { return !session.App().Frame()->isVisible(); }, 30000));
    QCOMPARE(static_cast<int>(session.Boxes().size()), boxes);
  }
};

K4_GUI_TEST_MAIN(SignalsTest)
#include "test_app_signals.moc"
