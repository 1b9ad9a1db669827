/*
 * Takes an exclusive flock on a file in the user's runtime folder, so that a second copy using the
 * same name and folder finds it taken. The constructor does it all in order: make the folder,
 * check it, open the file, lock it. A failed step leaves its reason in m_error and the state at
 * Unusable; a lock already taken gives Held. The lock lasts while m_fd is open.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace k4::app {

namespace {

// A folder we may keep a lock in: ours, a real folder, not writable by others.
bool IsPrivateFolder(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat, not stat: a symbolic link is judged as itself and refused, wherever it points.
  if (::lstat(path.c_str(), &st) != 0) {
    *error = Format("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0022) != 0) {
    *error = Format("%s is not a private folder of this user", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return Format("/tmp/k4-runtime-%u", static_cast<unsigned>(::getuid()));
}

InstanceLock::InstanceLock(const std::string& name) {
  const std::string folder = RuntimeFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    m_error = Format("%s: %s", folder.c_str(), std::strerror(errno));
    return;
  }
  if (!IsPrivateFolder(folder, &m_error)) return;
  m_path = folder + "/" + name + ".lock";
  m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    m_error = Format("%s: %s", m_path.c_str(), std::strerror(errno));
    return;
  }
  if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
    m_state = State::Acquired;
    return;
  }
  // Saved before close(), which may change errno.
  const int err = errno;
  ::close(m_fd);
  m_fd = -1;
  if (err == EWOULDBLOCK) {
    m_state = State::Held;
  } else {
    m_error = Format("%s: %s", m_path.c_str(), std::strerror(err));
  }
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace k4::app
