#include "engine/station.h"

#include "context/reporting.h"
#include "package/image_set.h"

namespace k4 {

std::string SlotName(const std::vector<std::pair<std::string, std::string>>& names,
                     const std::string& location) {
  for (const auto& [name, at] : names) {
    if (at == location) return name;
  }
  return location;
}

// The program's view of a slot, through which the slot learns when its engine offers
// START and takes it back (evaluated as the engine asks, not when the view draws it).
class Station::SlotView final : public ViewPrimitives {
 public:
  SlotView(Slot& slot, ViewPrimitives& view) : m_slot(slot), m_view(view) {}
  void SetStatusLine(const std::string& text) override { m_view.SetStatusLine(text); }
  int GetBarPosition() override { return m_view.GetBarPosition(); }
  void SetBarPosition(int position) override { m_view.SetBarPosition(position); }
  void SetRatioLabel(const std::string& text) override { m_view.SetRatioLabel(text); }
  bool ShowPicture(int pictureId) override { return m_view.ShowPicture(pictureId); }
  void ShowMessageBox(const std::string& text, const std::string& caption,
                      MessageIcon icon) override {
    m_view.ShowMessageBox(text, caption, icon);
  }
  bool AskQuestion(const std::string& text, const std::string& caption) override {
    return m_view.AskQuestion(text, caption);
  }
  bool AskQuestionDefaultNo(const std::string& text, const std::string& caption) override {
    return m_view.AskQuestionDefaultNo(text, caption);
  }
  bool AskOperatorDefaultNo(const std::string& text, const std::string& caption) override {
    return m_view.AskOperatorDefaultNo(text, caption);
  }
  std::optional<std::string> AskTypedAnswer(const std::string& text,
                                            const std::string& caption) override {
    return m_view.AskTypedAnswer(text, caption);
  }
  void SetPortBox(const std::string& text, const std::string& tooltip) override {
    m_view.SetPortBox(text, tooltip);
  }
  void SetVersionBox(const std::string& text) override { m_view.SetVersionBox(text); }
  void EnableStart(bool enable) override {
    Offer(enable);
    m_view.EnableStart(enable);
  }
  void EnableStartIf(const std::function<bool()>& allowed) override {
    if (allowed()) Offer(true);
    m_view.EnableStartIf(allowed);
  }

 private:
  // The tablet's place is the watcher's last finding: its mode when START is offered, none
  // once it has lost the port.
  void Offer(bool offered) {
    const CVeltroUpdateDoc& doc = m_slot.engine->Doc();
    std::lock_guard lock(m_slot.pressMutex);
    m_slot.offered = offered;
    if (offered) {
      m_slot.place = doc.m_bArmprgMode.load() != 0  ? TabletPlace::Programmer
                     : doc.m_bDloadMode.load() != 0 ? TabletPlace::Download
                                                    : TabletPlace::Normal;
    } else if (doc.m_nPort.load() <= 0) {
      m_slot.place = TabletPlace::None;
    }
  }
  Slot& m_slot;
  ViewPrimitives& m_view;
};

Station::Station(StationOptions options)
    : m_options(std::move(options)), m_gate(m_options.writeLimit) {}

Station::~Station() {
  // A press's worker still tells its slot of the result: the slot must outlive that.
  // Shutting the engines down first releases a worker waiting for an answer.
  Shutdown();
  std::vector<Slot*> slots;
  {
    std::lock_guard lock(m_mutex);  // not held while waiting: the worker may ask the station
    for (const auto& slot : m_slots) slots.push_back(slot.get());
  }
  for (Slot* slot : slots) {
    std::unique_lock press(slot->pressMutex);
    slot->resultDelivered.wait(press, [&] { return !slot->resultPending; });
  }
}

void Station::AskForDrivers(Reporter& reporter) {
  if (m_askedDrivers.exchange(true)) return;
  k4::AskForDrivers(reporter, m_options.drivers);
}

std::vector<std::string> Station::NewLocations() {
  std::vector<PortRecord> ports;
  m_scanner.Snapshot(ports);
  std::vector<std::string> locations;
  for (const auto& [location, found] : DiagPortsByLocation(ports)) {
    if (!location.empty() && !HasSlot(location)) locations.push_back(location);
  }
  return locations;
}

Station::Slot* Station::Find(const std::string& location) const {
  std::lock_guard lock(m_mutex);
  for (const auto& slot : m_slots) {
    if (slot->location == location) return slot.get();
  }
  return nullptr;
}

bool Station::HasSlot(const std::string& location) const { return Find(location) != nullptr; }

SlotState Station::StateAt(const std::string& location) {
  SlotState state;
  {
    std::lock_guard lock(m_tabletsMutex);
    if (const auto it = m_tablets.find(location); it != m_tablets.end())
      state.lastPassedImei = it->second.last;
  }
  Slot* slot = Find(location);
  if (slot == nullptr) return state;
  std::lock_guard lock(slot->pressMutex);
  state.run = slot->ReadyLocked() ? RunState::Ready : slot->run;
  state.place = slot->place;
  return state;
}

Engine* Station::AddSlot(const std::string& location, SlotSetup setup) {
  if (HasSlot(location)) return nullptr;
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->location = location;
  s->setup = std::move(setup);
  EngineOptions options;
  const auto sessionOptions = [s] {
    SessionOptions session{s->setup.tones, s->setup.observer};
    if (s->setup.labelImei) session.labelImei = s->setup.labelImei();
    session.imeiKnown = s->setup.imeiKnown;
    return session;
  };
  options.session = [this, s, sessionOptions](Reporter& reporter) {
    return RunSession(reporter, sessionOptions(), s->location);
  };
  // A tablet found in download or programmer mode: the recovery of this slot's backup.
  options.recovery = [this, s, sessionOptions](Reporter& reporter, const RecoveryPlan& plan) {
    return RunRecovery(reporter, sessionOptions(), s->location, plan);
  };
  options.answerOffer = s->setup.answerOffer;
  options.onSessionEnd = [this, s](SessionEnding ending) { WatchAgain(*s, ending); };
  options.location = location;
  options.snapshot = [this](std::vector<PortRecord>& ports) { return m_scanner.Snapshot(ports); };
  // Asked once by the station before any watcher.
  options.drivers = DriverSupport{[] { return true; }, nullptr};
  s->view = std::make_unique<SlotView>(*s, *s->setup.view);
  s->engine = std::make_unique<Engine>(*s->view, std::move(options));
  Engine& engine = *s->engine;
  engine.Doc().m_pPacket->SetSpc(m_options.spc);
  {
    std::lock_guard lock(m_mutex);
    m_slots.push_back(std::move(slot));
  }
  if (s->setup.beforeWatching) s->setup.beforeWatching(engine);
  AskForDrivers(engine.Report());
  engine.StartWatcher();
  return &engine;
}

bool Station::Press(const std::string& location, std::function<void(StartResult)> done) {
  Slot* slot = Find(location);
  if (slot == nullptr) return false;
  {
    std::lock_guard lock(slot->pressMutex);
    // Not Ready, or the last press has not ended yet.
    if (!slot->ReadyLocked() || slot->press.Held()) return false;
    slot->press = slot->engine->Report().HoldWatcher();
    slot->pressing = true;
    slot->resultPending = true;
  }
  const auto delivered = [slot] {
    // Notified under the lock: once a waiter sees the result delivered (the station's
    // end among them) this worker touches the slot no more.
    std::lock_guard lock(slot->pressMutex);
    slot->resultPending = false;
    slot->resultDelivered.notify_all();
  };
  const bool pressed =
      slot->engine->PressStart([slot, done = std::move(done), delivered](StartResult result) {
        const bool started = result == StartResult::Started;
        {
          // The state says what the press did before the program hears of it.
          std::lock_guard lock(slot->pressMutex);
          slot->pressing = false;
          if (started) slot->run = RunState::Running;
        }
        if (!started) slot->EndPress();
        if (done) done(result);
        delivered();
      });
  if (!pressed) {
    {
      std::lock_guard lock(slot->pressMutex);
      slot->pressing = false;
    }
    delivered();
    slot->EndPress();
  }
  return pressed;
}

void Station::WatchAgain(Slot& slot, SessionEnding ending) {
  {
    // A session may end before its press's worker has told of the start.
    std::unique_lock lock(slot.pressMutex);
    slot.resultDelivered.wait(lock, [&] { return !slot.resultPending || m_closing.load(); });
    slot.run = ending == SessionEnding::Passed   ? RunState::Passed
               : ending == SessionEnding::Failed ? RunState::Failed
                                                 : RunState::Stopped;
    // The last tablet back again: nothing started, its pass stays the slot's ending.
    if (slot.lastTookNothing) slot.run = RunState::Passed;
  }
  if (slot.setup.ended) slot.setup.ended(ending);
  slot.EndPress();
  slot.engine->Report().WatchAgain();
  if (slot.setup.watching) slot.setup.watching(ending);
}

SessionEnding Station::RunSession(Reporter& reporter, SessionOptions session,
                                  const std::string& location) {
  Bind(session, location);
  const SessionEnding ending = UpgradeSessionThread(reporter, session);
  TookTablet(location, Ended(location, ending));
  return ending;
}

SessionEnding Station::RunRecovery(Reporter& reporter, SessionOptions session,
                                   const std::string& location, const RecoveryPlan& plan) {
  Bind(session, location);
  Recovering(location, plan.confirmedImei);
  const SessionEnding ending = RecoverySessionThread(reporter, session, plan);
  TookTablet(location, Ended(location, ending));
  return ending;
}

void Station::TookTablet(const std::string& location, bool tookTablet) {
  if (Slot* slot = Find(location)) {
    std::lock_guard lock(slot->pressMutex);
    slot->lastTookNothing = !tookTablet;
  }
}

void Station::Bind(SessionOptions& session, const std::string& location) {
  session.slotLocation = location;
  session.slot = SlotNameAt(location);
  session.writeGate = &m_gate;
  session.releaseImages = [this](Reporter* reporter) { return ReleaseImages(reporter); };
  session.takeTablet = [this, location](const std::string& imei) {
    return TakeTablet(location, imei);
  };
}

std::optional<int> Station::TakeTablet(const std::string& location, const std::string& imei) {
  std::lock_guard lock(m_tabletsMutex);
  SlotTablet& tablet = m_tablets[location];
  if (!tablet.last.empty() && imei == tablet.last) {
    tablet.refused = true;
    return IDB_PASS;
  }
  tablet.current = imei;
  return std::nullopt;
}

void Station::Recovering(const std::string& location, const std::string& imei) {
  std::lock_guard lock(m_tabletsMutex);
  m_tablets[location].current = imei;
}

bool Station::Ended(const std::string& location, SessionEnding ending) {
  std::lock_guard lock(m_tabletsMutex);
  SlotTablet& tablet = m_tablets[location];
  if (tablet.refused) {
    tablet.refused = false;
    return false;
  }
  // Only a pass restarts the tablet by itself; a tablet that failed is taken again when
  // the operator attaches it again.
  if (ending == SessionEnding::Passed && !tablet.current.empty()) tablet.last = tablet.current;
  tablet.current.clear();
  return true;
}

bool Station::ReleaseImages(Reporter* reporter) {
  // Held across the release: a second tablet waits for the files rather than writing them
  // again under a running session.
  std::lock_guard lock(m_releaseMutex);
  if (m_released) return true;
  m_released = ReleaseImageFiles(reporter);
  return m_released;
}

std::vector<Engine*> Station::Engines() const {
  std::lock_guard lock(m_mutex);
  std::vector<Engine*> engines;
  for (const auto& slot : m_slots) engines.push_back(slot->engine.get());
  return engines;
}

void Station::Shutdown() {
  m_closing = true;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& slot : m_slots) {
      // Taken so that no ending is between its check and its wait.
      std::lock_guard press(slot->pressMutex);
      slot->resultDelivered.notify_all();
    }
  }
  m_gate.Close();
  for (Engine* engine : Engines()) engine->Shutdown();
}

}  // namespace k4
