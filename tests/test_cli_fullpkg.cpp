// One whole upgrade of k4-sim by k4-upgrade-cli with the full-size package, waits scaled:
// PASS, the flash equal to the package, the NV items as they were, item 453 cleared,
// the backup gone, the status lines in the session's order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/options.h"
#include "support/cli_process.h"
#include "support/package_images.h"

namespace k4::test {
namespace {

const std::string kPackage = FullPackageDir();

TEST(CliFullPackage, UpgradesTheSimulatedTabletToPass) {
  CliWorld world;
  world.StartSim();
  const auto before = SimNvItemsWithoutFlag(world.SimState() + "/nv.txt");
  ASSERT_FALSE(before.empty());

  const auto r = world.Run({"--no"}, 1800000, /*fullPackage=*/true);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;

  std::vector<std::string> lines = StatusLines(r.out);
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "Releasing files..."));
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_TRUE(IsSucceedText(lines.back())) << lines.back();
  lines.pop_back();
  const std::vector<std::string> expected = {
      "Releasing files...",
      "Checking files...",
      "Downloading files...",
      "Backing up NV Items...",
      "Switching to DownLoad mode...",
      "Downloading armprgXQR.bin...",
      "Skipping to armprg.bin...",
      "Entering the security mode...",
      "Downloading partition.mbn...",
      "Downloading qcsblhd_cfgdataPath.mbn...",
      "Downloading qcsblhd.mbn...",
      "Downloading oemsblhd.mbn and oemsbl.mbn...",
      "Downloading amsshd.mbn and amss.mbn...",
      "Downloading appsboothd.mbn and appsboot.mbn ...",
      "Downloading boot.img...",
      "Downloading system.img...",
      "Downloading splash.img...",
      "Downloading recovery.img...",
      "Downloading cefs.mbn...",
      "Reseting the device...",
      "Restoring NV Items...",
  };
  // Texts the called steps add on their own (retries, port search) may stand between.
  size_t next = 0;
  for (const auto& line : lines) {
    if (next < expected.size() && line == expected[next]) ++next;
  }
  EXPECT_EQ(next, expected.size()) << "missing from " << next << ": " << r.out;
  EXPECT_TRUE(r.out.find("State: PASS") != std::string::npos);
  EXPECT_TRUE(
      r.err.find(
          "Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.") !=
      std::string::npos)
      << r.err;

  ASSERT_TRUE(FlashEqualsPackage(world.SimState() + "/flash", kPackage));
  const std::string userTable = ReadAll(kPackage + "partition_XQR.mbn");
  EXPECT_EQ(ReadAll(world.SimState() + "/flash/partition_xqr.mbn").substr(0, userTable.size()),
            userTable);

  // Every item as it was, except 453, which the session leaves all zeros.
  auto after = SimNvItems(world.SimState() + "/nv.txt");
  ASSERT_TRUE(after.contains(453));
  EXPECT_EQ(after[453].substr(after[453].find(' ') + 1), std::string(256, '0'));
  EXPECT_TRUE(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt") == before);
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/NvBackUp.nvm"));
  EXPECT_FALSE(std::filesystem::exists(world.WorkFolder() + "/system.img"));
}

}  // namespace
}  // namespace k4::test
