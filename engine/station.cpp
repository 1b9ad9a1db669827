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
  k4::AskForDrivers(reporter, m_options.drivers);
}

Engine& Station::AddTablet(ViewPrimitives& view, const std::string& location,
                           EngineOptions options) {
  options.location = location;
  options.snapshot = [this](std::vector<PortRecord>& ports) { return m_scanner.Snapshot(ports); };
  // Asked once by the station before any watcher.
  options.drivers = DriverSupport{[] { return true; }, nullptr};
  std::lock_guard lock(m_mutex);
  m_engines.push_back(std::make_unique<Engine>(view, std::move(options)));
  return *m_engines.back();
}

std::vector<std::string> Station::TabletLocations() {
  std::vector<PortRecord> ports;
  m_scanner.Snapshot(ports);
  std::vector<std::string> locations;
  for (const auto& [location, found] : DiagPortsByLocation(ports)) {
    if (!location.empty()) locations.push_back(location);
  }
  return locations;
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

void Station::WatchAgain(Reporter& reporter) { reporter.WatchAgain(); }

std::vector<Engine*> Station::Engines() const {
  std::lock_guard lock(m_mutex);
  std::vector<Engine*> engines;
  for (const auto& engine : m_engines) engines.push_back(engine.get());
  return engines;
}

void Station::Shutdown() {
  m_gate.Close();
  for (Engine* engine : Engines()) engine->Shutdown();
}

}  // namespace k4
