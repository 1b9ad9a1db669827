#include "link/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "link/exclusive_ports.h"
#include "ports/port_discovery.h"

namespace k4 {
namespace {

// Raw 115200 8N1, no flow control, reads never block (the poll does the waiting).
bool ApplyLineSettings(int fd) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// poll for at most `ms`: a signal resumes it with the time left, never with a new whole
// time. Its result: ready descriptors, 0 when the time is up, -1 on any other failure.
int PollFor(pollfd& pfd, int ms) {
  const uint64_t end = clock::TickMs() + static_cast<uint64_t>(std::max(ms, 0));
  for (;;) {
    const int ready = ::poll(&pfd, 1, ms);
    if (ready >= 0 || errno != EINTR) return ready;
    const uint64_t now = clock::TickMs();
    ms = now >= end ? 0 : static_cast<int>(end - now);
  }
}

}  // namespace

CSerial::~CSerial() { Close(); }

bool CSerial::Open(int port) {
  if (m_bOpened) return true;
  if (port <= 0) return false;
  const auto path = ResolvePortPath(static_cast<uint32_t>(port));
  if (!path) return false;
  return OpenPath(*path);
}

bool CSerial::OpenPath(const std::string& path) {
  if (m_bOpened) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // flock holds against root too, so two copies of the tool exclude each other;
  // TIOCEXCL keeps other programs from opening the tty behind our back.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !ApplyLineSettings(fd) || ::ioctl(fd, TIOCEXCL) != 0) {
    ::close(fd);
    return false;
  }
  NoteExclusivePort(fd);
  m_hPort = fd;
  m_bOpened = true;
  m_devicePath = path;
  Purge();
  return true;
}

void CSerial::Close() {
  if (!m_bOpened || m_hPort < 0) return;
  Purge();
  // Without this an ordinary user could not open the tty again after us.
  ::ioctl(m_hPort, TIOCNXCL);
  ForgetExclusivePort(m_hPort);
  ::close(m_hPort);
  m_hPort = -1;
  m_bOpened = false;
  m_devicePath.clear();
}

void CSerial::Purge() {
  if (m_hPort >= 0) ::tcflush(m_hPort, TCIOFLUSH);
}

uint32_t CSerial::BytesWaiting() {
  if (!m_bOpened) return 0;
  int count = 0;
  if (::ioctl(m_hPort, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<uint32_t>(count);
}

size_t CSerial::Read(uint8_t* buffer, size_t size) {
  if (!m_bOpened || size == 0) return 0;
  pollfd pfd{m_hPort, POLLIN, 0};
  if (PollFor(pfd, kReadWindowMs) <= 0 || (pfd.revents & POLLIN) == 0) return 0;
  size_t total = 0;
  while (total < size) {
    const ssize_t got = ::read(m_hPort, buffer + total, size - total);
    if (got > 0) {
      // A short read took all that had arrived: asking again would only be refused.
      if (static_cast<size_t>(got) < size - total) return total + static_cast<size_t>(got);
      total += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // nothing more has arrived (EAGAIN), or the port hung up (EIO)
    }
  }
  return total;
}

bool CSerial::WaitForInput(int ms) {
  if (!m_bOpened) return false;
  pollfd pfd{m_hPort, POLLIN, 0};
  return PollFor(pfd, ms) > 0;
}

size_t CSerial::Write(std::span<const uint8_t> data) {
  if (!m_bOpened) return 0;
  // The driver's write budget, not a wait of the tool: it is never scaled.
  const uint64_t budget = static_cast<uint64_t>(kWriteMsPerByte) * data.size() + kWriteConstantMs;
  const uint64_t start = clock::TickMs();
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(m_hPort, data.data() + written, data.size() - written);
    if (n > 0) {
      // A part went out and the queue is full: wait for room rather than be refused.
      written += static_cast<size_t>(n);
      if (written == data.size()) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN) {
      break;  // EIO: the port hung up, a short write
    }
    const uint64_t elapsed = clock::TickMs() - start;
    if (elapsed >= budget) break;
    pollfd pfd{m_hPort, POLLOUT, 0};
    const int ready = PollFor(pfd, static_cast<int>(budget - elapsed));
    if (ready < 0) break;  // the wait itself failed: a short write, not a spin to the budget
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (pfd.revents & POLLOUT) == 0) {
      break;
    }
  }
  return written;
}

}  // namespace k4
