// The write gate of a station: how many tablets may be between the switch to download
// mode and the reset at once. A tablet waits at it only while it is still in normal mode;
// a tablet being recovered is already past that point and goes through without waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace k4 {

class WriteGate {
 public:
  // `limit` 0: unlimited (nobody ever waits).
  explicit WriteGate(int limit = 0) : m_limit(limit) {}
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Waits for a place; `onWait` runs once (outside the lock) when the place is not free at
  // once. False when the gate closed while waiting (the program ends).
  bool Take(const std::function<void()>& onWait = {});
  // A place at once, even beyond the limit: for a tablet that must not wait.
  void TakeNow();
  void Give();
  // Releases every waiter without a place; later Takes fail too.
  void Close();

  int Holders() const;
  // Waits up to `ms` (real time) until `count` tablets wait at the gate; for observers.
  bool AwaitWaiters(int count, uint32_t ms) const;

  // A place held for a scope; nothing held without a gate.
  class Hold {
   public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    // Waits (see Take); true when held or when there is no gate.
    bool Take(WriteGate* gate, const std::function<void()>& onWait = {});
    void TakeNow(WriteGate* gate);
    void Release();

   private:
    WriteGate* m_gate = nullptr;
  };

 private:
  const int m_limit;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  int m_holders = 0;
  int m_waiters = 0;
  bool m_closed = false;
};

}  // namespace k4
