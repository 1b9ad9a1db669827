#include "package/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "context/reporting.h"
#include "context/string_table.h"
#include "package/package_texts.h"

namespace k4 {
namespace {

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// Creates every missing folder on the way to `path`, from the top down.
bool CreateFolderTree(std::string_view path, Reporter* reporter) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string_view prefix = path.substr(0, slash);
    if (!CreateFolder(prefix, reporter)) return false;
    if (slash == std::string_view::npos) return true;
  }
}

// The working folder must be a real directory of ours; a group- or world-accessible one
// of ours is narrowed to 0700.
bool IsSafeWorkFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool safe = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (safe && (st.st_mode & 07777) != 0700) safe = fchmod(fd, 0700) == 0;
  close(fd);
  return safe;
}

}  // namespace

std::string StateHome() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    base = JoinPath(home, ".local/state");
  }
  return std::string(WithoutTrailingSlashes(base));
}

std::string GetWorkFolder(Reporter* reporter) {
  const std::string base = StateHome();
  if (base.empty()) return {};
  if (!CreateFolderTree(base, reporter)) return {};
  std::string folder = JoinPath(base, kWorkFolderName);
  CreateFolder(folder, reporter);
  if (!IsSafeWorkFolder(folder)) return {};
  return folder;
}

bool CreateFolder(std::string_view path, Reporter* reporter) {
  if (PathExists(path)) return true;
  const std::string folder(path);
  if (mkdir(folder.c_str(), 0700) == 0 || (errno == EEXIST && PathExists(path))) return true;
  if (reporter != nullptr)
    reporter->ShowInfoBox(Format(texts::kCannotCreateDirectory, folder.c_str()));
  return false;
}

}  // namespace k4
