/*
 * Spawns the simulator with its standard output on a pipe, splits that output into event lines,
 * and offers a raw tty client beside it. ReadLine is the one place that takes output from the
 * pipe: it appends each full line to m_lines, and WaitFor, WaitAttached and TraceOff build on it.
 * Nothing is read between those calls, so m_lines grows only while one of them runs. RawPort
 * shares no state with SimProcess and needs just a tty path.
 */
#include "support/sim_process.h"

#include "sim/control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace k4::test {
namespace {

// Steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SimTempDir::SimTempDir() {
  // mkdtemp writes the final name over the six X characters, so the path is stored only after the
  // call.
  std::string pattern = (std::filesystem::temp_directory_path() / "k4simXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

SimTempDir::~SimTempDir() {
  // With an error_code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

SimProcess::SimProcess(const std::string& binary, const std::string& stateDir, const std::string& portsDir,
                       std::vector<std::string> args, double timeScale, int inherit)
    : m_stateDir(stateDir) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below makes a copy on its
  // standard output that survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {binary, "--state", stateDir, "--ports-dir", portsDir};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into argv's strings, so argv must not change from here until the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited entry, so the child finds a single K4_TIME_SCALE; 14 is the length of the
    // name with its equals sign.
    if (std::strncmp(*e, "K4_TIME_SCALE=", 14) != 0) env.emplace_back(*e);
  }
  std::ostringstream scale;
  scale << "K4_TIME_SCALE=" << timeScale;
  env.push_back(scale.str());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (inherit >= 0) posix_spawn_file_actions_adddup2(&actions, inherit, 3);
  const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent's write end is closed by now; while it stayed open, reads would never see end of
  // file after the child ends.
  m_out = pipeFds[0];
  if (rc != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

SimProcess::~SimProcess() {
  Terminate();
  if (m_out >= 0) ::close(m_out);
}

// Polls up to 500 times, 10 ms apart, so the child has about five seconds to leave before SIGKILL.
// Setting m_pid to -1 after reaping makes a second call, such as the destructor's, return at once
// and never signal a reused process id.
int SimProcess::Terminate() {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return status;
    }
    ::usleep(10000);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  return -1;
}

// Buffered lines are served before the deadline is looked at, so even a timeout of 0 returns a
// line that has already arrived. One read may bring several lines or part of one; the rest waits
// in m_buffer.
bool SimProcess::ReadLine(std::string& line, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    const size_t eol = m_buffer.find('\n');
    if (eol != std::string::npos) {
      line = m_buffer.substr(0, eol);
      m_buffer.erase(0, eol + 1);
      m_lines.push_back(line);
      return true;
    }
    const int64_t left = end - NowMs();
    if (left <= 0 || m_out < 0) return false;
    pollfd pfd{m_out, POLLIN, 0};
    // On a timeout or an interrupted poll the loop goes round and works out the remaining time
    // anew.
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) return false;
    m_buffer.append(buf, static_cast<size_t>(n));
  }
}

// The deadline covers the whole search, not each line. Lines passed over are consumed: a later
// WaitFor cannot match them, though they stay in m_lines.
std::optional<std::string> SimProcess::WaitFor(const std::string& prefix, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  std::string line;
  while (ReadLine(line, static_cast<int>(std::max<int64_t>(0, end - NowMs())))) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

std::optional<SimAttached> SimProcess::WaitAttached(int timeoutMs) {
  const auto line = WaitFor("attached ", timeoutMs);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string word;
  std::string com;
  SimAttached a;
  in >> word >> com >> a.path >> a.mode;
  // The digits after the prefix become the number, so COM7 gives 7.
  if (com.rfind("COM", 0) != 0) return std::nullopt;
  a.number = static_cast<uint32_t>(std::stoul(com.substr(3)));
  return a;
}

std::string SimProcess::Control(const std::string& command) {
  return sim::SendControlCommand(m_stateDir, command, 5000, nullptr).value_or("no answer");
}

bool SimProcess::TraceOn() {
  m_traceMark = m_lines.size();
  return Control("trace on") == "ok";
}

std::optional<std::vector<std::string>> SimProcess::TraceOff() {
  // Waiting for this note pulls all the lines before it into m_lines, so the scan below sees each
  // request printed ahead of it.
  if (Control("trace off") != "ok" || !WaitFor("note trace off")) return std::nullopt;
  std::vector<std::string> requests;
  static const std::string kPrefix = "note request ";
  for (size_t i = m_traceMark; i < m_lines.size(); ++i) {
    if (m_lines[i].rfind(kPrefix, 0) == 0) requests.push_back(m_lines[i].substr(kPrefix.size()));
  }
  return requests;
}

RawPort::RawPort(const std::string& path) {
  // O_NOCTTY keeps the port from becoming the test's controlling terminal; O_NONBLOCK lets the
  // read loops below drain it and return to their deadline.
  m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) return;
  termios tio{};
  ::tcgetattr(m_fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(m_fd, TCSANOW, &tio);
}

RawPort::~RawPort() {
  if (m_fd >= 0) ::close(m_fd);
}

bool RawPort::Send(const Bytes& bytes) {
  size_t done = 0;
  const int64_t end = NowMs() + 5000;
  while (done < bytes.size() && NowMs() < end) {
    const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The port took nothing, so wait up to 50 ms for room; the five-second limit ends the
    // attempts.
    pollfd pfd{m_fd, POLLOUT, 0};
    ::poll(&pfd, 1, 50);
  }
  return done == bytes.size();
}

Bytes RawPort::Receive(int frames, int timeoutMs) {
  Bytes out;
  int closed = 0;
  const int64_t end = NowMs() + timeoutMs;
  while (closed < frames && NowMs() < end) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    uint8_t b = 0;
    // Reading byte by byte leaves what follows the last wanted flag in the tty for the next call.
    while (closed < frames && ::read(m_fd, &b, 1) == 1) {
      // A flag opens a frame when it comes first or right after another flag. In 7E 01 7E 7E 02 7E
      // the second and fourth flags close, giving two frames.
      const bool opener = b == 0x7E && (out.empty() || out.back() == 0x7E);
      out.push_back(b);
      if (b == 0x7E && !opener) ++closed;
    }
  }
  return out;
}

Bytes RawPort::ReceiveCount(size_t count, int timeoutMs) {
  Bytes out;
  const int64_t end = NowMs() + timeoutMs;
  while (out.size() < count && NowMs() < end) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    uint8_t b = 0;
    while (out.size() < count && ::read(m_fd, &b, 1) == 1) out.push_back(b);
  }
  return out;
}

Bytes RawPort::Exchange(const Bytes& request, int frames, int timeoutMs) {
  if (!Send(request)) return {};
  return Receive(frames, timeoutMs);
}

}  // namespace k4::test
