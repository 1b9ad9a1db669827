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

Station::Station(StationOptions options)
    : m_options(std::move(options)), m_gate(m_options.writeLimit) {}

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

Engine* Station::AddSlot(const std::string& location, SlotSetup setup) {
  if (HasSlot(location)) return nullptr;
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->location = location;
  s->setup = std::move(setup);
  EngineOptions options;
  options.session = [this, s](Reporter& reporter) {
    return RunSession(reporter, {s->setup.tones, s->setup.observer}, s->location, s->setup.sameTablet);
  };
  // A tablet found in download or programmer mode: the recovery of this slot's backup.
  options.recovery = [this, s](Reporter& reporter, const RecoveryPlan& plan) {
    return RunRecovery(reporter, {s->setup.tones, s->setup.observer}, s->location, plan,
                       s->setup.sameTablet);
  };
  options.answerOffer = s->setup.answerOffer;
  options.onSessionEnd = [this, s](SessionEnding ending) { WatchAgain(*s, ending); };
  options.location = location;
  options.snapshot = [this](std::vector<PortRecord>& ports) { return m_scanner.Snapshot(ports); };
  // Asked once by the station before any watcher.
  options.drivers = DriverSupport{[] { return true; }, nullptr};
  s->engine = std::make_unique<Engine>(*s->setup.view, std::move(options));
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
    if (slot->press.Held()) return false;  // the last press has not ended yet
    slot->press = slot->engine->Report().HoldWatcher();
    slot->resultPending = true;
  }
  const auto delivered = [slot] {
    {
      std::lock_guard lock(slot->pressMutex);
      slot->resultPending = false;
    }
    slot->resultDelivered.notify_all();
  };
  const bool pressed = slot->engine->PressStart([slot, done = std::move(done), delivered](StartResult result) {
    if (result != StartResult::Started) slot->EndPress();
    if (done) done(result);
    delivered();
  });
  if (!pressed) {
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
  }
  if (slot.setup.ended) slot.setup.ended(ending);
  slot.EndPress();
  slot.engine->Report().WatchAgain();
  if (slot.setup.watching) slot.setup.watching(ending);
}

SessionEnding Station::RunSession(Reporter& reporter, SessionOptions session,
                                  const std::string& location, std::atomic<bool>* sameTablet) {
  Bind(session, location);
  const SessionEnding ending = UpgradeSessionThread(reporter, session);
  const bool tookTablet = Ended(location, ending);
  if (sameTablet != nullptr) *sameTablet = !tookTablet;
  return ending;
}

SessionEnding Station::RunRecovery(Reporter& reporter, SessionOptions session,
                                   const std::string& location, const RecoveryPlan& plan,
                                   std::atomic<bool>* sameTablet) {
  Bind(session, location);
  Recovering(location, plan.confirmedImei);
  const SessionEnding ending = RecoverySessionThread(reporter, session, plan);
  const bool tookTablet = Ended(location, ending);
  if (sameTablet != nullptr) *sameTablet = !tookTablet;
  return ending;
}

void Station::Bind(SessionOptions& session, const std::string& location) {
  session.slotLocation = location;
  session.slot = SlotNameAt(location);
  session.writeGate = &m_gate;
  session.releaseImages = [this](Reporter* reporter) { return ReleaseImages(reporter); };
  session.takeTablet = [this, location](const std::string& imei) { return TakeTablet(location, imei); };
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
