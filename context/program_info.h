// What every program says about itself: its version, and the test settings that change
// what it does.
#pragma once

#include <string>
#include <string_view>

namespace k4 {

// The product's version, set once for the whole build (1.0.0.1).
std::string_view ProductVersion();

// "<program> <version> (<the tool's version text>)" and a line break.
std::string VersionText(std::string_view program);

// The environment variables that scale waits or redirect the port registry and the driver
// package's root: meant for tests, they change what an installed program does.
inline constexpr std::string_view kTestSettingVariables[] = {"K4_TIME_SCALE", "K4_PORTS_DIR",
                                                             "K4_DRIVER_ROOT"};
// "<program>: test settings in force: NAME=value ..." and a line break, naming each of
// them that is set and not empty; empty when none is.
std::string TestSettingsLine(std::string_view program);
// Writes that line, if any, to stderr. Each program calls it first thing in main.
void AnnounceTestSettings(std::string_view program);

}  // namespace k4
