#include "engine/watcher.h"

#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/modes.h"
#include "ports/port_discovery.h"
#include "ports/port_events.h"
#include "system/drivers.h"

namespace k4 {
namespace {

constexpr uint32_t kSearchPauseMs = 500;
constexpr int kDetectionsPerFoundPort = 3;
// A pass asks an answering tablet three times and its answers come at once, so the pass
// pauses by itself: under 50 requests a second, not thousands.
constexpr uint32_t kPassPauseMs = 60;

class WatcherAttachment {
 public:
  explicit WatcherAttachment(WatcherGate& gate) : m_gate(gate) { m_gate.Attach(); }
  ~WatcherAttachment() { m_gate.Detach(); }
  WatcherAttachment(const WatcherAttachment&) = delete;
  WatcherAttachment& operator=(const WatcherAttachment&) = delete;

 private:
  WatcherGate& m_gate;
};

}  // namespace

void AskForDrivers(Reporter& reporter, const DriverSupport& drivers) {
  const bool installed = drivers.isInstalled ? drivers.isInstalled() : IsDriverPackageInstalled();
  if (installed || !reporter.AskYesNo(LoadString(IDS_ASK_INSTALL_DRIVERS))) return;
  if (drivers.install) {
    drivers.install(reporter);
  } else {
    InstallDrivers(reporter);
  }
}

namespace {

// What the form shows while no device answers.
void ShowSearching(Reporter& reporter, const std::vector<std::string>& places) {
  reporter.ShowStatePicture(IDB_BLANK);
  reporter.Document().m_nPort = 0;
  reporter.ShowPortName();
  reporter.SetStatusText(places.size() > 1 ? SeveralTabletsText(places)
                                           : LoadString(IDS_SEARCHING_PORT));
  reporter.ShowSwVersion();
}

// The one diagnostic port (at `location` when given) of one enumeration: its number into
// the document with its location; 0 when there is none. `places` tells where the
// diagnostic ports are when no location was given and there is more than one.
int32_t SearchDiagPort(CVeltroUpdateDoc& doc, const std::string& location,
                       const PortSnapshotSource& snapshot, std::vector<std::string>& places) {
  places.clear();
  std::vector<PortRecord> ports;
  if (snapshot) {
    snapshot(ports);
  } else {
    ReadPortSnapshot(ports);
  }
  const PortRecord* port = PickDiagPort(ports, location);
  if (port == nullptr) {
    if (location.empty()) places = DiagPortPlaces(ports);
    return 0;
  }
  doc.m_strLocation = port->location;
  doc.m_strSerial = port->serial;
  return static_cast<int32_t>(ComPortNumber(port->name).value_or(0));
}

}  // namespace

std::string SeveralTabletsText(const std::vector<std::string>& places) {
  std::string list;
  for (const std::string& place : places) list += (list.empty() ? "" : ", ") + place;
  return "Several tablets are attached (" + list +
         "). Attach only one, or choose one by its USB location.";
}

void DeviceWatcherThread(Reporter& reporter, const DriverSupport& drivers,
                         const std::string& location, const PortSnapshotSource& snapshot) {
  WatcherGate& gate = reporter.Gate();
  WatcherAttachment attachment(gate);
  // A tty that comes or goes ends the search's pause at once.
  const PortEvents::Subscription hotplug = PortEvents::Instance().Subscribe([&gate] { gate.Wake(); });
  CVeltroUpdateDoc& doc = reporter.Document();
  CPacket& packet = *doc.m_pPacket;

  doc.m_nPort = 1;
  reporter.EnableStart(false);
  bool searching = true;
  bool lastAnswer = false;
  // Once per run, before the first search.
  AskForDrivers(reporter, drivers);

  for (bool firstPass = true;; firstPass = false) {
    // The pause is a safe point too: it ends as soon as the watcher is paused.
    if (!(firstPass ? gate.SafePoint() : gate.Sleep(kPassPauseMs))) return;
    if (!lastAnswer && searching) {
      bool found = false;
      std::vector<std::string> places;
      while (!found) {
        const int32_t port = SearchDiagPort(doc, location, snapshot, places);
        doc.m_nPort = port;
        if (port != 0) {
          ReopenPort(packet, port);
          for (int i = 0; i < kDetectionsPerFoundPort && !found; ++i) {
            if (i > 0 && !gate.SafePoint()) return;
            found = DetectMode(reporter);
          }
        }
        if (!found) ShowSearching(reporter, places);
        if (!gate.Sleep(kSearchPauseMs)) return;
      }
      reporter.ShowPortName();
      ReopenPort(packet, doc.m_nPort.load());
    }

    if (!gate.SafePoint()) return;
    if (DetectMode(reporter) && !lastAnswer) {
      reporter.SetStatusText(LoadString(IDS_READY));
      reporter.EnableStart(true);
      searching = false;
      reporter.ShowStatePicture(IDB_READY);
    } else {
      if (!gate.SafePoint()) return;
      if (!DetectMode(reporter)) {
        searching = true;
        reporter.ShowStatePicture(IDB_BLANK);
        doc.m_nPort = 0;
        reporter.ShowPortName();
        doc.m_nDeviceState = DeviceAbsent;
        reporter.ShowSwVersion();
        reporter.SetStatusText(LoadString(IDS_SEARCHING_PORT));
        reporter.EnableStart(false);
      }
    }

    if (!gate.SafePoint()) return;
    lastAnswer = DetectMode(reporter);
    reporter.ShowSwVersion();
    reporter.ShowPortName();
  }
}

}  // namespace k4
