// Puts a finished file under the name the operator chose, on any file system: an
// exclusive rename where the file system has one, else an exclusive create and a copy
// (USB sticks and network mounts often have neither hard links nor exclusive renames,
// and a rename cannot cross file systems). A file that took the name meanwhile is never
// replaced, and the finished file is removed only once the copy is complete and durable.
#pragma once

#include <functional>
#include <string>

namespace k4::cli {

// The two system calls that differ between file systems; tests replace them.
struct PublishSteps {
  // renameat2(..., RENAME_NOREPLACE): 0, or -1 with errno.
  std::function<int(const std::string& from, const std::string& to)> renameNoReplace;
  // fsync of an open folder: 0, or -1 with errno.
  std::function<int(int folderFd)> syncFolder;
};
PublishSteps SystemPublishSteps();

// Publishes `finished` as `target`, which must not exist. False with the reason in
// `why` (never naming the outcome for `finished`): `finished` is then still there.
bool PublishFile(const std::string& finished, const std::string& target, std::string* why,
                 const PublishSteps& steps = SystemPublishSteps());

// Makes the entry of `path` in its folder durable. A folder that cannot be synced
// (EINVAL, as some USB and network file systems answer) is not an error.
bool SyncFolderOf(const std::string& path, const PublishSteps& steps = SystemPublishSteps());

}  // namespace k4::cli
