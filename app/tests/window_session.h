// The whole program in one process for tests and the UI-delay benchmark: the simulated
// tablet as a child, the real window over the real engine and the full upgrade session,
// every message box answered (OK, or Yes to a question unless told otherwise) and recorded.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "gui_support.h"

class QTimer;

namespace k4::test {
class SimProcess;
class RecordingTones;
}  // namespace k4::test

namespace k4::app::test {

class WindowSession {
 public:
  // Scales the tool's and the simulator's long waits by `timeScale`.
  WindowSession(PrivateEnvironment& env, double timeScale, std::vector<std::string> simArgs = {});
  ~WindowSession();

  // Starts the tablet and the window; true once START is enabled for a ready tablet.
  bool Open(int timeoutMs = 60000);
  // Clicks START and serves the window until its press has been handled and the session
  // has ended; calls `onPass` on every pass of the loop. The ending, or nothing on a
  // time-out.
  std::optional<SessionEnding> RunSession(const std::function<void()>& onPass = {},
                                          int timeoutMs = 300000);

  CVeltroUpdateApp& App() { return *m_app; }
  CVeltroUpdateView& View();
  k4::test::SimProcess& Sim() { return *m_sim; }
  QString ControlText(int id);
  // Texts of the message boxes answered so far.
  QStringList Boxes() const { return m_boxes; }
  // Called with each box's text while the box is still open, before it is answered: the
  // form then still shows what the worker showed before the box (after it the resumed
  // watcher may change it).
  void OnBox(std::function<void(const QString& text)> hook) { m_onBox = std::move(hook); }
  // How many presses of START the engine has handled, and what the last one did.
  int Presses() const { return m_presses.load(); }
  StartResult LastPress() const { return m_lastPress.load(); }
  // How a question is answered from now on (Yes unless told otherwise).
  void AnswerQuestions(QMessageBox::StandardButton button) { m_questionAnswer = button; }
  // When the START click was handled (steady clock).
  std::chrono::steady_clock::time_point clickBegin, clickEnd;

 private:
  PrivateEnvironment& m_env;
  double m_scale;
  double m_oldScale;
  std::vector<std::string> m_simArgs;
  std::unique_ptr<k4::test::RecordingTones> m_tones;
  std::unique_ptr<k4::test::SimProcess> m_sim;
  std::unique_ptr<CVeltroUpdateApp> m_app;
  QTimer* m_answering = nullptr;
  QStringList m_boxes;
  std::function<void(const QString&)> m_onBox;
  QMessageBox::StandardButton m_questionAnswer = QMessageBox::Yes;
  std::atomic<int> m_ended{-1};
  std::atomic<int> m_presses{0};
  std::atomic<StartResult> m_lastPress{StartResult::NotStarted};
};

}  // namespace k4::app::test
