/*
 * Runs LoadSettings over tables of small settings files and checks what it parses, what it refuses
 * and how its error and warning texts read. Each test makes its own directory under the system's
 * temporary one, writes a row's text to the one file there, loads it and compares. The rows of a
 * test share that file, so what an earlier row left must be removed or truncated first. A refusal
 * shows as an empty optional with the reason in the error string, while a warning travels inside
 * settings that loaded.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/settings.h"

namespace k4 {
namespace {

namespace fs = std::filesystem;

TEST(Settings, ServiceProgrammingCode) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("k4-settings-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "settings";
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    const char* spc;
  } cases[] = {
      {nullptr, true, "271828"},
      {"spc=123456\n", true, "123456"},
      {"# operator's code\n  spc = 000001  # comment\n", true, "000001"},
      {"spc=12345\n", false, ""},
      {"spc=1234567\n", false, ""},
      {"spc=12a456\n", false, ""},
      {"pin=123456\n", false, ""},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadSettings opens it.
    if (c.content != nullptr) std::ofstream(file) << c.content;
    std::string error;
    const auto settings = LoadSettings(file.string(), &error);
    ASSERT_EQ(settings.has_value(), c.ok) << (c.content ? c.content : "(none)");
    if (c.ok) {
      // Compared as text, so the leading zeros of 000001 count.
      EXPECT_EQ(std::string(settings->spc.begin(), settings->spc.end()), c.spc);
    } else {
      // The message names the file and never repeats the value.
      EXPECT_NE(error.find(file.string()), std::string::npos) << error;
      // 12345 begins the values 12345, 1234567 and 123456, so one search covers those three
      // refused rows.
      EXPECT_EQ(error.find("12345"), std::string::npos) << error;
    }
  }
  fs::remove_all(dir);
}

// A station's lines: its write gate, the names of its slots, and the station window.
TEST(Settings, StationLines) {
  const fs::path dir = fs::temp_directory_path() / ("k4-settings-station-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "settings";
  const struct {
    const char* content;
    bool ok;
    int writers;
    std::vector<std::pair<std::string, std::string>> slots;
    // Rows that leave this out expect false, which is also what an empty file gives.
    bool station = false;
  } cases[] = {
      {"", true, 0, {}},
      {"writers=2\nslot=left 1-1.2\nslot = right  1-1.3 # bench B\n", true, 2,
       {{"left", "1-1.2"}, {"right", "1-1.3"}}},
      {"writers=-1\n", false, 0, {}},
      {"writers=many\n", false, 0, {}},
      {"slot=left\n", false, 0, {}},
      {"slot=left 1-1.2 extra\n", false, 0, {}},
      {"station=1\nslot=left 1-1.2\n", true, 0, {{"left", "1-1.2"}}, true},
      {"station = 0\n", true, 0, {}, false},
      {"station=yes\n", false, 0, {}},
      {"station=\n", false, 0, {}},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    std::string error;
    const auto settings = LoadSettings(file.string(), &error);
    ASSERT_EQ(settings.has_value(), c.ok) << c.content << error;
    if (!c.ok) continue;
    EXPECT_EQ(settings->writeLimit, c.writers) << c.content;
    // Pairs stand in file order, name first. Extra blanks and the trailing comment are dropped:
    // "slot = right  1-1.3 # bench B" gives right and 1-1.3.
    EXPECT_EQ(settings->slotNames, c.slots) << c.content;
    EXPECT_EQ(settings->station, c.station) << c.content;
  }
  fs::remove_all(dir);
}

// A slot is known by its USB location and its name is only shown: slot= lines whose names
// would read alike, or that give one location twice, are refused, the message naming both
// lines.
TEST(Settings, SlotNamesThatReadAlikeAreRefused) {
  const fs::path dir =
      fs::temp_directory_path() / ("k4-settings-slots-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "settings";
  // Names clash when they differ just in characters such as : / ? and _, so a:b meets a_b. Case
  // still counts: A:b and a:b pass together. A name equal to another slot's location is refused
  // too, whichever line comes first.
  const struct {
    const char* content;
    const char* lines;  // nullptr: accepted
    const char* why;
  } cases[] = {
      {"slot=left 1-1.2\nslot=left 1-1.3\n", "lines 1 and 2", "\"left\""},
      {"spc=271828\nslot=a:b 1-1.2\n# bench B\nslot=a_b 1-1.3\n", "lines 2 and 4",
       "\"a:b\" and \"a_b\""},
      {"slot=x 1-1.2\nslot=y 1-1.4\nslot=1-1.2 1-1.3\n", "lines 1 and 3", "\"1-1.2\""},
      {"slot=1-1.3 1-1.2\nslot=right 1-1.3\n", "lines 1 and 2", "\"1-1.3\""},
      {"slot=bench/1 1-1.2\nslot=bench?1 1-1.3\n", "lines 1 and 2", "\"bench/1\" and \"bench?1\""},
      // One socket, two slots: the second name would never be shown.
      {"slot=left 1-1.2\n# bench B\nslot=right 1-1.2\n", "lines 1 and 3", "USB location \"1-1.2\""},
      {"slot=1-1.2 1-1.2\nslot=right 1-1.2\n", "lines 1 and 2", "USB location \"1-1.2\""},
      // A name that is its own location, and names that differ as folders, are fine.
      {"slot=1-1.2 1-1.2\nslot=right 1-1.3\n", nullptr, nullptr},
      {"slot=a:b 1-1.2\nslot=a_c 1-1.3\nslot=A:b 1-1.4\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    std::string error;
    const auto settings = LoadSettings(file.string(), &error);
    ASSERT_EQ(settings.has_value(), c.lines == nullptr) << c.content << error;
    if (c.lines == nullptr) continue;
    EXPECT_NE(error.find(file.string() + ": " + c.lines + ":"), std::string::npos)
        << c.content << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.content << error;
  }
  fs::remove_all(dir);
}

// A code that group or others may read is said, not refused.
TEST(Settings, CodeReadableByOthersIsWarnedOf) {
  const fs::path dir = fs::temp_directory_path() / ("k4-settings-mode-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "settings";
  const struct {
    const char* content;
    fs::perms mode;
    const char* warning;  // a part of it, or "" for none
  } cases[] = {
      {"spc=123456\n", fs::perms::owner_read | fs::perms::owner_write, ""},
      {"spc=123456\n", fs::perms::owner_read | fs::perms::group_read, "readable by the group (mode 0440)"},
      {"spc=123456\n", fs::perms::owner_read | fs::perms::others_read, "readable by others (mode 0404)"},
      {"# no code here\n", fs::perms::owner_read | fs::perms::others_read, ""},
  };
  for (const auto& c : cases) {
    // Modes 0440 and 0404 give the owner no write permission, so reopening the last row's file for
    // writing could fail. A new file avoids that.
    fs::remove(file);
    std::ofstream(file) << c.content;
    // Set after the text is written, since some of these modes forbid writing.
    fs::permissions(file, c.mode);
    std::string error;
    const auto settings = LoadSettings(file.string(), &error);
    ASSERT_TRUE(settings.has_value()) << error;
    // An empty string is found in any text, so a row without a warning needs the equality check.
    if (*c.warning == '\0') {
      EXPECT_EQ(settings->warning, "") << c.content;
    } else {
      EXPECT_NE(settings->warning.find(c.warning), std::string::npos) << settings->warning;
      EXPECT_NE(settings->warning.find(file.string()), std::string::npos) << settings->warning;
      EXPECT_EQ(settings->warning.find("123456"), std::string::npos) << settings->warning;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace k4
