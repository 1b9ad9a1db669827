#include "app/station_window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <mutex>

#include "app/panel_box.h"
#include "app/pictures.h"
#include "app/rate_meter.h"
#include "app/station_panel.h"
#include "app/tablet_bridge.h"
#include "app/texts.h"
#include "context/string_table.h"
#include "engine/recovery.h"
#include "ports/port_events.h"

namespace k4::app {

namespace {

// The manual-reset call's tones, with the slot named on its panel while they play.
class CallTones final : public Tones {
 public:
  CallTones(UiBridge& bridge, std::shared_ptr<Tones> inner) : m_bridge(bridge), m_inner(std::move(inner)) {}
  void Beep(uint32_t hz, uint32_t ms) override {
    // Queued, not waited for: the tones keep their rhythm whatever the UI thread does.
    m_bridge.Call();
    m_inner->Beep(hz, ms);
  }

 private:
  UiBridge& m_bridge;
  std::shared_ptr<Tones> m_inner;
};

constexpr int kRateRefreshMs = 250;
// Room for the scroll area's own edges, so that panels that fit show no scroll bar.
constexpr QSize kSlack(12, 12);
// Columns of the grid: up to eight panels fit a 1366x768 screen in four columns of two.
int ColumnsFor(size_t panels) { return panels <= 1 ? 1 : panels <= 4 ? 2 : panels <= 6 ? 3 : 4; }

}  // namespace

// The window's own notices (the driver question): asked in the window's box, nothing drawn.
class StationWindow::Notices {
 public:
  explicit Notices(PanelBox& box) : m_bridge(box, nullptr), m_reporter(m_doc, m_bridge) {}
  Reporter& Report() { return m_reporter; }
  void Detach() { m_bridge.Detach(); }

 private:
  UiBridge m_bridge;
  CVeltroUpdateDoc m_doc;
  Reporter m_reporter;
};

struct StationWindow::Slot {
  std::string name;
  std::string location;
  StationPanel* panel = nullptr;
  UiBridge* bridge = nullptr;    // the engine's way to the panel; it goes with the panel
  RateMeter rate;
  std::unique_ptr<Tones> tones;  // the panel's call over the slot's tone generator
  Engine* engine = nullptr;
};

StationWindow::StationWindow(StationWindowOptions options)
    : QWidget(nullptr), m_options(std::move(options)), m_station(std::make_unique<Station>(m_options.station)) {
  setObjectName(QStringLiteral("stationWindow"));
  setWindowTitle(Text(IDS_APP_TITLE) + QStringLiteral(" - Station"));
  setWindowIcon(AppIcon());
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  m_startAll = new QPushButton(QStringLiteral("START every Ready tablet"), this);
  m_startAll->setObjectName(QStringLiteral("startAll"));
  QFont bold = m_startAll->font();
  bold.setBold(true);
  m_startAll->setFont(bold);
  m_startAll->setMinimumHeight(32);
  connect(m_startAll, &QPushButton::clicked, this, [this] { StartEveryReady(); });
  bar->addWidget(m_startAll);
  m_empty = new QLabel(QStringLiteral("Plug the tablets into the station's USB sockets: each gets a panel here."),
                       this);
  m_empty->setObjectName(QStringLiteral("emptyNote"));
  bar->addWidget(m_empty, 1);
  layout->addLayout(bar);
  m_box = new PanelBox(this);
  m_box->setObjectName(QStringLiteral("windowBox"));
  layout->addWidget(m_box);
  m_scroll = new QScrollArea(this);
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_grid = new QWidget;
  m_gridLayout = new QGridLayout(m_grid);
  m_gridLayout->setContentsMargins(0, 0, 0, 0);
  m_gridLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_scroll->setWidget(m_grid);
  layout->addWidget(m_scroll, 1);
  m_notices = std::make_unique<Notices>(*m_box);

  m_rateTimer = new QTimer(this);
  m_rateTimer->setInterval(kRateRefreshMs);
  connect(m_rateTimer, &QTimer::timeout, this, [this] {
    for (const auto& slot : m_slots) {
      if (auto figure = slot->rate.Figure()) slot->panel->ShowRate(Qs(*figure));
    }
  });
  m_rateTimer->start();
  Arrange();
}

StationWindow::~StationWindow() {
  ShutdownAll();
  if (m_scanThread.joinable()) m_scanThread.join();
}

void StationWindow::Begin() {
  if (m_scanThread.joinable()) return;
  m_scan->window = this;
  m_scanThread = std::thread([this, scan = m_scan] {
    // Asked once for the station, before any watcher (its answer waits in the window's box).
    m_station->AskForDrivers(m_notices->Report());
    ScanLoop();
  });
}

void StationWindow::ScanLoop() {
  std::shared_ptr<ScanState> scan = m_scan;
  const PortEvents::Subscription hotplug = PortEvents::Instance().Subscribe([scan] {
    {
      std::lock_guard lock(scan->mutex);
      scan->portsChanged = true;
    }
    scan->wake.notify_all();
  });
  for (;;) {
    {
      std::lock_guard lock(scan->mutex);
      if (scan->stop) return;
    }
    const std::vector<std::string> locations = m_station->NewLocations();
    std::unique_lock lock(scan->mutex);
    if (scan->stop) return;
    if (!locations.empty()) {
      // Posted, never waited for; under the lock, so the window cannot go meanwhile.
      QMetaObject::invokeMethod(
          scan->window, [window = scan->window, locations] { window->TakeLocations(locations); },
          Qt::QueuedConnection);
    }
    scan->wake.wait_for(lock, std::chrono::milliseconds(Station::kScanPassMs),
                        [&] { return scan->stop || scan->portsChanged; });
    scan->portsChanged = false;
  }
}

void StationWindow::TakeLocations(const std::vector<std::string>& locations) {
  if (m_closed) return;
  for (const std::string& location : locations) {
    if (!m_station->HasSlot(location)) AddSlot(location);
  }
}

void StationWindow::AddSlot(const std::string& location) {
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->name = m_station->SlotNameAt(location);
  s->location = location;
  s->panel = new StationPanel(s->name, location, m_grid);
  s->bridge = new UiBridge(s->panel->Box(), s->panel, s->panel);
  std::shared_ptr<Tones> tones = m_options.makeTones ? m_options.makeTones() : MakeSystemTones();
  s->tones = std::make_unique<CallTones>(*s->bridge, std::move(tones));

  SlotSetup setup;
  setup.view = s->bridge;
  setup.tones = s->tones.get();
  setup.observer = &s->rate;
  setup.beforeWatching = [](Engine& engine) {
    engine.Report().ShowPortName();
    engine.Report().ShowSwVersion();
  };
  // The ending stays on the panel, drawn from the run's outcome before anyone hears of
  // it; then the station gives back the press's pause level (and the one a failure
  // leaves), and the watcher tells again whether a tablet is Ready there.
  setup.imeiKnown = [s](const std::string& imei) { s->bridge->Imei(imei); };
  setup.ended = [s](SessionEnding) {
    s->rate.Stop();
    s->bridge->Ended(s->engine->LastOutcome());
  };
  if (m_options.onSessionEnd) {
    setup.watching = [s, onEnd = m_options.onSessionEnd](SessionEnding ending) { onEnd(s->name, ending); };
  }
  StationPanel* panel = s->panel;
  panel->SetOnStart([this, panel] { Press(*panel); });
  m_slots.push_back(std::move(slot));
  Arrange();
  s->engine = m_station->AddSlot(location, std::move(setup));
}

void StationWindow::Arrange() {
  m_empty->setVisible(m_slots.empty());
  const int columns = ColumnsFor(m_slots.size());
  for (size_t i = 0; i < m_slots.size(); ++i) {
    m_gridLayout->addWidget(m_slots[i]->panel, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    m_slots[i]->panel->show();
  }
  // As large as the panels need, within the screen (beyond that the grid scrolls).
  m_gridLayout->activate();
  layout()->activate();
  QSize want = sizeHint().expandedTo(m_gridLayout->sizeHint() + QSize(0, m_startAll->sizeHint().height()));
  const QMargins margins = layout()->contentsMargins();
  want = want.expandedTo(m_gridLayout->sizeHint() +
                         QSize(margins.left() + margins.right(), margins.top() + margins.bottom() +
                                                                     m_startAll->sizeHint().height() +
                                                                     2 * layout()->spacing()) +
                         kSlack);
  if (const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen()) {
    want = want.boundedTo(screen->availableGeometry().size() - QSize(16, 48));
  }
  if (want.width() > width() || want.height() > height()) resize(want.expandedTo(size()));
}

std::vector<StationPanel*> StationWindow::Panels() const {
  std::vector<StationPanel*> panels;
  for (const auto& slot : m_slots) panels.push_back(slot->panel);
  return panels;
}

StationPanel* StationWindow::PanelAt(const std::string& location) const {
  for (const auto& slot : m_slots) {
    if (slot->location == location) return slot->panel;
  }
  return nullptr;
}

Engine* StationWindow::EngineOf(const StationPanel& panel) const {
  for (const auto& slot : m_slots) {
    if (slot->panel == &panel) return slot->engine;
  }
  return nullptr;
}

bool StationWindow::Press(StationPanel& panel) {
  Slot* slot = nullptr;
  for (const auto& s : m_slots) {
    if (s->panel == &panel) slot = s.get();
  }
  if (m_closed || slot == nullptr || m_station->StateAt(slot->location).run != RunState::Ready) return false;
  panel.BeginPress();
  Engine* engine = slot->engine;
  return m_station->Press(slot->location, [engine](StartResult result) {
    // Refused for the version, or the recovery declined: START stays on, as on the form.
    if (result == StartResult::NotPrepaid || result == StartResult::NotRecovered) {
      engine->Report().View().EnableStart(true);
    }
  });
}

int StationWindow::StartEveryReady() {
  int pressed = 0;
  for (const auto& slot : m_slots) {
    if (Press(*slot->panel)) ++pressed;
  }
  return pressed;
}

int StationWindow::BusyCount() const {
  int busy = 0;
  for (const auto& slot : m_slots) busy += slot->engine->IsBusy() ? 1 : 0;
  return busy;
}

void StationWindow::ShutdownAll() {
  {
    std::lock_guard lock(m_scan->mutex);
    m_scan->stop = true;
    m_scan->window = nullptr;
  }
  m_scan->wake.notify_all();
  m_notices->Detach();
  m_box->CloseForGood();
  m_station->Shutdown();
  for (const auto& slot : m_slots) {
    slot->bridge->Detach();
    slot->panel->Detach();
  }
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (m_closed) {
    event->accept();
    return;
  }
  // The close is decided: released files go, workers stop touching the panels.
  const auto closing = [this] {
    m_closed = true;
    if (m_options.onClosing) m_options.onClosing();
    ShutdownAll();
  };
  const int busy = BusyCount();
  if (busy == 0 && !m_asking) {
    closing();
    event->accept();
    return;
  }
  event->ignore();
  // A second close (a signal) while the question is open waits for its answer.
  if (m_asking) return;
  m_asking = true;
  const std::string question =
      busy == 1 ? std::string("1 tablet is still running. Are you sure to exit?")
                : std::to_string(busy) + " tablets are still running. Are you sure to exit?";
  // In the window's own box: every panel goes on, and its boxes stay answerable.
  m_box->Ask({BoxKind::QuestionDefaultNo, question, std::string(LoadString(IDS_APP_TITLE)), MessageIcon::Question},
             [this, closing](bool yes) {
               m_asking = false;
               if (!yes) return;
               closing();
               close();
             });
}

}  // namespace k4::app
