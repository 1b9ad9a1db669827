// File names in a folder, joined with "/" here and nowhere else.
//
// The files the tool writes and reads behave without regard to ASCII letter case, as
// operators' image packages expect: WorkFilePath finds "partition_XQR.mbn" when asked for
// "partition_xqr.mbn".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace k4 {

// True when a file or folder of that name exists (a symbolic link counts, dangling or
// not). One trailing "/" is ignored; "/" itself exists without a look-up.
bool PathExists(std::string_view path);

// `folder` + "/" + `name` (no second "/" when the folder already ends in one).
std::string JoinPath(std::string_view folder, std::string_view name);

// The path under which `name` is found in `folder`: the exact name when it exists, else
// the existing entry whose name differs only in ASCII letter case, else the exact name.
// Empty when `folder` is empty, so that an unusable folder never resolves to "/name".
std::string WorkFilePath(std::string_view folder, std::string_view name);

// The entries of `folder` whose names equal `name` without regard to ASCII letter case,
// in name order (the exact name included when it exists).
std::vector<std::string> CaseVariants(std::string_view folder, std::string_view name);

// The folder of a station slot's NV backups under the working folder: `slot` with every
// character other than letters, digits, '.', '-' and '_' as '_' ("." and ".." too).
std::string SlotFolderName(std::string_view slot);

}  // namespace k4
