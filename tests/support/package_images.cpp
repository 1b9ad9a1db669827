/*
 * Compares a flash folder with a package folder file by file, and reads the simulator's NV items
 * without the download flag. The comparison gathers failures instead of stopping at the first, so
 * one failed assertion names every bad image.
 */
#include "support/package_images.h"

#include <filesystem>

#include "nv/nv_items.h"
#include "support/cli_process.h"

namespace k4::test {

std::string SmallPackageDir() { return std::string(K4_BUILD_DIR) + "/package/small/"; }
std::string FullPackageDir() { return std::string(K4_BUILD_DIR) + "/package/full/"; }

::testing::AssertionResult FlashEqualsPackage(const std::string& flashDir,
                                              const std::string& packageDir) {
  std::string failures;
  for (const char* name : kFlashedImages) {
    const std::string packaged = packageDir + "/" + name;
    const std::string flashed = flashDir + "/" + name;
    std::error_code error;
    // On failure file_size returns the largest value, not 0, so the error code is tested too,
    // after the call that sets it. An empty packaged file counts as a failure, since two empty
    // files would otherwise compare equal.
    if (!std::filesystem::is_regular_file(packaged, error) ||
        std::filesystem::file_size(packaged, error) == 0 || error) {
      failures += std::string(" ") + name + " (missing or empty in the package " + packageDir + ")";
    } else if (!std::filesystem::is_regular_file(flashed, error)) {
      failures += std::string(" ") + name + " (never written)";
    } else if (ReadAll(flashed) != ReadAll(packaged)) {
      failures += std::string(" ") + name + " (differs)";
    }
  }
  if (failures.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the flash is not the package:" << failures;
}

std::map<int, std::string> SimNvItemsWithoutFlag(const std::string& nvTxtPath) {
  auto items = SimNvItems(nvTxtPath);
  // Erasing an absent key does nothing, so a file without the flag gives the same map.
  items.erase(kNvDownloadFlagItem);
  return items;
}

}  // namespace k4::test
