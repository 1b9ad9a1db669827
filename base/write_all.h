// Writing a whole buffer to a descriptor: the one loop for files, pipes and sockets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace k4 {

// Writes every byte of `bytes` to `fd`, going on after partial writes and interrupted
// calls; false at the first failed write (errno tells why) or one that writes nothing.
bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool WriteAll(int fd, std::string_view text);

}  // namespace k4
