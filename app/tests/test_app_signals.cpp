// The window and the signals an operator's terminal sends, against the simulated tablet:
// during a session SIGTERM asks the closing question (No: the session goes on to PASS),
// a closed terminal (SIGHUP) and Ctrl+Z (SIGTSTP) change nothing; when idle SIGTERM
// closes the window as its close button does, without a question.
#include <QApplication>
#include <QTest>
#include <poll.h>

#include <csignal>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "base/signal_pipe.h"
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
    // SIGHUP and SIGTSTP first, SIGTERM only once the window has taken them (the signal
    // pipe is empty again, no box open): a box of their own would not hide in SIGTERM's
    // question.
    bool hangupSent = false;
    qsizetype boxesBeforeTerm = -1;
    const auto ending = session.RunSession([&] {
      if (sent) return;
      if (!hangupSent) {
        if (!session.ControlText(IDC_STATUS).startsWith("Downloading")) return;
        hangupSent = true;
        ::raise(SIGHUP);
        ::raise(SIGTSTP);
        return;
      }
      // Checks run inside a box's own loop too: wait for any box to have been answered.
      pollfd pipe{signal_pipe::ReadFd(), POLLIN, 0};
      if (::poll(&pipe, 1, 0) != 0 || QApplication::activeModalWidget() != nullptr) return;
      boxesBeforeTerm = session.Boxes().size();
      sent = true;
      ::raise(SIGTERM);
    });
    QVERIFY(sent);
    QCOMPARE(boxesBeforeTerm, 0);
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
