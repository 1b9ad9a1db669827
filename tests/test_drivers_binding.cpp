// Every USB id in the tablet's udev rules gets a serial driver on a stock Debian 12
// kernel: one that the kernel's own modules.alias names for it (linux-image-6.1.0-58-amd64:
// qcserial for 05c6:9002 and 05c6:9008, usb_serial_simple for 05c6:3197), or, where none
// does, the option driver, handed the id by the rules themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace k4::test {
namespace {

TEST(DriversBinding, EveryIdOfTheRulesGetsADriver) {
  // This file's name is relative to the build folder when the compiler was given it so.
  std::filesystem::path source = __FILE__;
  if (source.is_relative()) source = std::filesystem::path(K4_BUILD_DIR) / source;
  const auto rulesPath = source.parent_path().parent_path() / "resources/udev/70-k4-upgrade.rules";
  std::ifstream in(rulesPath);
  ASSERT_TRUE(in) << rulesPath;
  std::stringstream text;
  text << in.rdbuf();
  const std::string rules = text.str();
  const std::set<std::string> stockKernel = {"05c6:9002", "05c6:9008", "05c6:3197"};
  const std::regex id(R"re(ENV\{ID_VENDOR_ID\}=="([0-9a-f]{4})", ENV\{ID_MODEL_ID\}=="([0-9a-f]{4})")re");
  int ids = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), id); it != std::sregex_iterator(); ++it) {
    ++ids;
    const std::string vendor = (*it)[1];
    const std::string product = (*it)[2];
    if (stockKernel.contains(vendor + ":" + product)) continue;
    EXPECT_THAT(rules, testing::HasSubstr("ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product +
                                          "\", RUN{builtin}+=\"kmod load option\""));
    EXPECT_THAT(rules, testing::HasSubstr("echo " + vendor + " " + product + " ff >/sys/bus/usb/drivers/option/new_id"));
  }
  EXPECT_EQ(ids, 4);
}

}  // namespace
}  // namespace k4::test
