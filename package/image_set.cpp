/*
 * Removes released files from the working folder and checks that the image files are there and
 * usable. DeleteReleasedFiles and CheckImageFiles both get the folder from GetWorkFolder, so
 * either may create it. Deletion carries on silently past failures, while the check stops at the
 * first problem and reports it. Names go through the letter-case helpers, so the listed
 * partition_xqr.mbn also matches the released partition_XQR.mbn.
 */
#include "package/image_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/instance_lock.h"
#include "context/reporting.h"
#include "package/package_texts.h"
#include "package/paths.h"

namespace k4 {

void DeleteReleasedFiles(const InstanceLock& holder) {
  if (!holder.Holds()) return;
  const std::string folder = GetWorkFolder();
  if (folder.empty()) return;
  for (std::string_view name : kDeletedFiles) {
    for (const std::string& variant : CaseVariants(folder, name)) {
      unlink(JoinPath(folder, variant).c_str());
    }
  }
  // A release cut short by a crash leaves its temporary file behind.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return;
  // Names are collected first and unlinked after the scan, because removing entries while readdir
  // runs leaves it unspecified whether they are still returned.
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::string_view(entry->d_name).starts_with(kReleaseTempPrefix)) {
      leftovers.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : leftovers) unlink(JoinPath(folder, name).c_str());
}

bool CheckImageFiles(Reporter& reporter) {
  return CheckImageFilesIn(reporter, GetWorkFolder(&reporter));
}

bool CheckImageFilesIn(Reporter& reporter, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (!PathExists(folder)) {
    reporter.ShowInfoBox(std::string(folder) + texts::kFolderNotExist);
    return false;
  }
  for (std::string_view name : kCheckedFiles) {
    // Messages name the file as asked for; the file opened is the one the case rule finds.
    const std::string shown = JoinPath(folder, name);
    const std::string path = WorkFilePath(folder, name);
    if (!PathExists(path)) {
      reporter.ShowInfoBox(shown + texts::kFileNotExist);
      return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A directory also opens read-only, so the type is tested on the descriptor; a failure here
    // may leave fd open, hence the guarded close.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) close(fd);
      reporter.ShowInfoBox(texts::kCannotOpen + shown + ".");
      return false;
    }
    close(fd);
    // Sizes 0 and 1 fail; 2 passes.
    if (static_cast<long long>(st.st_size) < kMinImageFileSize) {
      reporter.ShowInfoBox(shown + texts::kFileTooSmall);
      return false;
    }
  }
  return true;
}

}  // namespace k4
