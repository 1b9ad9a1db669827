// The device drivers on this machine: whether the package is installed, and its
// installation from the embedded installer.
//
// On Linux the driver package is a set of udev rules (resources/udev/). It counts as
// installed when its rules file is present where udev reads it: /etc/udev/rules.d (put
// there by the embedded installer) or /usr/lib/udev/rules.d (the tool's Debian package).
// K4_DRIVER_ROOT, when set, is a folder that stands for "/" for both the check and the
// installer (tests, staging).
#pragma once

#include <string_view>

namespace k4 {

class Reporter;

inline constexpr std::string_view kDriverRulesFile = "70-k4-upgrade.rules";
inline constexpr std::string_view kDriverRootVariable = "K4_DRIVER_ROOT";

inline constexpr std::string_view kTextDriverReleaseFailed = "Failed to release the driver file.";
inline constexpr std::string_view kTextInstallingDrivers = "Installing drivers...";
inline constexpr std::string_view kTextDriversInstalled =
    "Drivers installed. You may need to reconnect your device.";
inline constexpr std::string_view kTextDriversNotInstalled = "Drivers were not installed.";

// True when the driver package's marker (its udev rules file) is present.
bool IsDriverPackageInstalled();
// Releases the installer, runs it with " /verysilent" and reports the outcome; the
// outcome stays on the status line for 2 s.
void InstallDrivers(Reporter& reporter);

}  // namespace k4
