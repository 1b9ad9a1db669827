// The device drivers on this machine: whether the package is installed, and its
// installation from the embedded installer.
#pragma once

namespace k4 {

class Reporter;

// True when the driver package's marker (its udev rules file) is present.
bool IsDriverPackageInstalled();
// Releases the installer, runs it with " /verysilent" and reports the outcome.
void InstallDrivers(Reporter& reporter);

}  // namespace k4
