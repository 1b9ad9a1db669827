// k4-upgrade-cli against k4-sim where an operator's ordinary actions could cut a session
// or lose a file: a second copy, a trace file that already exists, an NV action beside a
// session's released files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/instance_lock.h"
#include "cli/options.h"
#include "support/cli_process.h"

namespace k4::test {
namespace {

namespace fs = std::filesystem;

constexpr char kTitle[] = "Norla_K4 Upgrade Tool";
constexpr char kAlreadyRunning[] =
    "Norla_K4 Upgrade Tool: The program has been running. Cannot open it again!";

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets a variable of this process for one scope (the lock is taken in process).
class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVar() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// A session waiting for the operator's manual reset (its images written, the tablet not
// back) is a session that cannot end on its own: a second copy of either kind started
// then is refused, deletes nothing, and the session passes once the tablet returns.
TEST(CliGuards, SecondCopyIsRefusedAndTheRunningSessionPasses) {
  CliWorld world;
  world.StartSim({"--fault", "noreturn:once"});
  auto first = world.Start({"--no"});
  ASSERT_TRUE(first->WaitForOutput("State: RESET", 300000)) << first->Out() << first->Err();
  ASSERT_TRUE(fs::exists(world.WorkFolder() + "/armprgXQR.bin"));

  const std::string backup = world.Path("second.nvm");
  const struct {
    std::vector<std::string> args;
  } seconds[] = {{{"--no", "--wait", "1"}}, {{"--no", "--backup-nv", backup}}};
  for (const auto& second : seconds) {
    const auto r = world.Run(second.args, 60000);
    EXPECT_EQ(r.code, cli::kExitAnotherCopy) << second.args[1] << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, kAlreadyRunning)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(world.WorkFolder() + "/armprgXQR.bin"));
  EXPECT_TRUE(fs::exists(world.WorkFolder() + "/NvBackUp.nvm"));

  EXPECT_EQ(world.Sim().Control("manual-reset"), "ok");
  EXPECT_EQ(first->Wait(300000), cli::kExitPassed) << first->Out() << first->Err();
}

// The window takes the same lock: the console program is refused while it runs.
TEST(CliGuards, RefusedWhileTheWindowHoldsTheLock) {
  CliWorld world;
  const auto env = world.Env();
  ScopedVar runtime("XDG_RUNTIME_DIR", env.at("XDG_RUNTIME_DIR"));
  InstanceLock window(kTitle);
  ASSERT_EQ(window.GetState(), InstanceLock::State::Acquired);
  const auto r = world.Run({"--no", "--wait", "1"}, 60000);
  EXPECT_EQ(r.code, cli::kExitAnotherCopy) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, kAlreadyRunning)) << r.err;
  EXPECT_FALSE(fs::exists(world.WorkFolder()));
}

// No private folder for the lock: refused with the folder named, never run unlocked.
TEST(CliGuards, UnusableLockFolderRefusesToRun) {
  CliWorld world;
  world.StartSim();
  const std::string open = world.Path("open");
  const std::string tmp = world.Path("tmp");
  fs::create_directories(open);
  fs::create_directories(tmp);
  ::chmod(open.c_str(), 0777);
  const std::string fallback = tmp + "/k4-runtime-" + std::to_string(::geteuid());
  fs::create_directory_symlink(world.Path("run"), fallback);
  auto env = world.Env();
  env["XDG_RUNTIME_DIR"] = open;
  env["TMPDIR"] = tmp;
  CliProcess cli(CliBinary(false), {"--no", "--wait", "1"}, env);
  EXPECT_EQ(cli.Wait(60000), cli::kExitAnotherCopy) << cli.Out() << cli.Err();
  EXPECT_TRUE(Contains(cli.Err(), fallback)) << cli.Err();
  EXPECT_TRUE(Contains(cli.Err(), open)) << cli.Err();
  EXPECT_EQ(cli.Out(), "");
  EXPECT_FALSE(fs::exists(world.WorkFolder()));
}

// A stand-alone NV action never deletes a session's released files, even when it gives up.
TEST(CliGuards, NvActionLeavesReleasedFiles) {
  CliWorld world;
  fs::create_directories(world.WorkFolder());
  WriteAll(world.WorkFolder() + "/system.img", "image");
  const auto r = world.Run({"--no", "--wait", "1", "--backup-nv", world.Path("b.nvm")}, 60000);
  EXPECT_EQ(r.code, cli::kExitNoDevice) << r.out << r.err;
  EXPECT_EQ(ReadAll(world.WorkFolder() + "/system.img"), "image");
}

// --trace never replaces a file: an existing one (or a link to one) is refused at once,
// before the lock, the settings or the tablet, and its bytes stay.
TEST(CliGuards, TraceRefusesAnExistingFile) {
  CliWorld world;
  const std::string canary = world.Path("canary");
  WriteAll(canary, "operator's notes");
  const std::string link = world.Path("link");
  fs::create_symlink(canary, link);
  const std::string dangling = world.Path("dangling");
  fs::create_symlink(world.Path("nowhere"), dangling);
  world.WriteSettings("spc=12345x");  // a bad settings file would say 78: the trace comes first
  for (const std::string& path : {canary, link, dangling}) {
    const auto r = world.Run({"--no", "--wait", "1", "--trace", path}, 60000);
    EXPECT_EQ(r.code, cli::kExitUsage) << path << r.err;
    EXPECT_TRUE(Contains(r.err, "already exists")) << r.err;
  }
  EXPECT_EQ(ReadAll(canary), "operator's notes");
  EXPECT_FALSE(fs::exists(world.Path("nowhere")));
}

}  // namespace
}  // namespace k4::test
