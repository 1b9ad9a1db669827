// The counted pause of a device watcher: the gate between the watcher, which stops only
// at its safe points, and the workers that need the tablet's port to themselves.
//
// Pause/Resume count levels; the watcher runs only at level 0. The watcher thread
// brackets its life with Attach/Detach, calls SafePoint between passes and sleeps with
// Sleep, the only places where it may stop. A session, after raising the level, calls
// WaitForStop before its first request. Shutdown (the program is closing) releases every
// waiter, and from then on the watcher's calls tell it to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace k4 {

class WatcherGate {
 public:
  WatcherGate() = default;
  WatcherGate(const WatcherGate&) = delete;
  WatcherGate& operator=(const WatcherGate&) = delete;

  // Never waits: the UI thread calls it while the watcher may be waiting for the UI.
  void Pause();
  void Resume();
  int Level();

  // One pause level of its owner's, given back when it ends (or at Release); a move hands
  // the level on, so it may be taken on one thread and given back on another.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(WatcherGate& gate) : m_gate(&gate) { gate.Pause(); }
    Hold(Hold&& other) noexcept : m_gate(std::exchange(other.m_gate, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        m_gate = std::exchange(other.m_gate, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release() {
      if (WatcherGate* gate = std::exchange(m_gate, nullptr)) gate->Resume();
    }
    bool Held() const { return m_gate != nullptr; }

   private:
    WatcherGate* m_gate = nullptr;
  };

  // Watcher thread: brackets its life, so that a session never waits for a watcher that
  // is not there.
  void Attach();
  void Detach();
  // Watcher thread, between two passes: blocks while the level is above 0, counting as
  // stopped meanwhile. False when the program is closing: the watcher must end.
  bool SafePoint();
  // Watcher thread: a wait of `ms` (scaled like every wait of the tool) that is a safe
  // point all along; it ends early at a Wake. False when the program is closing.
  bool Sleep(uint32_t ms);
  // Anyone: ports came or went. The watcher's current sleep ends now, or its next one at
  // once, so that it looks without waiting for its next pass.
  void Wake();

  // After Pause: waits until the watcher has stopped at a safe point (or is not running).
  // False when the program is closing, or when the watcher is not paused at all (nothing
  // would ever stop it).
  bool WaitForStop();

  // Releases every waiter, now and later.
  void Shutdown();
  bool IsShutDown();

 private:
  // Caller holds m_mutex: parks the watcher until the level is 0 or shutdown.
  void Park(std::unique_lock<std::mutex>& lock);

  // Never held across a view primitive: the UI thread takes it in Pause.
  std::mutex m_mutex;
  std::condition_variable m_changed;  // level, attach/detach, park, shutdown
  int m_level = 0;
  bool m_attached = false;
  bool m_parked = false;
  bool m_shutdown = false;
  bool m_woken = false;
};

}  // namespace k4
