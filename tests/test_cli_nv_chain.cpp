// The chain from the NV backup to its restore in a whole session of k4-upgrade-cli against
// k4-sim: the restore reaches only the tablet that was backed up, with the bytes that were
// saved, and nothing is lost without a word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/options.h"
#include "engine/session_log.h"
#include "support/cli_process.h"
#include "support/changed_backup.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"

namespace k4::test {
namespace {

// The simulator's NV items without the switch flag, which every ending leaves as it likes.
std::map<int, std::string> NvItems(CliWorld& world) {
  return SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
}

// Another tablet put on the cable during the manual-reset call gets nothing; the backup
// stays.
TEST(CliNvChain, ATabletSwappedDuringTheManualResetCallGetsNothing) {
  CliWorld world;
  // The tablet that comes back is another one, which this session never flashed: its NV
  // items, the IMEI among them, are readable (--keep-nv: the flash leaves them alone).
  world.StartSim({"--keep-nv", "--fault", "noreturn:once"});
  auto cli = world.Start({"--no"});
  ASSERT_TRUE(cli->WaitForOutput("Please reset your device manually...", 300000))
      << cli->Out() << cli->Err();
  // The tablet reads its identity when it starts in normal mode again.
  std::ofstream(world.SimState() + "/identity.txt", std::ios::app) << "imei=" << kOtherImei << "\n";
  const auto nvBefore = NvItems(world);
  ASSERT_TRUE(world.Sim().TraceOn());
  ASSERT_EQ(world.Sim().Control("manual-reset"), "ok");

  ASSERT_EQ(cli->Wait(300000), cli::kExitFailed) << cli->Out() << cli->Err();
  const auto lines = StatusLines(cli->Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "The NV backup belongs to another tablet.");
  EXPECT_FALSE(Contains(cli->Out(), "Restoring NV Items...")) << cli->Out();
  // Its own items equal the backup's here (--keep-nv): what proves that nothing went in
  // is that no NV write (nor the service code that opens them) reached it.
  const auto requests = world.Sim().TraceOff();
  ASSERT_TRUE(requests.has_value());
  EXPECT_THAT(*requests, ::testing::Contains("diag 0x26")) << "the IMEI was read";
  EXPECT_THAT(*requests, ::testing::Not(::testing::Contains("diag 0x27")));
  EXPECT_THAT(*requests, ::testing::Not(::testing::Contains("diag 0x41")));
  EXPECT_EQ(NvItems(world), nvBefore);
  EXPECT_TRUE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
}

// A session log that cannot take the line before the switch: no switch, the tablet stays
// in normal mode with its NV items, and the operator reads why.
TEST(CliNvChain, AnUnwritableSessionLogStopsBeforeTheSwitch) {
  CliWorld world;
  world.StartSim();
  std::filesystem::create_directories(world.Path("state/") + std::string(kSessionLogName));
  const auto nvBefore = NvItems(world);

  const auto r = world.Run({"--no"}, 300000);
  EXPECT_EQ(r.code, cli::kExitFailed) << r.out << r.err;
  const auto lines = StatusLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Failed to backup NV Items.") << r.out;
  EXPECT_TRUE(Contains(r.err, "The session log ")) << r.err;
  EXPECT_FALSE(Contains(r.out, "Switching")) << r.out;
  EXPECT_TRUE(world.Sim().Control("status").ends_with(" diag")) << world.Sim().Control("status");
  EXPECT_EQ(NvItems(world), nvBefore);
}

// The restore writes the bytes that the backup pass saved: a backup file overwritten
// during the image writes reaches neither the tablet nor the bin, and the note says so.
TEST(CliNvChain, ABackupChangedDuringTheWritesIsNotRestoredAndIsKept) {
  CliWorld world;
  world.StartSim();
  const auto nvBefore = NvItems(world);
  auto cli = world.Start({"--no"});
  ExpectAChangedBackupNotRestoredAndKept(world, *cli, kSimImei, nvBefore);
}

// An item that could not be read, or whose restore the tablet refused and that does not
// hold its saved bytes, is named at PASS and its backup stays.
TEST(CliNvChain, AnItemThatCouldNotBeSavedKeepsTheBackupAndIsNamed) {
  const struct {
    const char* fault;
    bool json;
    const char* line;
  } cases[] = {
      {"nv:1058:fail", false, "1 NV item(s) could not be saved; the NV backup is kept at"},
      {"nv:1058:fail", true, "1 NV item(s) could not be saved; the NV backup is kept at"},
      {"nv:1058:readonly:write", false, "1 NV item(s) could not be restored: 1058; the NV backup is kept at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const bool json = c.json;
    CliWorld world;
    world.StartSim({"--fault", c.fault});
    std::vector<std::string> args{"--no"};
    if (json) args.push_back("--json");
    const auto r = world.Run(args, 300000);
    ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
    const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
    EXPECT_TRUE(std::filesystem::exists(backup)) << json;
    const std::string line = c.line;
    if (json) {
      EXPECT_TRUE(Contains(r.out, line + "\\n" + backup)) << r.out;
      EXPECT_TRUE(Contains(r.out, R"({"event":"finish","ending":"passed","code":0,"unsaved":1})")) << r.out;
    } else {
      EXPECT_TRUE(Contains(r.out, line + "\n" + backup + "\n")) << r.out;
      const auto lines = StatusLines(r.out);
      ASSERT_GE(lines.size(), 3U);
      EXPECT_TRUE(IsSucceedText(lines[lines.size() - 3])) << r.out;
    }
  }
}

}  // namespace
}  // namespace k4::test
