// The single-instance lock shared by the window and the console program: an advisory
// lock on a file named by the application title in the user's runtime folder. The lock
// goes with the process, so a crashed copy never blocks the next start.
//
// It fails closed: when $XDG_RUNTIME_DIR is missing, not the user's own real folder, or
// writable by others, a fallback folder under $TMPDIR (else /tmp) is used only after it
// is checked to be the user's own real folder with mode 0700; when neither will do, the
// lock is Unusable and the program must not run.
//
// The runtime folder follows the environment; the working folder may not (another
// XDG_RUNTIME_DIR, the same HOME). So a program also locks a file inside the working
// folder itself, LockFolder, before it releases or reads anything there.
#pragma once

#include <string>

namespace k4 {

class InstanceLock {
 public:
  enum class State {
    Acquired,  // this copy holds the lock
    Held,      // another copy runs
    Unusable,  // no private folder for the lock; Error() names the folders
  };

  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // With the runtime lock acquired: the lock of a file named like it inside `folder` (an
  // empty folder, which nothing can be read from, needs none). Held while another copy
  // works there; the state is also GetState's from then on.
  State LockFolder(const std::string& folder);

  State GetState() const { return m_state; }
  bool Holds() const { return m_fd >= 0 && (m_folderPath.empty() || m_folderFd >= 0); }
  const std::string& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }
  void Release();

 private:
  int m_fd = -1;
  int m_folderFd = -1;
  State m_state = State::Unusable;
  std::string m_name;
  std::string m_path;
  std::string m_folderPath;
  std::string m_error;
};

}  // namespace k4
