// What every installed program says about itself: its version and the test settings in
// force; k4-sim's control command for a running simulator, and its manual page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "support/sim_process.h"

namespace k4 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command line; its exit code, stdout and stderr.
Result RunShell(const std::string& commandLine) {
  test::SimTempDir dir;
  const std::string errPath = dir / "stderr";
  Result r;
  FILE* pipe = popen((commandLine + " 2>" + Quoted(errPath) + " </dev/null").c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) r.out += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(errPath);
  return r;
}

const std::string kSim = K4_SIM_BINARY;

struct Program {
  std::string name;
  std::string path;
};

std::vector<Program> Programs() {
  std::vector<Program> programs = {{"k4-sim", kSim},
                                   {"k4-upgrade-cli", std::string(K4_BUILD_DIR) + "/cli/k4-upgrade-cli-small"}};
#ifdef K4_WINDOW_BINARY
  programs.push_back({"k4-upgrade", K4_WINDOW_BINARY});
#endif
  return programs;
}

// Every program prints the one version beside the tool's version text, and one line on
// stderr for the test settings that are set, none when none is.
TEST(Programs, VersionAndTestSettingsLine) {
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string settings;  // expected after "<program>: test settings in force:"
  } cases[] = {
      {{}, ""},
      {{{"K4_TIME_SCALE", "0.01"}}, " K4_TIME_SCALE=0.01"},
      {{{"K4_PORTS_DIR", "/tmp/k4 ports"}, {"K4_DRIVER_ROOT", "/tmp/root"}},
       " K4_PORTS_DIR=/tmp/k4 ports K4_DRIVER_ROOT=/tmp/root"},
      {{{"K4_TIME_SCALE", ""}, {"K4_DRIVER_ROOT", "/r"}}, " K4_DRIVER_ROOT=/r"},  // empty is not set
  };
  for (const Program& program : Programs()) {
    for (const auto& c : cases) {
      std::string env = "env -u K4_TIME_SCALE -u K4_PORTS_DIR -u K4_DRIVER_ROOT";
      for (const auto& [name, value] : c.env) env += " " + Quoted(name + "=" + value);
      SCOPED_TRACE(env + " " + program.name);
      const Result r = RunShell(env + " " + Quoted(program.path) + " --version");
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, program.name + " 1.0.0.1 (KRMW_DL_K4PRENRLV1.0.0B01)\n");
      EXPECT_EQ(r.err, c.settings.empty() ? "" : program.name + ": test settings in force:" + c.settings + "\n");
    }
  }
}

#ifdef K4_WINDOW_BINARY
// The window program takes --station and Qt's own options; anything else is refused with
// the usage before any window opens.
TEST(Programs, WindowRefusesUnknownArguments) {
  const struct {
    std::string args;
    int code;
    std::string said;  // on stderr, or on stdout for --help
  } cases[] = {
      {"--bogus", 64, "k4-upgrade: Unknown option 'bogus'."},
      {"--station=2", 64, "k4-upgrade: Unexpected value after '--station'."},
      {"--station extra", 64, "k4-upgrade: unexpected argument 'extra'."},
      {"--help", 0, "Usage: k4-upgrade [--station]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = RunShell("env -u K4_TIME_SCALE QT_QPA_PLATFORM=offscreen " + Quoted(K4_WINDOW_BINARY) + " " +
                              c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(c.code == 0 ? r.out : r.err, HasSubstr(c.said));
    if (c.code != 0) {
      EXPECT_THAT(r.err, HasSubstr("Usage: k4-upgrade [--station]"));
    }
  }
}
#endif

// `k4-sim control DIR COMMAND...` drives a running simulator without any other program.
TEST(Programs, SimControlCommand) {
  test::SimTempDir dir;
  test::SimProcess sim(kSim, dir / "state", dir / "ports");
  ASSERT_TRUE(sim.WaitAttached());
  const std::string control = "env -u K4_TIME_SCALE " + Quoted(kSim) + " control " + Quoted(dir / "state");

  Result r = RunShell(control + " status");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("ok"));
  r = RunShell(control + " unplug");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_TRUE(sim.WaitFor("detached"));
  // The simulator's refusal is printed and fails the command.
  r = RunShell(control + " unplug");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, StartsWith("error"));
  // The words of a command are joined: a fault with its fields.
  r = RunShell(control + " fault nak:0x0F:reason=7:once");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = RunShell(control + " plug");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(sim.WaitAttached());

  r = RunShell("env -u K4_TIME_SCALE " + Quoted(kSim) + " control " + Quoted(dir / "nothing") + " status");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no simulator answers on " + dir / "nothing/control"));
  r = RunShell("env -u K4_TIME_SCALE " + Quoted(kSim) + " control " + Quoted(dir / "state"));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("usage: k4-sim control STATE-DIR COMMAND"));
}

// The manual page names every fault kind that --help lists, and drives the control
// channel with k4-sim itself.
TEST(Programs, SimManualPageListsEveryFaultKind) {
  const Result help = RunShell("env -u K4_TIME_SCALE " + Quoted(kSim) + " --help");
  ASSERT_EQ(help.code, 0);
  const std::string page = ReadFile(std::string(K4_SOURCE_DIR) + "/sim/k4-sim.1.scd");
  ASSERT_FALSE(page.empty());
  // --help's fault lines: four blanks, then the kind, then its fields or blanks.
  std::set<std::string> kinds;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 5 || line.compare(0, 4, "    ") != 0 || !std::islower(static_cast<unsigned char>(line[4])))
      continue;
    size_t end = 4;
    while (end < line.size() && std::islower(static_cast<unsigned char>(line[end]))) ++end;
    if (end < line.size() && (line[end] == '[' || line[end] == ':' || line[end] == ' ')) kinds.insert(line.substr(4, end - 4));
  }
  EXPECT_GE(kinds.size(), 19u);
  for (const std::string& kind : kinds) EXPECT_THAT(page, HasSubstr("*" + kind + "*")) << kind;
  EXPECT_THAT(page, Not(HasSubstr("socat")));
  EXPECT_THAT(page, HasSubstr("k4-sim control"));
}

}  // namespace
}  // namespace k4
