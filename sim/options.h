// The command line of k4-sim.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace k4::sim {

struct ParsedArgs {
  SimOptions options;
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name; on failure sets `error`.
std::optional<ParsedArgs> ParseArgs(const std::vector<std::string>& args, std::string* error);
std::string HelpText();
// ${XDG_DATA_HOME:-~/.local/share}/k4-sim (base/user_folders.h); empty when no home folder
// is known.
std::string DefaultStateDir();

}  // namespace k4::sim
