#include "system/drivers.h"

namespace k4 {

// Placeholders until the driver package lands: report "installed", so the watcher never
// asks.
bool IsDriverPackageInstalled() { return true; }
void InstallDrivers(Reporter&) {}

}  // namespace k4
