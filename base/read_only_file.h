// A file opened for reading only, closed on every path out of the scope that holds it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace k4 {

class ReadOnlyFile {
 public:
  // A folder opens on this system but is not a file to read: it counts as not opened, as
  // does a FIFO or a device (opened without blocking, so that a FIFO never hangs us).
  explicit ReadOnlyFile(const std::string& path) {
    if (path.empty()) return;
    m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(m_fd);
      m_fd = -1;
    }
    m_length = m_fd >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~ReadOnlyFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // The length when it was opened.
  uint64_t Length() const { return m_length; }
  // Reads up to out.size() bytes at `offset`; the count read (short at the end of the file
  // or on an error).
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) const {
    bool failed = false;
    return Read(offset, out, failed);
  }
  // The same, telling the end of the file from a failure: the count read, short only at
  // the end of the file; nothing when the file is not open or the read fails.
  std::optional<size_t> ReadUpTo(uint64_t offset, std::span<uint8_t> out) const {
    bool failed = m_fd < 0;
    const size_t done = Read(offset, out, failed);
    if (failed) return std::nullopt;
    return done;
  }

 private:
  size_t Read(uint64_t offset, std::span<uint8_t> out, bool& failed) const {
    size_t done = 0;
    while (m_fd >= 0 && done < out.size()) {
      const ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  int m_fd = -1;
  uint64_t m_length = 0;
};

}  // namespace k4
