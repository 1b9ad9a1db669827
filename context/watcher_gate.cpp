/*
 * Implements the gate with one mutex over all its state and one condition variable for all its
 * waiters. Each change notifies everybody, and each waiter rechecks its own condition. Park is the
 * meeting point: it announces that the watcher has stopped, which WaitForStop awaits, then blocks
 * until the level returns to 0.
 */
#include "context/watcher_gate.h"

#include <chrono>

#include "base/clock.h"

namespace k4 {

void WatcherGate::Pause() {
  std::lock_guard lock(m_mutex);
  ++m_level;
  m_changed.notify_all();
}

void WatcherGate::Resume() {
  std::lock_guard lock(m_mutex);
  if (m_level > 0) --m_level;
  m_changed.notify_all();
}

int WatcherGate::Level() {
  std::lock_guard lock(m_mutex);
  return m_level;
}

void WatcherGate::Attach() {
  std::lock_guard lock(m_mutex);
  m_attached = true;
  m_parked = false;
  m_changed.notify_all();
}

void WatcherGate::Detach() {
  std::lock_guard lock(m_mutex);
  m_attached = false;
  m_parked = false;
  m_changed.notify_all();
}

void WatcherGate::Park(std::unique_lock<std::mutex>& lock) {
  m_parked = true;
  m_changed.notify_all();
  m_changed.wait(lock, [this] { return m_level == 0 || m_shutdown; });
  m_parked = false;
}

bool WatcherGate::SafePoint() {
  std::unique_lock lock(m_mutex);
  if (m_level > 0 && !m_shutdown) Park(lock);
  return !m_shutdown;
}

bool WatcherGate::Sleep(uint32_t ms) {
  // Fixed once, before the loop, so time spent parked counts towards the sleep instead of
  // restarting it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(clock::Scaled(ms));
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_shutdown) return false;
    if (m_level > 0) {
      Park(lock);
      continue;
    }
    if (!m_changed.wait_until(lock, deadline, [this] { return m_level > 0 || m_shutdown || m_woken; })) {
      return true;  // slept the whole time
    }
    if (m_woken && m_level == 0 && !m_shutdown) {
      m_woken = false;
      return true;
    }
  }
}

void WatcherGate::Wake() {
  {
    std::lock_guard lock(m_mutex);
    // Stays set until a Sleep consumes it, so a wake that comes during a pass is not lost; several
    // before that count as one.
    m_woken = true;
  }
  m_changed.notify_all();
}

bool WatcherGate::WaitForStop() {
  std::unique_lock lock(m_mutex);
  if (m_level == 0) return false;
  m_changed.wait(lock, [this] { return m_shutdown || !m_attached || m_parked; });
  return !m_shutdown;
}

void WatcherGate::Shutdown() {
  std::lock_guard lock(m_mutex);
  m_shutdown = true;
  m_changed.notify_all();
}

bool WatcherGate::IsShutDown() {
  std::lock_guard lock(m_mutex);
  return m_shutdown;
}

}  // namespace k4
