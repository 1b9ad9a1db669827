#include "package/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/user_folders.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "package/package_texts.h"

namespace k4 {
namespace {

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
