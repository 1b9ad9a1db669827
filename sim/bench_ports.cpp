/*
 * Carries the bench's line protocol over one stream socket. Send writes a whole request and
 * Receive then reads one answer, gathering any descriptors that travel with it. Attach hands the
 * two descriptors of an accepted answer to its caller, who owns them from then on, and closes
 * those of a refused one. Detach needs nothing from the answer but its arrival.
 */
#include "sim/bench_ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace k4::sim {

bool BenchPorts::Send(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL makes a
    // closed peer show up as an error here and not as a SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(m_socket, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> BenchPorts::Receive(int fds[2]) {
  fds[0] = fds[1] = -1;
  std::string line;
  // The bench answers one line at a time and waits for the next request: read byte-wise
  // so that nothing of a later answer is taken, and keep the descriptors of the first byte.
  for (;;) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(m_socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len includes the header. With a 16-byte header, two descriptors give 24, and (24 -
      // 16) / 4 = 2.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // The first two descriptors are kept in the order sent, master then slave. A surplus one
        // is already open in this process, so it must be closed or it would leak.
        if (i < 2 && fds[i] < 0) {
          fds[i] = fd;
        } else {
          ::close(fd);
        }
      }
    }
    if (byte == '\n') return line;
    line += byte;
  }
}

std::optional<BenchPort> BenchPorts::Attach(const std::string& mode, std::string* error) {
  int fds[2];
  std::optional<std::string> answer;
  if (!Send("attach " + mode) || !(answer = Receive(fds))) {
    if (error != nullptr) *error = "the USB bench is gone";
    return std::nullopt;
  }
  if (answer->rfind("ok ", 0) != 0 || fds[0] < 0 || fds[1] < 0) {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (error != nullptr) *error = "the USB bench answered: " + *answer;
    return std::nullopt;
  }
  return BenchPort{fds[0], fds[1], answer->substr(3)};
}

void BenchPorts::Detach() {
  int fds[2];
  if (!Send("detach")) return;
  // The answer must be read even though its text is unused: left in the socket, it would be taken
  // as the answer to the next Attach.
  Receive(fds);
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace k4::sim
