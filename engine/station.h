// A station: several tablets upgraded at once, each bound to its USB socket. Every tablet
// has an engine of its own (document, reporter, watcher bound to one location, session
// and recovery); the station holds what they share: one port scan per pass whose
// snapshot the watchers read, the driver question (asked once, before any watcher), the
// write gate, and the images, released once for all tablets (the program deletes them
// only once no session runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/write_gate.h"
#include "ports/port_discovery.h"
#include "ports/port_scanner.h"

namespace k4 {

struct StationOptions {
  int writeLimit = 0;     // tablets between the switch and the reset at once; 0: unlimited
  DriverSupport drivers;  // empty members: the system's driver package
  // Slot names by USB location ("slot=NAME LOCATION"); other locations are named by themselves.
  std::vector<std::pair<std::string, std::string>> slotNames;
};

// A slot's name: the one a `slot=NAME LOCATION` setting gives `location`, else the location.
std::string SlotName(const std::vector<std::pair<std::string, std::string>>& names,
                     const std::string& location);

class Station {
 public:
  explicit Station(StationOptions options);
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Before the first watcher: the driver question, once for the station, through `reporter`.
  void AskForDrivers(Reporter& reporter);

  // A tablet's engine bound to `location`; its watcher reads the station's scan and asks
  // no driver question. Its session and recovery procedures put the slot, the gate and the
  // station's release into their SessionOptions with Bind.
  Engine& AddTablet(ViewPrimitives& view, const std::string& location, EngineOptions options);

  // The USB locations where a diagnostic port is now, from the shared scan (a port
  // without a location is no slot).
  std::vector<std::string> TabletLocations();

  // A slot is known by its USB location: its backup folder, its session ids and its memory
  // of the last tablet follow the location. Its name is only shown.
  std::string SlotNameAt(const std::string& location) const {
    return SlotName(m_options.slotNames, location);
  }

  // The upgrade session and the recovery of the slot at `location`, on the session thread,
  // with the program's tones and observer in `session`: bound to the station, the slot
  // remembering its tablet. `sameTablet`, when given, learns whether it was the last
  // tablet back again.
  SessionEnding RunSession(Reporter& reporter, SessionOptions session, const std::string& location,
                           std::atomic<bool>* sameTablet = nullptr);
  SessionEnding RunRecovery(Reporter& reporter, SessionOptions session, const std::string& location,
                            const RecoveryPlan& plan, std::atomic<bool>* sameTablet = nullptr);

  // What a tablet's session needs of the station, to put into its SessionOptions: its
  // slot's location and name, the gate, the one release, and the slot's memory of its
  // last tablet.
  void Bind(SessionOptions& session, const std::string& location);

  // A slot remembers the last tablet (by IMEI) that passed there: it comes back after the
  // restart that ends its upgrade and must not be upgraded again. A recovery names its
  // tablet before it starts; a session names it at its IMEI read.
  void Recovering(const std::string& location, const std::string& imei);
  // On the session thread once a session or recovery of the slot at `location` has ended.
  // True when it took a tablet (an ending of its own); false when it found the last
  // tablet back again (nothing started).
  [[nodiscard]] bool Ended(const std::string& location, SessionEnding ending);
  // Once the ending is shown: the pause levels the session kept go (a failure keeps
  // START's, which holds a lone tablet's failure on its form), so that the slot watches
  // for its next tablet whatever the ending.
  static void WatchAgain(Reporter& reporter);

  // The images for every tablet: released at the first call, then only checked again.
  bool ReleaseImages(Reporter* reporter);
  WriteGate& Gate() { return m_gate; }
  PortScanner& Scanner() { return m_scanner; }
  std::vector<Engine*> Engines() const;

  // Every engine shuts down and nobody waits at the gate any more.
  void Shutdown();

 private:
  const StationOptions m_options;
  WriteGate m_gate;
  PortScanner m_scanner;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Engine>> m_engines;
  std::mutex m_releaseMutex;
  bool m_released = false;  // guarded by m_releaseMutex

  struct SlotTablet {
    std::string current;   // the IMEI of the tablet the running session took
    std::string last;      // the IMEI of the last tablet that passed
    bool refused = false;  // the running session found the last tablet again
  };
  // PASS's picture when `imei` is the last tablet that passed at `location`; else takes it.
  std::optional<int> TakeTablet(const std::string& location, const std::string& imei);
  std::mutex m_tabletsMutex;
  std::map<std::string, SlotTablet> m_tablets;  // by location; guarded by m_tabletsMutex
};

}  // namespace k4
