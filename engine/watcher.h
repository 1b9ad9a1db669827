// The device watcher: looks for the tablet's diagnostic port, asks the device what it is
// over and over, and enables START while a ready device answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace k4 {

class Reporter;
struct PortRecord;

// The watcher's driver question: installed?, and the installation on Yes. Empty members
// stand for the system's driver package (system/drivers.h).
struct DriverSupport {
  std::function<bool()> isInstalled;
  std::function<void(Reporter&)> install;
};

// The watcher's thread procedure. It stops only at its safe points (between passes,
// between the detections of a pass, in its 500 ms search wait and its pause between
// passes) while the watcher is paused,
// and returns at the first safe point after the reporter's Shutdown. With a `location` it
// takes only the diagnostic port at that USB location; without one it wants exactly one
// diagnostic port and, while it sees several, says where they are.
// `snapshot` reads the ports (a station's shared scan); empty: an enumeration of its own.
using PortSnapshotSource = std::function<bool(std::vector<PortRecord>&)>;
void DeviceWatcherThread(Reporter& reporter, const DriverSupport& drivers,
                         const std::string& location = {},
                         const PortSnapshotSource& snapshot = {});

// The driver question: asked when the driver package is not installed, installed on Yes.
void AskForDrivers(Reporter& reporter, const DriverSupport& drivers);

// What the watcher shows while it sees diagnostic ports at several `places`.
std::string SeveralTabletsText(const std::vector<std::string>& places);

}  // namespace k4
