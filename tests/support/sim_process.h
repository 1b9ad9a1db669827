// The simulated tablet as a child process, for tests: k4-sim (K4_SIM_BINARY) with a
// temporary state directory and port registry, its event lines, its control socket,
// and a plain raw tty client for byte-exact exchanges.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/pty_peer.h"

namespace k4::test {

// A private temporary directory (mode 0700), removed with everything in it.
class SimTempDir {
 public:
  SimTempDir();
  ~SimTempDir();
  SimTempDir(const SimTempDir&) = delete;
  SimTempDir& operator=(const SimTempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

struct SimAttached {
  uint32_t number = 0;
  std::string path;
  std::string mode;
};

class SimProcess {
 public:
  // Starts `binary` (K4_SIM_BINARY) --state `stateDir` --ports-dir `portsDir` plus
  // `args`, with K4_TIME_SCALE set to `timeScale`.
  // `inherit`, when given, is passed on as the child's descriptor 3.
  SimProcess(const std::string& binary, const std::string& stateDir, const std::string& portsDir,
             std::vector<std::string> args = {}, double timeScale = 0.02, int inherit = -1);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The next event line that starts with `prefix` (earlier lines are passed over);
  // nothing when none came within `timeoutMs` or the program ended.
  std::optional<std::string> WaitFor(const std::string& prefix, int timeoutMs = 10000);
  std::optional<SimAttached> WaitAttached(int timeoutMs = 10000);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return m_lines; }
  // One command on the control socket; its answer line (without newline), or
  // "no answer" when the socket could not be used.
  std::string Control(const std::string& command);
  // Tracing of the requests the tablet takes: TraceOn, then TraceOff gives the requests
  // taken in between ("diag 0x41", ...), or nothing when tracing was not confirmed.
  bool TraceOn();
  std::optional<std::vector<std::string>> TraceOff();
  // SIGTERM and wait (bounded); the exit status as from waitpid, or -1.
  int Terminate();
  // The child's process id (to stop and continue it), or -1.
  pid_t Pid() const { return m_pid; }

 private:
  bool ReadLine(std::string& line, int timeoutMs);
  std::string m_stateDir;
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
  std::vector<std::string> m_lines;
  size_t m_traceMark = 0;
};

// A raw tty client of the simulator's port (no framing of its own).
class RawPort {
 public:
  explicit RawPort(const std::string& path);
  ~RawPort();
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;
  bool IsOpen() const { return m_fd >= 0; }
  bool Send(const Bytes& bytes);
  // Reads what arrives until `frames` flags that close a frame have been seen (a flag
  // that is the first byte read opens one) or `timeoutMs` passed; returns the bytes.
  Bytes Receive(int frames = 1, int timeoutMs = 3000);
  // Reads until `count` bytes arrived (an unframed answer of a known length) or
  // `timeoutMs` passed; returns what came.
  Bytes ReceiveCount(size_t count, int timeoutMs = 10000);
  // Sends and receives one answer.
  Bytes Exchange(const Bytes& request, int frames = 1, int timeoutMs = 3000);

 private:
  int m_fd = -1;
};

}  // namespace k4::test
