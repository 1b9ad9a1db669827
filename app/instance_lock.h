// The single-instance lock: an advisory lock on a file named by the application title in
// the user's runtime folder ($XDG_RUNTIME_DIR, else a private folder under /tmp). The
// lock goes with the process, so a crashed copy never blocks the next start.
#pragma once

#include <string>

namespace k4::app {

class InstanceLock {
 public:
  enum class State {
    Acquired,  // this copy holds the lock
    Held,      // another copy runs
    Unusable,  // the lock file cannot be made; the copy runs without the lock
  };

  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State GetState() const { return m_state; }
  const std::string& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }
  void Release();

 private:
  int m_fd = -1;
  State m_state = State::Unusable;
  std::string m_path;
  std::string m_error;
};

// The folder that holds the lock.
std::string RuntimeFolder();

}  // namespace k4::app
