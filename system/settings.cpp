/*
 * Finds and parses the per-user text file that sets the service code, the write limit, the slot
 * names and the station flag. LoadSettings starts from the defaults and lets each line change
 * them; the first bad line ends the load with a message that holds the path and line number. Slot
 * lines are also gathered with their line numbers, because they can be judged against each other
 * only after the last line is read. A repeated writers=, station= or spc= line replaces the
 * earlier value, while slot= lines add up.
 */
#include "system/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/file_names.h"
#include "base/operator_file.h"
#include "base/user_folders.h"

namespace k4 {
namespace {

// A settings file holds a line or two; anything this large is not one.
constexpr uint64_t kMaxSettingsBytes = 65536;

// Carriage return counts as blank, so a file with CRLF line ends reads the same: "spc \r" becomes
// "spc". Text of blanks alone gives an empty string, and after that test the search for the end
// cannot fail.
std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

struct SlotLine {
  int line;
  std::string name;
  std::string location;
};

// A slot is known by its USB location; its name is only shown, so a location has one slot
// and two slots must never read alike: one name twice, two names of one folder name ("a:b"
// and "a_b"), or a name that is another slot's location. Empty when the lines are fine.
std::string RefusedSlotLines(const std::vector<SlotLine>& slots) {
  for (size_t i = 0; i < slots.size(); ++i) {
    // All ordered pairs are visited because the last check has a direction: the name of one slot
    // against the location of the other. The first three are symmetric and run for i < j alone.
    // With "left 1-1.2" and then "1-1.2 1-1.3", the clash shows at i = 1, j = 0.
    for (size_t j = 0; j < slots.size(); ++j) {
      if (i == j) continue;
      // Taken by smaller and larger index, so the message names the earlier line first whichever
      // way round the pair is visited.
      const SlotLine& a = slots[std::min(i, j)];
      const SlotLine& b = slots[std::max(i, j)];
      const std::string lines =
          "lines " + std::to_string(a.line) + " and " + std::to_string(b.line) + ": ";
      if (i < j && a.location == b.location) {
        return lines + "two slot= lines name the USB location \"" + a.location +
               "\"; a location has one slot";
      }
      if (i < j && a.name == b.name) {
        return lines + "two slot= lines give the name \"" + a.name +
               "\"; each slot needs a name of its own";
      }
      if (i < j && SlotFolderName(a.name) == SlotFolderName(b.name)) {
        return lines + "the slot names \"" + a.name + "\" and \"" + b.name + "\" read alike (" +
               SlotFolderName(a.name) + "); each slot needs a name of its own";
      }
      if (slots[i].name == slots[j].location && slots[i].location != slots[j].location) {
        return lines + "the slot name \"" + slots[i].name +
               "\" is another slot's USB location; a name must not be a location";
      }
    }
  }
  return {};
}

}  // namespace

std::string SettingsPath() {
  const std::string base = ConfigHome();
  return base.empty() ? std::string() : JoinPath(base, "VeltroUpgrade/settings");
}

std::optional<Settings> LoadSettings(const std::string& path, std::string* error) {
  Settings settings;
  struct stat st {};
  // The result is kept past this test: its mode bits decide further down whether the code is
  // readable by others.
  if (::stat(path.c_str(), &st) != 0) {
    // Absence alone means defaults. Another failure, such as a folder that may not be searched, is
    // an error, so that settings the user did write are not silently dropped.
    if (errno == ENOENT) return settings;
    if (error != nullptr) *error = path + ": the settings file cannot be read";
    return std::nullopt;
  }
  std::string why;
  const auto bytes = ReadOperatorFile(path, kMaxSettingsBytes, &why);
  if (!bytes) {
    if (error != nullptr) *error = "the settings file cannot be read: " + why;
    return std::nullopt;
  }
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string line;
  int lineNumber = 0;
  std::vector<SlotLine> slots;
  while (std::getline(in, line)) {
    ++lineNumber;
    const auto hash = line.find('#');
    // The comment is cut before the line is split, so "#" cannot be part of any value.
    if (hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const std::string key = Trim(line.substr(0, eq));
    // Without "=" the key is the whole line and the value is empty. The npos test is needed
    // because npos + 1 wraps to 0, which would make the whole line the value too.
    const std::string value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
    const auto refuse = [&](const std::string& why) {
      if (error != nullptr) *error = path + ":" + std::to_string(lineNumber) + ": " + why;
      return std::nullopt;
    };
    if (key == "writers") {
      // Small numbers only: a station has a handful of sockets.
      const bool digits = !value.empty() && value.size() <= 3 &&
                          value.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) return refuse("writers= needs a number of tablets (0: unlimited)");
      // At most three digits get here, so stoi cannot throw and the limit lies between 0 and 999.
      settings.writeLimit = std::stoi(value);
      continue;
    }
    if (key == "slot") {
      const auto space = value.find_first_of(" \t");
      const std::string name = Trim(value.substr(0, space));
      const std::string location =
          space == std::string::npos ? std::string() : Trim(value.substr(space));
      // The value is split at its first blank, so a name cannot hold one. "left 1-1.2 x" leaves
      // the location "1-1.2 x", which is refused for its inner blank.
      if (name.empty() || location.empty() || location.find_first_of(" \t") != std::string::npos) {
        return refuse("slot= needs a name and a USB location, such as slot=left 1-1.2");
      }
      settings.slotNames.emplace_back(name, location);
      slots.push_back({lineNumber, name, location});
      continue;
    }
    if (key == "station") {
      if (value != "0" && value != "1") return refuse("station= needs 1 (the station window) or 0");
      settings.station = value == "1";
      continue;
    }
    if (key != "spc") return refuse("unknown setting (spc=, writers=, slot= and station= are known)");
    // The length is tested first, so an empty value fails and the copy below can take six
    // characters without a further check.
    bool sixDigits = value.size() == 6;
    for (char c : value) sixDigits = sixDigits && c >= '0' && c <= '9';
    if (!sixDigits) {
      if (error != nullptr) {
        *error = path + ":" + std::to_string(lineNumber) +
                 ": the service programming code (spc=) must be exactly six decimal digits";
      }
      return std::nullopt;
    }
    for (size_t i = 0; i < 6; ++i) settings.spc[i] = value[i];
    // As ssh does for keys: say so, but a code readable by others is no reason to stop.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      char mode[8];
      // The mask drops the file type bits and leaves at most four octal digits: mode 0644 is shown
      // as "0644" and blamed on others, 0640 on the group.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      settings.warning = "WARNING: " + path + " holds the service programming code and is readable by " +
                         ((st.st_mode & S_IROTH) != 0 ? "others" : "the group") + " (mode " + mode +
                         "); keep it private: chmod 600 " + path;
    }
  }
  if (const std::string why = RefusedSlotLines(slots); !why.empty()) {
    if (error != nullptr) *error = path + ": " + why;
    return std::nullopt;
  }
  return settings;
}

}  // namespace k4
