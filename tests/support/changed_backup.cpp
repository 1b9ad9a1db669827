/*
 * Swaps the backup file for another one in the middle of a run, then checks after the program's
 * end that the simulator's items, the file and the output all agree that the held bytes were used.
 */
#include "support/changed_backup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/options.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"

namespace k4::test {

void ExpectAChangedBackupNotRestoredAndKept(CliWorld& world, CliProcess& cli,
                                            const std::string& imei,
                                            const std::map<int, std::string>& nvBefore) {
  // The swap must wait for this output: by then the program holds its own copy.
  ASSERT_TRUE(cli.WaitForOutput("Downloading system.img...", 300000)) << cli.Out() << cli.Err();
  const std::string backup = world.WorkFolder() + "/NvBackUp.nvm";
  const std::string other = BackupFileBytes(imei, 0xA5);
  // The temporary stream closes at the end of this statement, so the new bytes are in the file
  // before the wait below.
  std::ofstream(backup, std::ios::binary | std::ios::trunc) << other;

  ASSERT_EQ(cli.Wait(300000), cli::kExitPassed) << cli.Out() << cli.Err();
  EXPECT_EQ(SimNvItemsWithoutFlag(world.SimState() + "/nv.txt"), nvBefore)
      << "the held bytes were restored";
  EXPECT_EQ(ReadAll(backup), other) << "the changed file is kept";
  EXPECT_TRUE(Contains(cli.Out(), "The NV backup file changed during the upgrade and was kept:\n" +
                                      backup))
      << cli.Out();
}

}  // namespace k4::test
