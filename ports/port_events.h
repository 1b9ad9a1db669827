// udev's announcements of serial ports coming and going, heard on one thread for the whole
// program: a search for the tablet's port looks at once instead of at its next pass, and
// a shared snapshot of the ports is taken anew. The regular passes stay as the fallback
// (no udev, a lost event, the simulator's registry, which announces nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

struct udev;
struct udev_monitor;

namespace k4 {

class PortEvents {
 public:
  // The program's listener, started at the first call. Never destroyed: workers may ask
  // it until the program ends.
  static PortEvents& Instance();

  // Calls `wake` (on the listener's thread, briefly) after each tty added or removed, for
  // as long as the subscription lives.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class PortEvents;
    PortEvents* m_events = nullptr;
    std::list<std::function<void()>>::iterator m_entry;
  };
  Subscription Subscribe(std::function<void()> wake);

  // The events heard so far: a snapshot taken at another count may be out of date.
  uint64_t Count();
  // Whether udev's monitor could be opened (false: only the regular passes find ports).
  bool Listening();

 private:
  PortEvents() = default;
  void Start();
  void Listen(::udev* context, ::udev_monitor* monitor);
  void Heard();

  std::mutex m_mutex;
  std::list<std::function<void()>> m_subscribers;
  uint64_t m_count = 0;
  bool m_listening = false;
};

}  // namespace k4
