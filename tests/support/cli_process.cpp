/*
 * Runs the console program and the simulator as children in a temporary set of folders and
 * collects what they leave for the tests to check. CliWorld makes the folders and the environment
 * that points at them, and starts a CliProcess in it. Output is read only while a waiting call
 * runs: WaitForOutput, WaitStopped and Wait all go through Pump, which appends to the buffers
 * behind Out and Err. The same calls reap the child, and m_exited records this so that its id is
 * not waited for or signalled again. The free functions at the end parse output and simulator
 * files.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace k4::test {
namespace {

// A steady clock keeps the timeouts right when the system time is changed during a test.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string CliBinary(bool fullPackage) {
  return std::string(K4_BUILD_DIR) +
         (fullPackage ? "/cli/k4-upgrade-cli" : "/cli/k4-upgrade-cli-small");
}

CliProcess::CliProcess(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, bool terminal) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn; the
  // list has to end with a null pointer. The environment below is built the same way.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry is dropped when `env` has the same name, so the child does not see two
    // values for, say, HOME.
    if (!env.contains(entry.substr(0, entry.find('=')))) envs.push_back(entry);
  }
  for (const auto& [name, value] : env) envs.push_back(name + "=" + value);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int childFds[2] = {-1, -1};
  if (terminal) {
    // O_NOCTTY keeps the new terminal from becoming the test's own controlling terminal, and
    // O_CLOEXEC keeps the master out of the child.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pty");
    const std::string slave = ::ptsname(master);
    // Attributes take effect before file actions, so the child already leads a new session when it
    // opens the slave. On Linux this makes it the child's controlling terminal, and typed control
    // characters can then reach it as signals.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // Both output streams arrive through the master, so m_errFd stays -1 and Err() stays empty in
    // this mode.
    m_outFd = master;
  } else {
    int out[2], err[2];
    // Close-on-exec applies to these descriptors but not to the copies made by dup2, so the child
    // keeps just its standard streams from the pipes.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // A process group of its own under this process: never orphaned, so that a stop signal
    // stops it as under a shell, however the test itself was started (the kernel discards
    // SIGTSTP's stop in an orphaned group).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    m_outFd = out[0];
    m_errFd = err[0];
    childFds[0] = out[1];
    childFds[1] = err[1];
  }
  const int rc = posix_spawn(&m_pid, binary.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its copies of the write ends, or the pipes would never report their
  // end after the child is gone. With a terminal both entries are -1.
  for (const int fd : childFds) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    m_pid = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

// A test that fails early may leave the program running; it is killed and then reaped, so that no
// zombie remains.
CliProcess::~CliProcess() {
  if (m_pid > 0 && !m_exited) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &m_status, 0);
  }
  for (const int fd : {m_outFd, m_errFd}) {
    if (fd >= 0) ::close(fd);
  }
}

// Reads at most one block of 4096 bytes from each ready stream. True means that bytes arrived;
// false may be a timeout, an error or the end of the streams, so callers must ask waitpid whether
// the child has ended.
bool CliProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
  const int count = m_errFd >= 0 ? 2 : 1;
  if (::poll(fds, count, timeoutMs) <= 0) return false;
  bool any = false;
  for (int i = 0; i < count; ++i) {
    // A hang-up can come while bytes are still buffered, so it is read like ordinary input.
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? m_out : m_err).append(buf, static_cast<size_t>(n));
      any = true;
    }
  }
  return any;
}

bool CliProcess::WaitForOutput(const std::string& text, int timeoutMs, size_t from) {
  const int64_t end = NowMs() + timeoutMs;
  // Searches the gathered text again on each pass, because a match may be split between two reads,
  // such as "Downloading sys" and "tem.img...".
  auto found = [&] {
    return (m_out.size() >= from && m_out.find(text, from) != std::string::npos) ||
           (m_err.size() >= from && m_err.find(text, from) != std::string::npos);
  };
  for (;;) {
    if (found()) return true;
    const int64_t left = end - NowMs();
    if (left <= 0) return false;
    // Slices of at most 100 ms let the loop notice an exit that came without output.
    if (!Pump(static_cast<int>(std::min<int64_t>(left, 100)))) {
      int status = 0;
      if (!m_exited && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        m_status = status;
      }
      // The last output may still be buffered when the exit is seen, so the answer is final only
      // once a read brings nothing more.
      if (m_exited && !Pump(0)) return found();
    }
  }
}

// Meant for a process started with `terminal`: there m_outFd is the master, and what is written to
// it reaches the child as typed input. Otherwise standard input is /dev/null.
void CliProcess::Type(const std::string& text) {
  (void)!::write(m_outFd, text.data(), text.size());
}

void CliProcess::Signal(int signo) {
  // After the child is reaped its id may belong to another process, and kill with -1 would signal
  // every process it may reach.
  if (m_pid > 0 && !m_exited) ::kill(m_pid, signo);
}

bool CliProcess::WaitStopped(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (!m_exited && NowMs() <= end) {
    // Keeps emptying the pipes, since a child blocked on a full pipe would not get as far as
    // stopping.
    Pump(50);
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child as well as an ended one; any other result
    // means no change yet.
    if (::waitpid(m_pid, &status, WNOHANG | WUNTRACED) != m_pid) continue;
    if (WIFSTOPPED(status)) return true;
    // The child has been reaped here, so the status is stored for a later Wait, which could not
    // obtain it again.
    m_exited = true;
    m_status = status;
  }
  return false;
}

int CliProcess::Wait(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (!m_exited) {
    Pump(50);
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exited = true;
      m_status = status;
      break;
    }
    if (NowMs() > end) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &m_status, 0);
      m_exited = true;
      return -1;
    }
  }
  // Takes what was still buffered at the exit, so that Out() and Err() are complete when the code
  // is returned.
  while (Pump(0)) {
  }
  return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -2;
}

CliWorld::CliWorld(double timeScale) : m_timeScale(timeScale) {
  // The folders match those named by Env(). "run" is limited to its owner below, as the XDG rules
  // ask of XDG_RUNTIME_DIR.
  for (const char* sub : {"home", "state", "config", "run", "ports", "sim"}) {
    std::filesystem::create_directories(m_dir / sub);
  }
  ::chmod((m_dir / "run").c_str(), 0700);
}

CliWorld::~CliWorld() = default;

void CliWorld::StartSim(const std::vector<std::string>& args) { m_sim = StartOtherSim("sim", args); }

std::unique_ptr<SimProcess> CliWorld::StartOtherSim(const std::string& name,
                                                    const std::vector<std::string>& args) {
  // Each simulator has its own state folder but shares "ports", which is how one environment lets
  // the program find them all.
  std::filesystem::create_directories(m_dir / name);
  auto sim = std::make_unique<SimProcess>(K4_SIM_BINARY, m_dir / name, m_dir / "ports", args,
                                          m_timeScale);
  if (!sim->WaitAttached()) throw std::runtime_error("k4-sim did not attach");
  return sim;
}

void CliWorld::WriteSettings(const std::string& line) {
  std::filesystem::create_directories(m_dir / "config/VeltroUpgrade");
  const std::string path = m_dir / "config/VeltroUpgrade/settings";
  // Replaces any earlier settings, so one call is one whole file. The stream closes with this
  // statement, and mode 0600 then keeps LoadSettings from warning about a readable service code.
  std::ofstream(path) << line << "\n";
  ::chmod(path.c_str(), 0600);
}

std::map<std::string, std::string> CliWorld::Env() const {
  std::ostringstream scale;
  // Stream formatting writes 0.02 as "0.02", without the trailing zeros of std::to_string.
  scale << m_timeScale;
  return {{"HOME", m_dir / "home"},
          {"XDG_STATE_HOME", m_dir / "state"},
          {"XDG_CONFIG_HOME", m_dir / "config"},
          {"XDG_RUNTIME_DIR", m_dir / "run"},
          {"XDG_DATA_HOME", m_dir / "home"},
          {"K4_PORTS_DIR", m_dir / "ports"},
          {"K4_TIME_SCALE", scale.str()}};
}

std::unique_ptr<CliProcess> CliWorld::Start(const std::vector<std::string>& args, bool fullPackage,
                                            bool terminal) {
  return std::make_unique<CliProcess>(CliBinary(fullPackage), args, Env(), terminal);
}

CliWorld::Result CliWorld::Run(const std::vector<std::string>& args, int timeoutMs,
                               bool fullPackage) {
  // Started without a terminal, so the two output streams stay apart in the result.
  auto cli = Start(args, fullPackage);
  Result result;
  result.code = cli->Wait(timeoutMs);
  result.out = cli->Out();
  result.err = WithoutTestSettingsLine(cli->Err());
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string WithoutTestSettingsLine(std::string text) {
  const size_t at = text.find(": test settings in force:");
  if (at == std::string::npos) return text;
  // The whole line around the match goes, with its own line break: "a\nx: test settings in force:
  // y\nb" becomes "a\nb". The first and last lines have no break on one side, hence the two npos
  // cases.
  const size_t lineBreakBefore = text.rfind('\n', at);
  const size_t lineBreakAfter = text.find('\n', at);
  const size_t start = lineBreakBefore == std::string::npos ? 0 : lineBreakBefore + 1;
  const size_t stop = lineBreakAfter == std::string::npos ? text.size() : lineBreakAfter + 1;
  text.erase(start, stop - start);
  return text;
}

SimIdentity ReadSimIdentity(const std::string& stateDir) {
  SimIdentity identity;
  std::istringstream in(ReadAll(stateDir + "/identity.txt"));
  for (std::string line; std::getline(in, line);) {
    // Base 0 lets the prefix choose the number system, so "esn=0x80" gives 128. Text that is not a
    // number makes stoul throw.
    if (line.starts_with("esn=")) identity.esn = static_cast<uint32_t>(std::stoul(line.substr(4), nullptr, 0));
    if (line.starts_with("serial=")) identity.serial = line.substr(7);
  }
  return identity;
}

std::map<int, std::string> SimNvItems(const std::string& nvTxtPath) {
  std::map<int, std::string> items;
  std::istringstream in(ReadAll(nvTxtPath));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int item = 0;
    std::string flag, hex;
    // Fields are split at blanks: "22 1 a5" is stored as item 22 with "1 a5". A later line for the
    // same item replaces the earlier one.
    fields >> item >> flag >> hex;
    items[item] = flag + " " + hex;
  }
  return items;
}

bool IsSucceedText(const std::string& text) {
  std::istringstream in(text);
  std::string succeed, it, costs, minutes, and_, seconds;
  unsigned m = 0, sec = 0;
  if (text.rfind("Succeed!  It costs ", 0) != 0) return false;
  in >> succeed >> it >> costs >> m >> minutes >> and_ >> sec >> seconds;
  // Reading with >> forgives extra blanks and leading zeros, so the sentence is rebuilt from the
  // numbers and compared. "03 minutes" is read as 3, comes back as "3 minutes" and is refused.
  return !in.fail() && minutes == "minutes" && and_ == "and" && seconds == "seconds." &&
         in.peek() == EOF &&
         text == "Succeed!  It costs " + std::to_string(m) + " minutes and " + std::to_string(sec) +
                     " seconds.";
}

std::vector<std::string> StatusLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    bool other = false;
    // The prefix must stand at the start of the line. "NV backup: " lines are left out too, while
    // empty lines are kept.
    for (const char* prefix : {"Port: ", "State: ", "Ratio: ", "SW Version: ", "NV backup: "}) {
      if (line.rfind(prefix, 0) == 0) other = true;
    }
    if (!other) lines.push_back(line);
  }
  return lines;
}

}  // namespace k4::test
