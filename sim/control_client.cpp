/*
 * Sends one command to a running simulator over the Unix socket in its state directory and waits a
 * limited time for one line back. RunControlCommand joins the command-line words and hands them to
 * SendControlCommand, which opens a new connection for each command. A failure to connect, send or
 * receive comes back as text, while an answer that reports an error is still returned as an
 * answer; only RunControlCommand turns both into exit status 1.
 */
#include "sim/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/clock.h"

namespace k4::sim {
namespace {

constexpr int kAnswerTimeoutMs = 5000;

class Socket {
 public:
  // The constructor can't report a failure; the descriptor is then -1, which the user of the class
  // has to check before connecting.
  Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::string ControlSocketPathOf(const std::string& stateDir) { return stateDir + "/control"; }

std::optional<std::string> SendControlCommand(const std::string& stateDir, const std::string& command,
                                              int timeoutMs, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  const std::string path = ControlSocketPathOf(stateDir);
  if (command.find('\n') != std::string::npos) return fail("a command is one line");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, hence >=. On Linux sun_path has 108 bytes, so the
  // longest path accepted is 107.
  if (path.size() >= sizeof addr.sun_path) return fail("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Socket socket;
  if (socket.fd() < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("no simulator answers on " + path + ": " + std::strerror(errno));
  }
  const std::string line = command + "\n";
  if (::send(socket.fd(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return fail("cannot send to " + path + ": " + std::strerror(errno));
  }
  std::string answer;
  // The end time is fixed once, so an answer arriving in pieces doesn't extend the wait: with 5000
  // ms, a piece after 3000 ms leaves 2000 ms for the rest.
  const uint64_t end = clock::TickMs() + static_cast<uint64_t>(timeoutMs);
  while (answer.find('\n') == std::string::npos) {
    const uint64_t now = clock::TickMs();
    if (now >= end) return fail("no answer from " + path);
    pollfd pfd{socket.fd(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the clock check, which decides whether to give
    // up. The wait passed is above 0 here, because now < end.
    if (::poll(&pfd, 1, static_cast<int>(end - now)) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the simulator closed " + path + " without an answer");
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer.substr(0, answer.find('\n'));
}

int RunControlCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cerr << "k4-sim: usage: k4-sim control STATE-DIR COMMAND...\nTry 'k4-sim --help'.\n";
    return 2;
  }
  std::string command;
  // args[0] is the state directory, so the words start at 1: {"dir", "a", "b"} sends "a b".
  for (size_t i = 1; i < args.size(); ++i) command += (i > 1 ? " " : "") + args[i];
  std::string error;
  const std::optional<std::string> answer = SendControlCommand(args[0], command, kAnswerTimeoutMs, &error);
  if (!answer) {
    std::cerr << "k4-sim: " << error << "\n";
    return 1;
  }
  std::cout << *answer << "\n";
  return answer->rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace k4::sim
