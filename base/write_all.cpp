#include "base/write_all.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace k4 {
namespace {

// Linux moves at most about 2 GiB per write; 1 GiB keeps every write large.
constexpr size_t kMaxWrite = size_t{1} << 30;

}  // namespace

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxWrite));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace k4
