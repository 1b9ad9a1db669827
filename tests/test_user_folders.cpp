// The one rule for the user's folders: an absolute $XDG_* value; else the usual place
// under an absolute $HOME; else under the password database's home of the real user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/user_folders.h"

namespace k4 {
namespace {

void Set(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// The variables of the rule, as they were before the test.
class SavedVariables {
 public:
  SavedVariables() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      m_values.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedVariables() {
    for (size_t i = 0; i < m_values.size(); ++i)
      Set(kNames[i], m_values[i] ? m_values[i]->c_str() : nullptr);
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                           "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};
  std::vector<std::optional<std::string>> m_values;
};

TEST(UserFolders, OneRuleForEveryFolder) {
  SavedVariables saved;
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string database = entry->pw_dir;

  struct Folder {
    const char* variable;
    std::string (*lookup)();
    std::string underHome;
  };
  const Folder folders[] = {
      {"XDG_STATE_HOME", StateHome, "/.local/state"},
      {"XDG_CONFIG_HOME", ConfigHome, "/.config"},
      {"XDG_DATA_HOME", DataHome, "/.local/share"},
  };
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;  // nothing: the home folder + the usual place
    std::string homeExpected;
  };
  const Case cases[] = {
      {"/x/folder", "/h", "/x/folder", "/h"},
      {"/x/folder//", "/h", "/x/folder", "/h"},       // no trailing separator
      {"relative/folder", "/h", std::nullopt, "/h"},  // relative: as unset
      {"", "/h", std::nullopt, "/h"},
      {nullptr, "/h/", std::nullopt, "/h"},
      {nullptr, nullptr, std::nullopt, database},          // the password database
      {nullptr, "relative/home", std::nullopt, database},  // a relative HOME as unset
      {nullptr, "", std::nullopt, database},
  };
  for (const Folder& folder : folders) {
    for (const Case& c : cases) {
      Set(folder.variable, c.xdg);
      Set("HOME", c.home);
      const std::string label = std::string(folder.variable) + "=" + (c.xdg ? c.xdg : "(unset)") +
                                " HOME=" + (c.home ? c.home : "(unset)");
      EXPECT_EQ(HomeFolder(), c.homeExpected) << label;
      EXPECT_EQ(folder.lookup(), c.expected.value_or(c.homeExpected + folder.underHome)) << label;
    }
  }
}

TEST(UserFolders, TheRuntimeFolderComesOnlyFromItsVariable) {
  SavedVariables saved;
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {"/run/user/7", "/run/user/7"},
      {"/run/user/7/", "/run/user/7"},
      {"run/user/7", ""},
      {"", ""},
      {nullptr, ""},
  };
  ::setenv("HOME", "/h", 1);
  for (const auto& c : cases) {
    Set("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(RuntimeFolder(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace k4
