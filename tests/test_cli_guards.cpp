// k4-upgrade-cli against k4-sim where an operator's ordinary actions could cut a session
// or lose a file: a second copy, a trace file that already exists, an NV action beside a
// session's released files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/instance_lock.h"
#include "cli/options.h"
#include "cli/publish_file.h"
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
// then is refused and deletes nothing; a closed terminal (SIGHUP) and SIGUSR1 do not cut
// it; the session passes once the tablet returns.
TEST(CliGuards, RunningSessionOutlivesASecondCopyAHangupAndSigusr1) {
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

  first->Signal(SIGHUP);
  first->Signal(SIGUSR1);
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

// The working folder has a lock of its own: a second copy with another runtime folder
// (sudo -u, cron, ssh without a login session) but the same HOME and state folder is
// refused, and deletes nothing of the first copy's.
TEST(CliGuards, RefusedOnTheSameWorkingFolderWithAnotherRuntimeFolder) {
  CliWorld world;
  auto first = world.Start({"--no"});
  ASSERT_TRUE(first->WaitForOutput("Searching port", 60000)) << first->Out() << first->Err();
  WriteAll(world.WorkFolder() + "/system.img", "image");
  const std::string runtime = world.Path("other-runtime");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto env = world.Env();
  env["XDG_RUNTIME_DIR"] = runtime;
  CliProcess second(CliBinary(false), {"--no", "--wait", "1"}, env);
  EXPECT_EQ(second.Wait(60000), cli::kExitAnotherCopy) << second.Out() << second.Err();
  EXPECT_TRUE(Contains(second.Err(), kAlreadyRunning)) << second.Err();
  EXPECT_EQ(second.Out(), "");
  EXPECT_TRUE(fs::exists(world.WorkFolder() + "/system.img"));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60000), cli::kExitInterrupted) << first->Out() << first->Err();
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

// Before START there is no session to finish: SIGHUP ends the program like SIGTERM.
TEST(CliGuards, HangupBeforeStartEnds) {
  CliWorld world;
  auto cli = world.Start({"--no"});
  ASSERT_TRUE(cli->WaitForOutput("Searching port", 60000)) << cli->Out() << cli->Err();
  cli->Signal(SIGHUP);
  EXPECT_EQ(cli->Wait(60000), cli::kExitInterrupted) << cli->Out() << cli->Err();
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

// A settings file with the code that others may read: said on stderr, and the program
// goes on (here to its --wait without a tablet).
TEST(CliGuards, SettingsReadableByOthersAreWarnedOfAndTheProgramGoesOn) {
  CliWorld world;
  world.WriteSettings("spc=314159");
  ::chmod(world.Path("config/VeltroUpgrade/settings").c_str(), 0644);
  const auto r = world.Run({"--no", "--wait", "1"}, 60000);
  EXPECT_EQ(r.code, cli::kExitNoDevice) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "readable by others (mode 0644)")) << r.err;
  EXPECT_FALSE(Contains(r.err + r.out, "314159"));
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

// Publishing a finished NV backup under the operator's name, on the file systems an
// operator saves to: with an exclusive rename, and where there is none (USB sticks,
// network mounts: no hard links either) by an exclusive create and a copy, with a folder
// that refuses fsync. A name taken meanwhile is never replaced, and the finished file is
// never deleted unless its copy is complete.
TEST(CliGuards, PublishNeverReplacesAndNeverLosesTheBackup) {
  SimTempDir dir;
  const cli::PublishSteps system = cli::SystemPublishSteps();
  const auto failing = [](int err) {
    return [err](auto&&...) {
      errno = err;
      return -1;
    };
  };
  const struct {
    const char* name;
    int renameErr;  // 0: the system's exclusive rename
    int syncErr;    // 0: the system's folder sync
    bool targetTaken;
    bool targetFolderMissing;
    bool published;
  } cases[] = {
      {"exclusive rename", 0, 0, false, false, true},
      {"no exclusive rename, folder sync EINVAL", EINVAL, EINVAL, false, false, true},
      {"another file system", EXDEV, 0, false, false, true},
      {"name taken, rename", 0, 0, true, false, false},
      {"name taken, copy", EINVAL, 0, true, false, false},
      {"folder sync fails", EINVAL, EIO, false, false, false},
      {"no such folder", EXDEV, 0, false, true, false},
  };
  const std::string backup(136 * 3, '\x5A');
  int n = 0;
  for (const auto& c : cases) {
    const std::string finished = dir / ("finished" + std::to_string(n));
    const std::string target =
        dir / (c.targetFolderMissing ? "missing/target" : "target" + std::to_string(n));
    ++n;
    WriteAll(finished, backup);
    if (c.targetTaken) WriteAll(target, "someone else's");
    cli::PublishSteps steps = system;
    if (c.renameErr != 0) steps.renameNoReplace = failing(c.renameErr);
    if (c.syncErr != 0) steps.syncFolder = failing(c.syncErr);
    std::string why;
    EXPECT_EQ(cli::PublishFile(finished, target, &why, steps), c.published) << c.name << why;
    if (c.published) {
      EXPECT_EQ(ReadAll(target), backup) << c.name;
      EXPECT_FALSE(fs::exists(finished)) << c.name;
    } else {
      EXPECT_FALSE(why.empty()) << c.name;
      EXPECT_EQ(ReadAll(finished), backup) << c.name;
      EXPECT_EQ(fs::exists(target) ? ReadAll(target) : "(none)",
                c.targetTaken ? "someone else's" : "(none)")
          << c.name;
    }
  }
}

// A record of the backup file: item id, reserved, 128 data bytes, status, reserved; all
// little-endian.
std::string NvRecord(uint16_t item, uint8_t fill, uint16_t status) {
  std::string record(136, '\0');
  record[0] = static_cast<char>(item & 0xFF);
  record[1] = static_cast<char>(item >> 8);
  for (size_t i = 4; i < 132; ++i) record[i] = static_cast<char>(fill);
  record[132] = static_cast<char>(status & 0xFF);
  record[133] = static_cast<char>(status >> 8);
  return record;
}

// A wiped tablet, whose IMEI item cannot be read, is the one that most needs a restore:
// its unreadable IMEI counts as another tablet's, refused without --force, restored with it.
TEST(CliGuards, ForcedRestoreOfATabletWithAnUnreadableImei) {
  CliWorld world;
  // Wiped as a flash leaves it: not active until a write brings it back.
  std::filesystem::create_directories(world.SimState());
  std::ofstream(world.SimState() + "/nv.txt") << "550 wiped " << std::string(256, '0') << "\n";
  world.StartSim();
  const std::string file = world.Path("saved.nvm");
  WriteAll(file, NvRecord(22, 0xA5, 0) + NvRecord(550, 0x31, 0));
  const auto refused = world.Run({"--no", "--restore-nv", file}, 120000);
  EXPECT_EQ(refused.code, cli::kExitFailed) << refused.out << refused.err;
  EXPECT_TRUE(Contains(refused.err, "IMEI")) << refused.err;
  EXPECT_TRUE(Contains(refused.err, "--force")) << refused.err;
  std::string restored = "\n22 rw ";
  for (int i = 0; i < 128; ++i) restored += "a5";
  EXPECT_FALSE(Contains(ReadAll(world.SimState() + "/nv.txt"), restored));

  const auto forced = world.Run({"--no", "--restore-nv", file, "--force"}, 120000);
  EXPECT_EQ(forced.code, cli::kExitPassed) << forced.out << forced.err;
  EXPECT_TRUE(Contains(ReadAll(world.SimState() + "/nv.txt"), restored));
  EXPECT_EQ(ReadAll(file), NvRecord(22, 0xA5, 0) + NvRecord(550, 0x31, 0));  // kept
}

}  // namespace
}  // namespace k4::test
