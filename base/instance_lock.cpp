#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/user_folders.h"

namespace k4 {

namespace {

// A folder another user cannot change: ours, a real folder (not a link), and not
// writable by group or others (`forbidden` 0022), or mode 0700 or narrower (0077) for
// the fallback we make ourselves. Anything looser would let someone else hold or remove
// our lock file.
bool IsPrivateFolder(const std::string& path, mode_t forbidden, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *why = Format("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = path + " is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    *why = path + " is not a folder";
  } else if (st.st_uid != ::geteuid()) {
    *why = path + " is not owned by this user";
  } else if ((st.st_mode & forbidden) != 0) {
    *why = Format("%s has mode %04o, open to others", path.c_str(), st.st_mode & 07777);
  } else {
    return true;
  }
  return false;
}

std::optional<std::string> PrivateRuntimeFolder(std::string* why) {
  const std::string runtime = RuntimeFolder();
  if (runtime.empty()) {
    *why = "XDG_RUNTIME_DIR is not set";
    return std::nullopt;
  }
  if (!IsPrivateFolder(runtime, 0022, why)) return std::nullopt;
  return runtime;
}

std::optional<std::string> FallbackFolder(std::string* why) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  const std::string folder = Format("%s/k4-runtime-%u", base.c_str(), unsigned{::geteuid()});
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = Format("%s: %s", folder.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  if (!IsPrivateFolder(folder, 0077, why)) return std::nullopt;
  return folder;
}

// An exclusive, non-blocking lock of the file at `path`, made when missing: Acquired with
// *fd open, Held when another process has it, else Unusable with *error set.
InstanceLock::State TakeFileLock(const std::string& path, int* fd, std::string* error) {
  *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (*fd < 0) {
    *error = Format("cannot open the single-instance lock %s: %s", path.c_str(),
                    std::strerror(errno));
    return InstanceLock::State::Unusable;
  }
  if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::State::Acquired;
  const int err = errno;
  ::close(*fd);
  *fd = -1;
  if (err == EWOULDBLOCK) return InstanceLock::State::Held;
  *error = Format("cannot take the single-instance lock %s: %s", path.c_str(), std::strerror(err));
  return InstanceLock::State::Unusable;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& name) : m_name(name) {
  std::string runtimeWhy;
  std::string fallbackWhy;
  std::optional<std::string> folder = PrivateRuntimeFolder(&runtimeWhy);
  if (!folder) folder = FallbackFolder(&fallbackWhy);
  if (!folder) {
    m_error = "no private folder for the single-instance lock (" + runtimeWhy + "; " +
              fallbackWhy + ")";
    return;
  }
  m_path = *folder + "/" + name + ".lock";
  m_state = TakeFileLock(m_path, &m_fd, &m_error);
}

InstanceLock::State InstanceLock::LockFolder(const std::string& folder) {
  if (m_state != State::Acquired || folder.empty() || m_folderFd >= 0) return m_state;
  m_folderPath = folder + "/" + m_name + ".lock";
  m_state = TakeFileLock(m_folderPath, &m_folderFd, &m_error);
  return m_state;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (m_folderFd >= 0) ::close(m_folderFd);
  m_folderFd = -1;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace k4
