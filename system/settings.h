// The tool's one setting: the six-digit service programming code sent to the device.
//
// It is read at start from a per-user file, ${XDG_CONFIG_HOME:-~/.config}/VeltroUpgrade/
// settings (a line "spc=NNNNNN"; '#' starts a comment); without the file the device's
// default code applies. The value is never printed or logged.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k4 {

inline constexpr std::array<char, 6> kDefaultSpc = {'2', '7', '1', '8', '2', '8'};

struct Settings {
  std::array<char, 6> spc = kDefaultSpc;
  // Set when the file holds the code and group or others may read it: the programs
  // print it on stderr at start and go on.
  std::string warning;
  // A station's write gate ("writers=N"): tablets between the switch to download mode and
  // the reset at once; 0, the default: unlimited.
  int writeLimit = 0;
  // A station's slot names ("slot=NAME LOCATION"), in the file's order: name, location.
  std::vector<std::pair<std::string, std::string>> slotNames;
  // "station=1": the window program opens the station window, as with --station.
  bool station = false;
};

// The settings file's path: VeltroUpgrade/settings in the user's config folder
// (base/user_folders.h); empty without one, which LoadSettings reads as a missing file.
std::string SettingsPath();

// Reads the settings from `path`. A missing file gives the defaults. A file that cannot
// be read, or a code that is not exactly six decimal digits, gives nothing and an error
// message that names the file and the rule (never the value).
std::optional<Settings> LoadSettings(const std::string& path, std::string* error);

}  // namespace k4
