// Every USB id in the tablet's udev rules gets a serial driver on a stock Debian 12
// kernel: one that the kernel's own modules.alias names for it (linux-image-6.1.0-58-amd64:
// qcserial for 05c6:9002 and 05c6:9008, usb_serial_simple for 05c6:3197), or, where none
// does, the option driver, handed the id by the rules themselves. The kernel's aliases
// for the vendor are in data/kernel_usb_serial_05c6.alias.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace k4::test {
namespace {

// A file beside this one, or under the tree's root.
std::filesystem::path SourcePath(const std::string& name) {
  // This file's name is relative to the build folder when the compiler was given it so.
  std::filesystem::path source = __FILE__;
  if (source.is_relative()) source = std::filesystem::path(K4_BUILD_DIR) / source;
  return source.parent_path() / name;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "vvvv:pppp" (lower case) -> the driver that a modules.alias line without interface
// conditions names for it.
std::map<std::string, std::string> KernelDrivers(const std::string& aliases) {
  std::map<std::string, std::string> drivers;
  const std::regex line(R"re(alias usb:v([0-9A-F]{4})p([0-9A-F]{4})d\*dc\*dsc\*dp\*ic\*isc\*ip\*in\* (\S+))re");
  for (auto it = std::sregex_iterator(aliases.begin(), aliases.end(), line); it != std::sregex_iterator(); ++it) {
    std::string id = (*it)[1].str() + ":" + (*it)[2].str();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    drivers[id] = (*it)[3];
  }
  return drivers;
}

TEST(DriversBinding, EveryIdOfTheRulesGetsADriver) {
  const auto rulesPath = SourcePath("../resources/udev/70-k4-upgrade.rules");
  ASSERT_TRUE(std::filesystem::exists(rulesPath)) << rulesPath;
  const std::string rules = ReadText(rulesPath);
  const auto kernel = KernelDrivers(ReadText(SourcePath("data/kernel_usb_serial_05c6.alias")));
  ASSERT_GT(kernel.size(), 30U) << "the kernel's alias table was read";
  const std::set<std::string> stockKernel = {"05c6:9002", "05c6:9008", "05c6:3197"};
  const std::regex id(R"re(ENV\{ID_VENDOR_ID\}=="([0-9a-f]{4})", ENV\{ID_MODEL_ID\}=="([0-9a-f]{4})")re");
  int ids = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), id); it != std::sregex_iterator(); ++it) {
    ++ids;
    const std::string vendor = (*it)[1];
    const std::string product = (*it)[2];
    const std::string usbId = vendor + ":" + product;
    // The rules' own account of the stock kernel, checked against the kernel's table.
    EXPECT_EQ(stockKernel.contains(usbId), kernel.contains(usbId)) << usbId;
    if (kernel.contains(usbId)) {
      EXPECT_THAT(rules, testing::Not(testing::HasSubstr("echo " + vendor + " " + product + " ff")))
          << usbId << " needs no id handed to option";
    }
    if (stockKernel.contains(usbId)) continue;
    EXPECT_THAT(rules, testing::HasSubstr("ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product +
                                          "\", RUN{builtin}+=\"kmod load option\""));
    EXPECT_THAT(rules, testing::HasSubstr("echo " + vendor + " " + product + " ff >/sys/bus/usb/drivers/option/new_id"));
  }
  EXPECT_EQ(ids, 4);
}

}  // namespace
}  // namespace k4::test
