// Files that an operator names or edits (an NV backup, the settings, the session log):
// opened without blocking, so that a FIFO or a device never hangs the tool; read only
// when they are regular files; bounded before a byte is read, so that /dev/zero or a
// huge sparse file cannot take the memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4 {

// Why a file was not read.
enum class FileFault { None, CannotOpen, NotRegular, TooLarge, CannotRead };

// The whole file when it is a regular file of at most `maxBytes`; otherwise nothing and
// `error` says why, naming the file (`fault`, when given, says which).
std::optional<std::vector<uint8_t>> ReadOperatorFile(const std::string& path, uint64_t maxBytes,
                                                     std::string* error, FileFault* fault = nullptr);

// Calls `onLine` with each line (without its newline) of a regular file, of any length
// in all; a line longer than `maxLine` bytes is passed over. False, with `error` naming
// the file, when it cannot be opened, is not a regular file or cannot be read.
bool ReadOperatorLines(const std::string& path, size_t maxLine,
                       const std::function<void(std::string_view)>& onLine, std::string* error);

}  // namespace k4
