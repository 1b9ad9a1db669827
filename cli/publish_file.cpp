/*
 * Moves a finished file to its final name without replacing a file already there. PublishFile
 * tries the exclusive rename first and falls back to CopyExclusive only for errors that mean the
 * rename cannot work between these places. Both ways sync the folder as well as the file's move or
 * data, because a new name can be lost in a crash until its folder is synced.
 */
#include "cli/publish_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/write_all.h"

namespace k4::cli {

namespace {

// "a.nv" gives ".", "/a.nv" gives "/" and "/x/a.nv" gives "/x".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies `from` into `to`, created here and only here; a partial `to` of ours goes again.
bool CopyExclusive(const std::string& from, const std::string& to, std::string* why,
                   const PublishSteps& steps) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    *why = "cannot read " + from + ": " + std::strerror(errno);
    return false;
  }
  // O_EXCL makes the check and the creation one step, so a file that takes the name first makes
  // this fail. Mode 0600 keeps the copy readable by its owner only.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returns before the unlink at the end: a file already under this name is not ours to remove.
  if (out < 0) {
    *why = errno == EEXIST ? to + " appeared meanwhile; it is not replaced"
                           : "cannot create " + to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  const int err = errno;
  ok = ok && ::fsync(out) == 0;
  // close comes first in the expression so that it runs even after a failure; its own error counts
  // too, as a late write error may show only there.
  ok = ::close(out) == 0 && ok;
  ::close(in);
  // Last, once the data is on the disk: the name should not be made durable ahead of the contents.
  if (ok) ok = SyncFolderOf(to, steps);
  if (!ok) {
    *why = "cannot write " + to + ": " + std::strerror(err != 0 ? err : errno);
    ::unlink(to.c_str());
  }
  return ok;
}

}  // namespace

PublishSteps SystemPublishSteps() {
  return {
      .renameNoReplace =
          [](const std::string& from, const std::string& to) {
            return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
          },
      .syncFolder = [](int fd) { return ::fsync(fd); },
  };
}

bool SyncFolderOf(const std::string& path, const PublishSteps& steps) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // errno is read only when the call failed, so a replacement step must set it along with its -1.
  const bool ok = steps.syncFolder(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

bool PublishFile(const std::string& finished, const std::string& target, std::string* why,
                 const PublishSteps& steps) {
  if (steps.renameNoReplace(finished, target) == 0) {
    // A rename between two folders changes both: the new name in one, the old name's removal in
    // the other.
    if (SyncFolderOf(target, steps) && SyncFolderOf(finished, steps)) return true;
    *why = "cannot make " + target + " durable: " + std::strerror(errno);
    return false;
  }
  // Saved at once, since later calls may change errno.
  const int err = errno;
  // A taken name is final; it must not reach the copy, which is for places where the rename is
  // unsupported.
  if (err == EEXIST) {
    *why = target + " appeared meanwhile; it is not replaced";
    return false;
  }
  // Another file system, or one without exclusive rename: copy instead.
  if (err != EXDEV && err != EINVAL && err != ENOSYS && err != EPERM && err != ENOTSUP) {
    *why = "cannot save " + target + ": " + std::strerror(err);
    return false;
  }
  if (!CopyExclusive(finished, target, why, steps)) return false;
  // The copy is complete and durable: only now does the finished file go.
  ::unlink(finished.c_str());
  // The result is ignored: the target is already durable, and at worst the old name is back after
  // a crash.
  SyncFolderOf(finished, steps);
  return true;
}

}  // namespace k4::cli
