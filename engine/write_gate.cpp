/*
 * Takers and observers share one mutex and one condition variable, and Hold remembers its gate so
 * that each place it takes is given back once.
 */
#include "engine/write_gate.h"

#include <chrono>

namespace k4 {

bool WriteGate::Take(const std::function<void()>& onWait) {
  std::unique_lock lock(m_mutex);
  // Closing also ends the wait; with limit 2 and 3 holders after a TakeNow, two Gives must come
  // first.
  const auto free = [this] { return m_closed || m_limit <= 0 || m_holders < m_limit; };
  if (!free()) {
    if (onWait) {
      lock.unlock();
      onWait();
      lock.lock();
    }
    ++m_waiters;
    m_changed.notify_all();
    // Tests the condition before sleeping, so a Give during onWait is not missed.
    m_changed.wait(lock, free);
    --m_waiters;
  }
  if (m_closed) return false;
  ++m_holders;
  return true;
}

void WriteGate::TakeNow() {
  std::lock_guard lock(m_mutex);
  ++m_holders;
}

void WriteGate::Give() {
  std::lock_guard lock(m_mutex);
  if (m_holders > 0) --m_holders;
  // Waking just one thread could pick an AwaitWaiters observer and leave a taker asleep.
  m_changed.notify_all();
}

void WriteGate::Close() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  m_changed.notify_all();
}

int WriteGate::Holders() const {
  std::lock_guard lock(m_mutex);
  return m_holders;
}

bool WriteGate::AwaitWaiters(int count, uint32_t ms) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [this, count] { return m_waiters >= count; });
}

bool WriteGate::Hold::Take(WriteGate* gate, const std::function<void()>& onWait) {
  // Otherwise retaking a gate of limit 1 would wait for its own place.
  Release();
  if (gate == nullptr) return true;
  if (!gate->Take(onWait)) return false;
  m_gate = gate;
  return true;
}

void WriteGate::Hold::TakeNow(WriteGate* gate) {
  Release();
  if (gate == nullptr) return;
  gate->TakeNow();
  m_gate = gate;
}

void WriteGate::Hold::Release() {
  if (m_gate != nullptr) m_gate->Give();
  m_gate = nullptr;
}

}  // namespace k4
