/*
 * Finds the user's folders from the environment, with the home folder as the base for defaults.
 * The variables are read at each call, so a changed environment shows at once, and no folder is
 * created or checked for existence.
 */
#include "base/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_names.h"

namespace k4 {
namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return WithoutTrailingSlashes(value);
}

std::string PasswordDatabaseHome() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null. The
  // strings of entry lie in buffer, so the path is copied out before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return WithoutTrailingSlashes(found->pw_dir);
}

std::string XdgFolder(const char* variable, std::string_view underHome) {
  if (auto value = AbsoluteVariable(variable)) return *value;
  const std::string home = HomeFolder();
  // Joining onto an empty home would give a path under the root, such as "/.config".
  return home.empty() ? std::string() : JoinPath(home, underHome);
}

}  // namespace

std::string HomeFolder() {
  if (auto home = AbsoluteVariable("HOME")) return *home;
  return PasswordDatabaseHome();
}

std::string StateHome() { return XdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string ConfigHome() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string DataHome() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

std::string RuntimeFolder() { return AbsoluteVariable("XDG_RUNTIME_DIR").value_or(std::string()); }

}  // namespace k4
