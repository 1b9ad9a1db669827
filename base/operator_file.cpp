/*
 * Reads regular files, either whole into memory or line by line through a callback. Both readers
 * open through OpenRegular and fetch data through ReadSome, which repeats interrupted calls. The
 * descriptor is a plain int, so each return after a successful open has to close it first.
 */
#include "base/operator_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace k4 {
namespace {

// A descriptor on a regular file, or -1 with `error` and `fault` set.
int OpenRegular(const std::string& path, struct stat& st, std::string* error, FileFault& fault) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fault = FileFault::CannotOpen;
    if (error != nullptr) *error = path + ": cannot be opened: " + std::strerror(errno);
    return -1;
  }
  // The check is made on the open descriptor, not on the path, so the file judged is the file read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fault = FileFault::NotRegular;
    if (error != nullptr) *error = path + ": not a regular file";
    return -1;
  }
  return fd;
}

// Reads up to `size` bytes; the count, or -1 on an error.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadOperatorFile(const std::string& path, uint64_t maxBytes,
                                                     std::string* error, FileFault* fault) {
  FileFault unused = FileFault::None;
  // Binding to a local when the caller passes no fault spares a null test at each assignment.
  FileFault& why = fault != nullptr ? *fault : unused;
  why = FileFault::None;
  struct stat st {};
  const int fd = OpenRegular(path, st, error, why);
  if (fd < 0) return std::nullopt;
  auto tooLarge = [&] {
    ::close(fd);
    why = FileFault::TooLarge;
    if (error != nullptr) *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
  };
  // Refuses before the buffer is made. That buffer takes maxBytes + 1 bytes however small the file
  // is, so the limit is also the memory cost.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // One byte more than allowed shows a file that grew meanwhile.
  std::vector<uint8_t> bytes(static_cast<size_t>(maxBytes) + 1);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ReadSome(fd, reinterpret_cast<char*>(bytes.data()) + done, bytes.size() - done);
    if (n < 0) {
      ::close(fd);
      why = FileFault::CannotRead;
      if (error != nullptr) *error = path + ": cannot be read: " + std::strerror(errno);
      return std::nullopt;
    }
    // A file that shrank after fstat ends here, and what was read counts as the whole.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // With maxBytes 100, a file of 100 bytes stops at done = 100, while one that grew fills all 101
  // bytes and is refused.
  if (done > maxBytes) return tooLarge();
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

bool ReadOperatorLines(const std::string& path, size_t maxLine,
                       const std::function<void(std::string_view)>& onLine, std::string* error) {
  struct stat st {};
  FileFault fault = FileFault::None;
  const int fd = OpenRegular(path, st, error, fault);
  if (fd < 0) return false;
  std::string line;
  bool overlong = false;  // the line in hand is being passed over
  char buffer[65536];
  for (;;) {
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    // Lines already handed to onLine are not taken back, so a false result may follow some calls.
    if (n < 0) {
      ::close(fd);
      if (error != nullptr) *error = path + ": cannot be read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      // With maxLine 4, "abcdef\nxy\n" drops the first line and delivers "xy"; a line of exactly 4
      // bytes is kept. The sum counts what earlier chunks left in line.
      if (!overlong && line.size() + piece.size() <= maxLine) {
        line.append(piece);
      } else {
        overlong = true;
        line.clear();
      }
      // The line goes on in the next chunk, so line and overlong must keep their values across the
      // read.
      if (newline == std::string_view::npos) break;
      // The view points into line, which is cleared next, so onLine must copy what it wants to
      // keep.
      if (!overlong) onLine(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(newline + 1);
    }
  }
  ::close(fd);
  // Delivers a last line that has no newline; after "a\n" nothing is left, so no empty line
  // follows.
  if (!overlong && !line.empty()) onLine(line);
  return true;
}

}  // namespace k4
