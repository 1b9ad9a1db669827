// The station window (k4-upgrade --station) on the offscreen platform against real k4-sim
// tablets at their own USB locations (small package, waits scaled): START every Ready
// tablet runs both to PASS, each panel with its own ending; a box left open on one tablet
// holds no other tablet; boxes of two tablets are answered in any order; closing while a
// tablet runs asks, naming how many. With K4_SCREENSHOT set (under Xvfb), the window with
// four tablets in four states is saved there.
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/application.h"
#include "app/panel_box.h"
#include "app/station_panel.h"
#include "app/station_window.h"
#include "base/clock.h"
#include "engine/session.h"
#include "gui_support.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"
#include "support/recording_tones.h"
#include "support/sim_process.h"

using namespace k4;
using namespace k4::app;
using namespace k4::app::test;

namespace {

constexpr double kScale = 0.02;
constexpr int kSessionMs = 300000;  // an upper bound, never a pace
constexpr const char* kPassBox =
    "Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.";
constexpr const char* kNotPrepaid = "This tool is only for prepaid devices.";

QString EditText(StationPanel* panel, const char* name) {
  return panel->findChild<QLineEdit*>(QString::fromLatin1(name))->text();
}
QString LabelText(QWidget* widget, const char* name) {
  return widget->findChild<QLabel*>(QString::fromLatin1(name))->text();
}

// Tablets at USB locations, the station window over them, and an operator who answers
// every panel's box with OK or Yes, except on the panels told to leave theirs open.
class Bench {
 public:
  // One tablet per entry: its location and its simulator's extra arguments.
  Bench(PrivateEnvironment& env, std::vector<std::pair<std::string, std::vector<std::string>>> tablets)
      : m_env(env), m_oldScale(clock::TimeScale()) {
    clock::SetTimeScale(kScale);
    std::filesystem::create_directories(env.StdPath("config/VeltroUpgrade"));
    std::ofstream(env.StdPath("config/VeltroUpgrade/settings")) << "slot=left 1-1.2\n";
    int n = 0;
    for (auto& [location, args] : tablets) {
      const std::string state = env.StdPath("sim" + std::to_string(n));
      std::filesystem::create_directories(state);
      // Each tablet its own IMEI, so that their backups and log entries differ.
      if (n > 0) std::ofstream(state + "/identity.txt") << "imei=49015420323751" << n << "\n";
      args.insert(args.begin(), {"--location", location, "--port", std::to_string(101 + 10 * n)});
      m_sims.push_back(std::make_unique<k4::test::SimProcess>(K4_SIM_BINARY, state, env.StdPath("ports"), args,
                                                               kScale));
      m_states.push_back(state);
      ++n;
    }
  }

  ~Bench() {
    if (m_app && Window() != nullptr) {
      // Workers may be waiting for the UI thread: keep serving it while they end.
      Window()->ShutdownAll();
      for (StationPanel* panel : Window()->Panels()) {
        Engine* engine = Window()->EngineOf(*panel);
        WaitUntil([engine] { return engine->WaitForWorkers(0); }, 30000);
      }
    }
    delete m_answering;
    m_app.reset();
    for (auto& sim : m_sims) sim->Terminate();
    clock::SetTimeScale(m_oldScale);
  }

  bool SimsAttached() {
    for (auto& sim : m_sims) {
      if (!sim->WaitAttached()) return false;
    }
    return true;
  }

  // The window, once it shows `panels` panels whose START is on.
  bool Open(size_t panels) {
    if (!SimsAttached()) return false;
    AppOptions options;
    options.station = true;
    options.drivers.isInstalled = [] { return true; };
    options.makeTones = [tones = m_tones] { return tones; };
    options.onSlotSessionEnd = [this](const std::string& slot, SessionEnding ending) {
      std::lock_guard lock(m_mutex);
      m_endings[slot] = ending;
    };
    m_app = std::make_unique<CVeltroUpdateApp>(std::move(options));
    if (!m_app->InitInstance() || Window() == nullptr) return false;
    m_answering = new QTimer;
    m_answering->setInterval(10);
    QObject::connect(m_answering, &QTimer::timeout, [this] {
      for (StationPanel* panel : Window()->Panels()) {
        if (!panel->Box().IsOpen() || m_leaveOpen.contains(panel->Slot())) continue;
        m_boxes[panel->Slot()] << panel->Box().Text();
        panel->Box().Answer(true);
      }
    });
    m_answering->start();
    return WaitUntil(
        [&] {
          if (Window()->Panels().size() != panels) return false;
          for (StationPanel* panel : Window()->Panels()) {
            if (!panel->StartEnabled()) return false;
          }
          return true;
        },
        60000);
  }

  StationWindow* Window() { return m_app->Station(); }
  StationPanel* Panel(const std::string& location) { return Window()->PanelAt(location); }
  void LeaveBoxesOpen(const std::string& slot) { m_leaveOpen.insert(slot); }
  QStringList Boxes(const std::string& slot) { return m_boxes[slot]; }
  std::optional<SessionEnding> Ending(const std::string& slot) {
    std::lock_guard lock(m_mutex);
    const auto it = m_endings.find(slot);
    return it == m_endings.end() ? std::nullopt : std::optional(it->second);
  }
  bool WaitForEnding(const std::string& slot) {
    return WaitUntil([&] { return Ending(slot).has_value(); }, kSessionMs);
  }
  k4::test::SimProcess& Sim(size_t i) { return *m_sims[i]; }
  const std::string& State(size_t i) const { return m_states[i]; }

 private:
  PrivateEnvironment& m_env;
  double m_oldScale;
  std::shared_ptr<k4::test::RecordingTones> m_tones = std::make_shared<k4::test::RecordingTones>();
  std::vector<std::unique_ptr<k4::test::SimProcess>> m_sims;
  std::vector<std::string> m_states;
  std::unique_ptr<CVeltroUpdateApp> m_app;
  QTimer* m_answering = nullptr;
  std::set<std::string> m_leaveOpen;
  std::map<std::string, QStringList> m_boxes;
  std::mutex m_mutex;
  std::map<std::string, SessionEnding> m_endings;
};

}  // namespace

class StationTest : public QObject {
  Q_OBJECT

 public:
  explicit StationTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;

 private slots:
  void startEveryReadyRunsBothTabletsToPass() {
    Bench bench(m_env, {{"1-1.2", {}}, {"1-1.3", {}}});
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
      QCOMPARE(panel->PictureId(), IDB_READY);
      QVERIFY(EditText(panel, "version").contains("PREPAID"));
    }

    QTest::mouseClick(bench.Window()->findChild<QPushButton*>("startAll"), Qt::LeftButton);
    QVERIFY(!left->StartEnabled() && !other->StartEnabled());
    // Both write at once: each panel's bar and MB/s move while the other's do.
    QVERIFY(WaitUntil(
        [&] {
          return !LabelText(left, "rate").isEmpty() && !LabelText(other, "rate").isEmpty() &&
                 left->PictureId() == IDB_RUNNING && other->PictureId() == IDB_RUNNING;
        },
        kSessionMs));
    QVERIFY(LabelText(left, "rate").endsWith(" MB/s"));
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
    // The watchers find the restarted tablets Ready again; the panels keep their endings.
    QVERIFY(WaitUntil([&] { return left->StartEnabled() && other->StartEnabled(); }, 60000));
    for (StationPanel* panel : {left, other}) {
      QVERIFY2(panel->StatusText().startsWith("Succeed!  It costs "), qPrintable(panel->StatusText()));
      QCOMPARE(panel->PictureId(), IDB_PASS);
      QCOMPARE(LabelText(panel, "ratio"), QString("100/100"));
      QVERIFY(LabelText(panel, "rate").isEmpty());
    }
    QCOMPARE(bench.Window()->BusyCount(), 0);
  }

  void aBoxLeftOpenOnOneTabletHoldsNoOtherAndClosingAsks() {
    // The left tablet is not prepaid: START opens a box on its panel and nowhere else.
    Bench bench(m_env, {{"1-1.2", {"--fault", "notprepaid"}}, {"1-1.3", {}}});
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

  void boxesOfTwoTabletsAreAnsweredInAnyOrder() {
    Bench bench(m_env, {{"1-1.2", {"--fault", "notprepaid"}}, {"1-1.3", {"--fault", "notprepaid"}}});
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

  void screenshotOfFourTabletsInFourStates() {
    const QString screenshot = qEnvironmentVariable("K4_SCREENSHOT");
    if (screenshot.isEmpty()) QSKIP("K4_SCREENSHOT names no file");
    // Passed, failed (the boot ROM refuses the programmer), running, and Ready.
    Bench bench(m_env, {{"1-1.2", {}}, {"1-1.3", {"--fault", "nak:0x0F:reason=7"}}, {"1-1.4", {}}, {"1-1.5", {}}});
    QVERIFY(bench.Open(4));
    StationWindow* window = bench.Window();
    QVERIFY(window->Press(*bench.Panel("1-1.2")));
    QVERIFY(window->Press(*bench.Panel("1-1.3")));
    QVERIFY(bench.WaitForEnding("left"));
    QVERIFY(bench.WaitForEnding("1-1.3"));
    StationPanel* running = bench.Panel("1-1.4");
    QVERIFY(window->Press(*running));
    QVERIFY(WaitUntil(
        [&] { return running->findChild<QProgressBar*>("bar")->value() >= 40 && !LabelText(running, "rate").isEmpty(); },
        kSessionMs));
    // The tablet holds still for the picture; it goes on afterwards.
    ::kill(bench.Sim(2).Pid(), SIGSTOP);
    QTest::qWait(50);
    const bool saved = window->grab().save(screenshot, "PNG");
    ::kill(bench.Sim(2).Pid(), SIGCONT);
    QVERIFY(saved);
    QCOMPARE(bench.Panel("1-1.2")->PictureId(), IDB_PASS);
    QCOMPARE(bench.Panel("1-1.3")->PictureId(), IDB_FAIL);
    QCOMPARE(bench.Panel("1-1.3")->StatusText(), QString("Failed to download armprg.bin!"));
    QCOMPARE(bench.Panel("1-1.5")->PictureId(), IDB_READY);
  }
};

K4_GUI_TEST_MAIN(StationTest)
#include "test_app_station.moc"
