/*
 * Open() builds in order the simulator, the app whose sessions use the recording tones, and a
 * timer that answers modal boxes. RunSession() then clicks START and polls m_ended and m_presses,
 * which the app's callbacks set, while the window stays served. Open() must have succeeded before
 * RunSession(), since the app is dereferenced without a check.
 */
#include "window_session.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/form_layout.h"
#include "app/form_view.h"
#include "app/main_frame.h"
#include "base/clock.h"
#include "engine/recovery.h"
#include "engine/session.h"
#include "support/recording_tones.h"
#include "support/sim_process.h"

namespace k4::app::test {

WindowSession::WindowSession(PrivateEnvironment& env, double timeScale, std::vector<std::string> simArgs)
    : m_env(env), m_scale(timeScale), m_oldScale(clock::TimeScale()), m_simArgs(std::move(simArgs)),
      m_tones(std::make_unique<k4::test::RecordingTones>()) {
  // The scale is process-wide: the initializer list has already saved the old value, which the
  // destructor puts back.
  clock::SetTimeScale(timeScale);
}

// Also serves an Open() that failed midway, so the app, its engine and the simulator are each
// checked first.
WindowSession::~WindowSession() {
  if (m_app && m_app->GetEngine()) {
    // Workers may be waiting for the UI thread: keep serving it while they end.
    Engine* engine = m_app->GetEngine();
    engine->Shutdown();
    WaitUntil([engine] { return engine->WaitForWorkers(0); }, 30000);
  }
  // The timer has no parent and its lambda uses this object. It lives through the wait above so
  // that a box opened by an ending worker still gets its answer.
  delete m_answering;
  m_app.reset();
  if (m_sim) m_sim->Terminate();
  clock::SetTimeScale(m_oldScale);
}

CVeltroUpdateView& WindowSession::View() { return *m_app->View(); }

QString WindowSession::ControlText(int id) {
  QWidget* w = View().Control(id);
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  return {};
}

bool WindowSession::Open(int timeoutMs) {
  m_sim = std::make_unique<k4::test::SimProcess>(K4_SIM_BINARY, m_env.StdPath("sim"), m_env.StdPath("ports"),
                                                 m_simArgs, m_scale);
  if (!m_sim->WaitAttached()) return false;

  AppOptions options;
  // The callbacks keep this raw pointer; the tones outlive the app because the destructor resets
  // the app before members are destroyed.
  k4::test::RecordingTones* tones = m_tones.get();
  options.session = [tones](Reporter& reporter) {
    SessionOptions session;
    session.tones = tones;
    return UpgradeSessionThread(reporter, session);
  };
  options.recovery = [tones](Reporter& reporter, const RecoveryPlan& plan) {
    SessionOptions session;
    session.tones = tones;
    return RecoverySessionThread(reporter, session, plan);
  };
  options.drivers.isInstalled = [] { return true; };
  // Stored as an int so that -1 can mean "not ended yet".
  options.onSessionEnd = [this](SessionEnding ending) { m_ended = static_cast<int>(ending); };
  options.onPressed = [this](StartResult result) {
    m_lastPress = result;
    ++m_presses;
  };
  m_app = std::make_unique<CVeltroUpdateApp>(std::move(options));
  if (!m_app->InitInstance()) return false;

  // Every box is answered as an operator would: OK, and a question as the test chose.
  m_answering = new QTimer;
  m_answering->setInterval(10);
  QObject::connect(m_answering, &QTimer::timeout, [this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box that is not visible is skipped, so it is neither recorded nor clicked.
    if (box == nullptr || !box->isVisible()) return;
    m_boxes << box->text();
    if (m_onBox) m_onBox(box->text());
    QAbstractButton* button = box->button(QMessageBox::Ok);
    // A box without an OK button counts as a question: Yes/No gets m_questionAnswer, Yes by
    // default.
    if (button == nullptr) button = box->button(m_questionAnswer);
    button->click();
  });
  m_answering->start();

  QWidget* start = View().Control(IDC_START);
  return WaitUntil([&] { return start->isEnabled(); }, timeoutMs);
}

std::optional<SessionEnding> WindowSession::RunSession(const std::function<void()>& onPass, int timeoutMs) {
  // Must precede the click, or the previous run's ending would satisfy the wait below.
  m_ended = -1;
  // The count runs across calls: after 2 earlier presses, the wait needs a third.
  const int presses = m_presses.load();
  clickBegin = std::chrono::steady_clock::now();
  QTest::mouseClick(View().Control(IDC_START), Qt::LeftButton);
  clickEnd = std::chrono::steady_clock::now();
  // A short session may end before its press's worker has told of it; the next click
  // comes after both.
  const bool ended = WaitUntil(
      [&] {
        if (onPass) onPass();
        return m_ended.load() >= 0 && m_presses.load() > presses;
      },
      timeoutMs);
  if (!ended) return std::nullopt;
  // Let the last updates and boxes of the ending reach the window.
  QTest::qWait(100);
  return static_cast<SessionEnding>(m_ended.load());
}

}  // namespace k4::app::test
