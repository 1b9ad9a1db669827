// k4-upgrade-cli as a child process against a k4-sim child, each test in a world of its
// own: temporary HOME and XDG folders, port registry and simulator state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_process.h"

namespace k4::test {

// The console program of this build: the full package for *_fullpkg tests, else small.
std::string CliBinary(bool fullPackage);

class CliProcess {
 public:
  // With `terminal`, standard input, output and error are one pseudo-terminal.
  CliProcess(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, bool terminal = false);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Waits until `text` has appeared on stdout or stderr (at or after byte `from` of
  // each); false after `timeoutMs` or when the program ended without it.
  bool WaitForOutput(const std::string& text, int timeoutMs, size_t from = 0);
  // Types `text` on the terminal.
  void Type(const std::string& text);
  void Signal(int signo);
  // Waits until the program has stopped (SIGTSTP's default, not a refusal); false after
  // `timeoutMs` or when it ended.
  bool WaitStopped(int timeoutMs);
  // The exit code, or -1 when the program had to be killed after `timeoutMs`, or -2 when
  // it died of a signal.
  int Wait(int timeoutMs);
  const std::string& Out() const { return m_out; }
  const std::string& Err() const { return m_err; }

 private:
  bool Pump(int timeoutMs);
  pid_t m_pid = -1;
  int m_outFd = -1;
  int m_errFd = -1;
  std::string m_out;
  std::string m_err;
  int m_status = 0;
  bool m_exited = false;
};

// One test's world: folders, the simulator, the program's environment.
class CliWorld {
 public:
  explicit CliWorld(double timeScale = 0.02);
  ~CliWorld();

  // Starts k4-sim with `args` and waits for its port.
  void StartSim(const std::vector<std::string>& args = {});
  SimProcess& Sim() { return *m_sim; }
  // Starts one more k4-sim in the same port registry, with its state in the folder `name`
  // of this world, and waits for its port.
  std::unique_ptr<SimProcess> StartOtherSim(const std::string& name,
                                            const std::vector<std::string>& args = {});
  std::string SimState() const { return m_dir / "sim"; }
  std::string WorkFolder() const { return m_dir / "state/VeltroUpgrade"; }
  std::string Path(const std::string& name) const { return m_dir / name; }
  // Writes the settings file with this line.
  void WriteSettings(const std::string& line);
  std::map<std::string, std::string> Env() const;

  std::unique_ptr<CliProcess> Start(const std::vector<std::string>& args, bool fullPackage = false,
                                    bool terminal = false);
  // Runs the program to its end (bounded by `timeoutMs`); stderr without the test
  // settings line.
  struct Result {
    int code = -1;
    std::string out;
    std::string err;
  };
  Result Run(const std::vector<std::string>& args, int timeoutMs = 120000,
             bool fullPackage = false);

 private:
  SimTempDir m_dir;
  double m_timeScale;
  std::unique_ptr<SimProcess> m_sim;
};

// Whether `text` holds `part`.
bool Contains(const std::string& text, const std::string& part);
// The bytes of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);
// The text without the line in which a program names the test settings in force (the
// worlds of these tests set K4_TIME_SCALE and K4_PORTS_DIR).
std::string WithoutTestSettingsLine(std::string text);
// The simulator's NV items as its nv.txt holds them: item -> "flag hex".
std::map<int, std::string> SimNvItems(const std::string& nvTxtPath);

// Who a simulated tablet is, as its identity.txt in `stateDir` holds it.
struct SimIdentity {
  std::optional<uint32_t> esn;  // nothing when the file has none
  std::string serial;           // empty: the tablet has none
};
SimIdentity ReadSimIdentity(const std::string& stateDir);

// "Succeed!  It costs M minutes and S seconds." with any whole numbers.
bool IsSucceedText(const std::string& text);

// The status lines of the program's plain output (lines that are not Port:, State:,
// Ratio: or SW Version: lines).
std::vector<std::string> StatusLines(const std::string& out);

}  // namespace k4::test
