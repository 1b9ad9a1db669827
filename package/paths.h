// The working folder of the tool.
//
// The folder is per user and persistent: ${XDG_STATE_HOME:-~/.local/state}/VeltroUpgrade,
// created with its parents when missing, mode 0700. It is refused (the empty path) when
// it is a symbolic link, not a directory, or owned by someone else, and every user of
// the folder treats the empty path as "no folder": nothing is then written to the current
// or root folder instead.
//
// File names in the folder behave without regard to ASCII letter case (base/file_names.h);
// a release removes the other letter-case variants of the name it wrote.
#pragma once

#include <string>
#include <string_view>

#include "base/file_names.h"

namespace k4 {

class Reporter;

inline constexpr std::string_view kWorkFolderName = "VeltroUpgrade";

// The working folder, created when missing; the empty path when it cannot be created or
// is unsafe. Computed afresh on every call. A folder that cannot be created is reported
// by CreateFolder through `reporter` (no message without one).
std::string GetWorkFolder(Reporter* reporter = nullptr);

// True when the folder exists afterwards (created 0700 when missing). A failure shows
// "Cannot create directory:<path>" through `reporter`.
bool CreateFolder(std::string_view path, Reporter* reporter = nullptr);

}  // namespace k4
