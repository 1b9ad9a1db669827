// The working folder and the one path helper of the tool.
//
// The folder is per user and persistent: ${XDG_STATE_HOME:-~/.local/state}/VeltroUpgrade,
// created with its parents when missing, mode 0700. It is refused (the empty path) when
// it is a symbolic link, not a directory, or owned by someone else, and every user of
// the folder treats the empty path as "no folder": nothing is then written to the current
// or root folder instead.
//
// Paths are joined with "/" here and nowhere else. File names in the working folder
// behave without regard to ASCII letter case, as they did on the original platform:
// WorkFilePath finds "partition_XQR.mbn" when asked for "partition_xqr.mbn", and a
// release removes the other letter-case variants of the name it wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace k4 {

class Reporter;

inline constexpr std::string_view kWorkFolderName = "VeltroUpgrade";

// The folder that holds the working folder: $XDG_STATE_HOME when it is an absolute path,
// else $HOME/.local/state (HOME from the environment, else from the user database).
// Empty when no absolute home can be found. No trailing separator.
std::string StateHome();

// The working folder, created when missing; the empty path when it cannot be created or
// is unsafe. Computed afresh on every call. A folder that cannot be created is reported
// by CreateFolder through `reporter` (no message without one).
std::string GetWorkFolder(Reporter* reporter = nullptr);

// True when a file or folder of that name exists (a symbolic link counts, dangling or
// not). One trailing "/" is ignored; "/" itself exists without a look-up.
bool PathExists(std::string_view path);

// True when the folder exists afterwards (created 0700 when missing). A failure shows
// "Cannot create directory:<path>" through `reporter`.
bool CreateFolder(std::string_view path, Reporter* reporter = nullptr);

// `folder` + "/" + `name` (no second "/" when the folder already ends in one).
std::string JoinPath(std::string_view folder, std::string_view name);

// The path under which `name` is found in `folder`: the exact name when it exists, else
// the existing entry whose name differs only in ASCII letter case, else the exact name.
// Empty when `folder` is empty, so that an unusable folder never resolves to "/name".
std::string WorkFilePath(std::string_view folder, std::string_view name);

// The entries of `folder` whose names equal `name` without regard to ASCII letter case,
// in name order (the exact name included when it exists).
std::vector<std::string> CaseVariants(std::string_view folder, std::string_view name);

}  // namespace k4
