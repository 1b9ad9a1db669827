// Tablets at USB locations: a session keeps to the socket its tablet started on while a
// second tablet is attached after START, and the watcher picks one of several by location.
#include <gtest/gtest.h>
#include <signal.h>

#include "cli/options.h"
#include "support/cli_process.h"

namespace k4::test {
namespace {

// The session is held (SIGSTOP) at a moment the first tablet is away from its port; the
// second tablet attaches then, and the first comes back, under another number, before
// the session goes on. Today's one-port rule would see two Diag ports, or reopen the old
// number that the second tablet holds now.
TEST(CliLocations, SecondTabletAttachedAfterStartNeverTakesTheSession) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    std::string away;     // the first tablet's line while it is away
    std::string comeBack;  // the control command that brings it back
  };
  const Case cases[] = {
      {"after the switch to download mode",
       {"--fault", "renumber", "--fault", "vanish"},
       "note switched to download mode: staying away until plugged",
       "plug"},
      {"in the wait after the reset",
       {"--fault", "noreturn:once"},
       "note reset: waiting for a manual reset",
       "manual-reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliWorld world;
    std::vector<std::string> args = {"--location", "1-1.2"};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    world.StartSim(args);
    auto cli = world.Start({"--no"});
    ASSERT_TRUE(world.Sim().WaitFor(c.away, 120000)) << cli->Out();
    cli->Signal(SIGSTOP);
    auto second = world.StartOtherSim("sim2", {"--location", "1-1.3"});
    ASSERT_TRUE(second->TraceOn());
    ASSERT_EQ(world.Sim().Control(c.comeBack).rfind("ok", 0), 0U);
    const auto back = world.Sim().WaitAttached();
    ASSERT_TRUE(back);
    cli->Signal(SIGCONT);

    EXPECT_EQ(cli->Wait(120000), cli::kExitPassed) << cli->Out() << cli->Err();
    const auto lines = StatusLines(cli->Out());
    ASSERT_FALSE(lines.empty()) << cli->Out();
    EXPECT_TRUE(IsSucceedText(lines.back())) << cli->Out();
    const auto requests = second->TraceOff();
    ASSERT_TRUE(requests);
    EXPECT_TRUE(requests->empty()) << "the second tablet got " << requests->front();
  }
}

TEST(CliLocations, SeveralTabletsWaitForALocation) {
  CliWorld world;
  world.StartSim({"--location", "1-1.2"});
  auto second = world.StartOtherSim("sim2", {"--location", "1-1.3"});
  {
    auto cli = world.Start({"--no"});
    EXPECT_TRUE(cli->WaitForOutput(
        "Several tablets are attached (1-1.2, 1-1.3). Attach only one, or choose one by its USB "
        "location.",
        60000))
        << cli->Out();
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(60000), cli::kExitInterrupted);
  }
  ASSERT_TRUE(world.Sim().TraceOn());
  const auto r = world.Run({"--no", "--location", "1-1.3", "--backup-nv", world.Path("b.nvm")});
  EXPECT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  const auto requests = world.Sim().TraceOff();
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty()) << "the tablet at 1-1.2 got " << requests->front();
}

}  // namespace
}  // namespace k4::test
