// A station: several tablets upgraded at once, each bound to its USB socket. Every tablet
// has an engine of its own (document, reporter, watcher bound to one location, session
// and recovery); the station holds what they share: one port scan per pass whose
// snapshot the watchers read, the driver question (asked once, before any watcher), the
// write gate, and the images, released once for all tablets (the program deletes them
// only once no session runs).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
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
#include "system/settings.h"

namespace k4 {

struct StationOptions {
  int writeLimit = 0;     // tablets between the switch and the reset at once; 0: unlimited
  DriverSupport drivers;  // empty members: the system's driver package
  // Slot names by USB location ("slot=NAME LOCATION"); other locations are named by themselves.
  std::vector<std::pair<std::string, std::string>> slotNames;
  std::array<char, 6> spc = kDefaultSpc;  // sent to every tablet
};

// Where a slot's tablet is, as its watcher last found it (its mode when it offered START,
// none once it lost the port).
enum class TabletPlace { None, Normal, Download, Programmer };
// What the slot is doing: Ready while START is offered and no press or session is under
// way; after an ending, that ending until the next tablet is Ready.
enum class RunState { Idle, Ready, Running, Passed, Failed, Stopped };

struct SlotState {
  TabletPlace place = TabletPlace::None;
  RunState run = RunState::Idle;
  std::string lastPassedImei;  // the last tablet that passed there (empty: none yet)
};

// What a program gives a slot of its own: where its tablet is drawn and heard.
struct SlotSetup {
  ViewPrimitives* view = nullptr;     // required
  Tones* tones = nullptr;             // required
  WriteObserver* observer = nullptr;  // optional
  // Answers START's recovery offer without asking; nothing: the question is asked.
  std::function<std::optional<bool>(const BackupOffer&)> answerOffer;
  // The label's IMEI that answers a session's label question without asking (see
  // SessionOptions::labelImei), taken at each press; empty or none: asked.
  std::function<std::string()> labelImei;
  // On the session thread: the IMEI of the tablet a session or recovery has taken (see
  // SessionOptions::imeiKnown).
  std::function<void(const std::string& imei)> imeiKnown;
  // On the caller's thread before the slot's watcher starts (and before the driver
  // question, when this slot asks it).
  std::function<void(Engine&)> beforeWatching;
  // On the session thread once a session or recovery has ended: `ended` before the slot
  // watches again (the ending is drawn or queued there), `watching` after.
  std::function<void(SessionEnding)> ended;
  std::function<void(SessionEnding)> watching;
};

// A slot's name: the one a `slot=NAME LOCATION` setting gives `location`, else the location.
std::string SlotName(const std::vector<std::pair<std::string, std::string>>& names,
                     const std::string& location);

class Station {
 public:
  explicit Station(StationOptions options);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // How often a program looks for tablets at new locations (real time: a pass of the
  // shared scan, as the watchers pace theirs).
  static constexpr uint64_t kScanPassMs = 500;

  // The driver question, through `reporter`, asked once for the station before any
  // watcher: a later call (or AddSlot) asks nothing.
  void AskForDrivers(Reporter& reporter);

  // The USB locations where a diagnostic port is now and no slot is yet, from the shared
  // scan (a port without a location is no slot). Any thread.
  std::vector<std::string> NewLocations();

  // A slot for `location` (one its scan found): its engine, bound to the location and the
  // station's scan, with its session and recovery run by RunSession and RunRecovery.
  // `setup.beforeWatching` runs, the driver question is asked through the slot's reporter
  // unless the station has asked it, and the watcher starts. A location with a slot
  // already gets nothing new: null.
  Engine* AddSlot(const std::string& location, SlotSetup setup);
  bool HasSlot(const std::string& location) const;
  // The slot's state (any thread); a location without a slot is Idle with no tablet.
  SlotState StateAt(const std::string& location);

  // START for the slot at `location`, its work on its engine's worker; `done` gets the
  // result there, always before the slot's `ended` hears of the session it started. The
  // slot's watcher stays paused from the press until the ending has been delivered (or,
  // when nothing starts, until `done`). False, and `done` never called, unless the slot
  // is Ready.
  bool Press(const std::string& location, std::function<void(StartResult)> done);

  // A slot is known by its USB location: its backup folder, its session ids and its memory
  // of the last tablet follow the location. Its name is only shown.
  std::string SlotNameAt(const std::string& location) const {
    return SlotName(m_options.slotNames, location);
  }

  // The upgrade session and the recovery of the slot at `location`, on the session thread,
  // with the program's tones and observer in `session`: bound to the station, the slot
  // remembering its tablet. Whether it was the last tablet back again is in the engine's
  // Outcome (`sameTablet`).
  SessionEnding RunSession(Reporter& reporter, SessionOptions session, const std::string& location);
  SessionEnding RunRecovery(Reporter& reporter, SessionOptions session, const std::string& location,
                            const RecoveryPlan& plan);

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
  std::atomic<bool> m_askedDrivers{false};

  class SlotView;
  struct Slot {
    std::string location;
    SlotSetup setup;
    std::unique_ptr<SlotView> view;  // the program's view, the slot learning START's offers
    std::unique_ptr<Engine> engine;
    // Guarded by pressMutex: START offered by the engine (and not taken back), and the run.
    bool offered = false;
    TabletPlace place = TabletPlace::None;
    RunState run = RunState::Idle;
    bool lastTookNothing = false;  // the last session found the last tablet back again
    bool pressing = false;         // a press being handled
    bool ReadyLocked() const { return offered && !pressing && run != RunState::Running; }
    // The press's own pause level: taken by Press, given back on the press's worker or
    // the session thread.
    std::mutex pressMutex;
    WatcherGate::Hold press;
    // A press whose result is not yet delivered: its session's ending waits for it, so
    // that a program hears of the press before the ending. Guarded by pressMutex.
    bool resultPending = false;
    std::condition_variable resultDelivered;
    void EndPress() {
      std::lock_guard lock(pressMutex);
      press.Release();
    }
  };
  Slot* Find(const std::string& location) const;
  void TookTablet(const std::string& location, bool tookTablet);
  // Once the ending is delivered: the press's level and those the session kept go (a
  // failure keeps START's, which holds a lone tablet's failure on its form), so that the
  // slot watches for its next tablet whatever the ending.
  void WatchAgain(Slot& slot, SessionEnding ending);
  std::atomic<bool> m_closing{false};
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Slot>> m_slots;  // guarded by m_mutex; never removed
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
