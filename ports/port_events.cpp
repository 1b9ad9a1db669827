/*
 * Waits on udev's monitor in a detached thread and turns each burst with a tty added or removed
 * into one count and one call of each subscriber. Start opens the monitor and hands it to Listen,
 * which calls Heard. m_mutex guards the count, the subscribers and the listening flag;
 * LibudevMutex is held while events are read and released before Heard runs, so the two locks are
 * not nested.
 */
#include "ports/port_events.h"

#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "ports/udev_ports.h"

namespace k4 {

PortEvents& PortEvents::Instance() {
  // Leaked on purpose: the listener thread runs until the program ends.
  static PortEvents* const events = [] {
    auto* created = new PortEvents();
    created->Start();
    return created;
  }();
  return *events;
}

void PortEvents::Start() {
  std::lock_guard udevLock(LibudevMutex());
  ::udev* context = udev_new();
  if (context == nullptr) return;
  ::udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    if (monitor != nullptr) udev_monitor_unref(monitor);
    udev_unref(context);
    return;
  }
  m_listening = true;
  // The thread now owns the context and the monitor; Listen releases them if polling fails.
  std::thread([this, context, monitor] { Listen(context, monitor); }).detach();
}

void PortEvents::Listen(::udev* context, ::udev_monitor* monitor) {
  pollfd fd{udev_monitor_get_fd(monitor), POLLIN, 0};
  for (;;) {
    if (::poll(&fd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Drain whatever came: one wake-up serves a burst (a tablet brings several ttys).
    bool any = false;
    {
      std::lock_guard udevLock(LibudevMutex());
      while (udev_device* device = udev_monitor_receive_device(monitor)) {
        const char* action = udev_device_get_action(device);
        if (action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0)) {
          any = true;
        }
        udev_device_unref(device);
      }
    }
    if (any) Heard();
  }
  {
    std::lock_guard lock(m_mutex);
    m_listening = false;
  }
  std::lock_guard udevLock(LibudevMutex());
  udev_monitor_unref(monitor);
  udev_unref(context);
}

void PortEvents::Heard() {
  std::lock_guard lock(m_mutex);
  ++m_count;
  // Runs with m_mutex held, which is not recursive: a wake that calls Subscribe, Count or
  // Listening, or ends a subscription, would block forever.
  for (const auto& wake : m_subscribers) wake();
}

PortEvents::Subscription PortEvents::Subscribe(std::function<void()> wake) {
  std::lock_guard lock(m_mutex);
  Subscription subscription;
  subscription.m_events = this;
  // A list keeps this iterator valid while other subscriptions come and go.
  subscription.m_entry = m_subscribers.insert(m_subscribers.end(), std::move(wake));
  return subscription;
}

// A null m_events marks the emptied source, whose destructor then erases nothing.
PortEvents::Subscription::Subscription(Subscription&& other) noexcept
    : m_events(std::exchange(other.m_events, nullptr)), m_entry(other.m_entry) {}

PortEvents::Subscription& PortEvents::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    this->~Subscription();
    m_events = std::exchange(other.m_events, nullptr);
    m_entry = other.m_entry;
  }
  return *this;
}

PortEvents::Subscription::~Subscription() {
  if (PortEvents* events = std::exchange(m_events, nullptr)) {
    // Waits for a Heard in progress, so the callback is not running once this returns.
    std::lock_guard lock(events->m_mutex);
    events->m_subscribers.erase(m_entry);
  }
}

uint64_t PortEvents::Count() {
  std::lock_guard lock(m_mutex);
  return m_count;
}

bool PortEvents::Listening() {
  std::lock_guard lock(m_mutex);
  return m_listening;
}

}  // namespace k4
