// k4-upgrade-cli and the signals an operator sends, against k4-sim, run as an ordinary
// user (nobody, when the tests run as root) so that the port's access rules are the
// operator's: Ctrl+Z during a session is refused with a note and the session goes on
// (before START it stops the program as usual);
// after a SIGTERM'd session the port opens again for the same user's --recover. And
// with --json on a terminal Ctrl+C asks before it ends a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/options.h"
#include "support/cli_process.h"
#include "support/nv_fixture.h"

namespace k4::test {
namespace {

constexpr uid_t kNobody = 65534;

// `binary` as the ordinary user: through setpriv when we are root.
std::string AsOrdinaryUser(CliWorld& world, const std::string& binary, const std::string& name) {
  if (::geteuid() != 0) return binary;
  const std::string wrapper = world.Path(name);
  std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=" << kNobody << " --regid=" << kNobody
                         << " --clear-groups --inh-caps=-all -- " << binary << " \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// The world's folders belong to the ordinary user.
void HandOver(CliWorld& world) {
  if (::geteuid() != 0) return;
  const std::filesystem::path top = world.Path("");
  ASSERT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

TEST(CliSignals, CtrlZIsRefusedAndASigtermedSessionLeavesThePortOpenable) {
  CliWorld world;
  const std::string sim = AsOrdinaryUser(world, K4_SIM_BINARY, "sim-as-user");
  const std::string cli = AsOrdinaryUser(world, CliBinary(false), "cli-as-user");
  ASSERT_NO_FATAL_FAILURE(HandOver(world));
  SimProcess tablet(sim, world.SimState(), world.Path("ports"), {}, 0.02);
  ASSERT_TRUE(tablet.WaitAttached());

  {
    CliProcess session(cli, {"--no"}, world.Env());
    ASSERT_TRUE(session.WaitForOutput("Backing up NV Items...", 60000)) << session.Out() << session.Err();
    session.Signal(SIGTSTP);
    ASSERT_TRUE(session.WaitForOutput("Ctrl+Z is refused while the session runs.", 10000)) << session.Err();
    // Still running: it goes on into the flash programmer, where it is ended.
    ASSERT_TRUE(session.WaitForOutput("Entering the security mode...", 120000)) << session.Out() << session.Err();
    session.Signal(SIGTERM);
    ASSERT_EQ(session.Wait(10000), cli::kExitInterrupted) << session.Out() << session.Err();
  }

  // The same user's next run opens the port the ended one held exclusively.
  CliProcess recover(cli, {"--recover", "--imei", kSimImei, "--wait", "60"}, world.Env());
  EXPECT_EQ(recover.Wait(300000), cli::kExitPassed) << recover.Out() << recover.Err();
  EXPECT_TRUE(Contains(recover.Out(), "Port: COM")) << recover.Out();
  // The ended program cleared the port's exclusive mode itself: the tablet had no
  // stale flag to clear.
  EXPECT_FALSE(tablet.WaitFor("note cleared the exclusive mode", 2000));
}

// Before START there is no session to protect: Ctrl+Z stops the program, which goes on
// where it was when continued.
TEST(CliSignals, CtrlZStopsTheProgramBeforeStart) {
  CliWorld world;
  auto cli = world.Start({"--no"});
  ASSERT_TRUE(cli->WaitForOutput("Searching port", 60000)) << cli->Out() << cli->Err();
  cli->Signal(SIGTSTP);
  ASSERT_TRUE(cli->WaitStopped(30000)) << cli->Out() << cli->Err();
  cli->Signal(SIGCONT);
  cli->Signal(SIGTERM);
  EXPECT_EQ(cli->Wait(60000), cli::kExitInterrupted) << cli->Out() << cli->Err();
  EXPECT_FALSE(Contains(cli->Err(), "Ctrl+Z is refused")) << cli->Err();
}

TEST(CliSignals, JsonOnATerminalAsksBeforeCtrlCEndsASession) {
  CliWorld world;
  world.StartSim();
  auto cli = world.Start({"--no", "--json"}, false, /*terminal=*/true);
  ASSERT_TRUE(cli->WaitForOutput("Backing up NV Items...", 60000)) << cli->Out();
  cli->Signal(SIGINT);
  ASSERT_TRUE(cli->WaitForOutput("Still running.Are you sure to exit? [y/N]", 10000)) << cli->Out();
  cli->Type("y\n");
  EXPECT_EQ(cli->Wait(10000), cli::kExitInterrupted) << cli->Out();
}

}  // namespace
}  // namespace k4::test
