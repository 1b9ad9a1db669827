#include "cli/event_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/signal_pipe.h"

namespace k4::cli {

namespace {

void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

void Drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

ConsoleEvent::Kind KindOf(int signo) {
  switch (signo) {
    case SIGTERM: return ConsoleEvent::Kind::Terminate;
    case SIGHUP: return ConsoleEvent::Kind::Hangup;
    case SIGTSTP: return ConsoleEvent::Kind::Suspend;
    default: return ConsoleEvent::Kind::Interrupt;
  }
}

bool IsSignal(ConsoleEvent::Kind kind) {
  return kind == ConsoleEvent::Kind::Interrupt || kind == ConsoleEvent::Kind::Terminate ||
         kind == ConsoleEvent::Kind::Hangup;
}

}  // namespace

EventQueue::EventQueue() : m_mainThread(std::this_thread::get_id()) { MakePipe(m_wake); }

EventQueue::~EventQueue() {
  for (const int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

void EventQueue::InstallSignalHandlers() {
  signal_pipe::Route({SIGINT, SIGTERM, SIGHUP, SIGTSTP});
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
}

void EventQueue::Wake() {
  const char byte = 1;
  (void)!::write(m_wake[1], &byte, 1);
}

bool EventQueue::Call(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == m_mainThread) {
    {
      std::lock_guard lock(m_mutex);
      if (m_shutdown) return false;
    }
    fn();
    return true;
  }
  Task task{fn};
  std::unique_lock lock(m_mutex);
  if (m_shutdown) return false;
  m_tasks.push_back(&task);
  Wake();
  m_done.wait(lock, [&] { return task.done || m_shutdown; });
  return task.done;
}

void EventQueue::Push(ConsoleEvent event) {
  std::lock_guard lock(m_mutex);
  m_events.push_back(event);
  Wake();
}

void EventQueue::Shutdown() {
  {
    std::lock_guard lock(m_mutex);
    m_shutdown = true;
    m_tasks.clear();
  }
  m_done.notify_all();
}

std::optional<ConsoleEvent> EventQueue::RunCalls() {
  for (;;) {
    Task* task = nullptr;
    {
      std::lock_guard lock(m_mutex);
      if (m_shutdown || m_tasks.empty()) break;
      task = m_tasks.front();
      m_tasks.pop_front();
    }
    task->run();
    {
      std::lock_guard lock(m_mutex);
      task->done = true;
    }
    m_done.notify_all();
  }
  std::lock_guard lock(m_mutex);
  if (m_events.empty()) return std::nullopt;
  const ConsoleEvent event = m_events.front();
  m_events.pop_front();
  return event;
}

bool EventQueue::Wait(int timeoutMs, int inputFd) {
  pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {signal_pipe::ReadFd(), POLLIN, 0}, {inputFd, POLLIN, 0}};
  const int ready = ::poll(fds, 3, timeoutMs);
  if (ready <= 0) return false;
  if ((fds[1].revents & POLLIN) != 0) {
    for (const int signo : signal_pipe::Take()) Push({KindOf(signo)});
  }
  if ((fds[0].revents & POLLIN) != 0) Drain(m_wake[0]);
  // A hung-up terminal is readable too: its read gives the end of input.
  return inputFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool EventQueue::SignalPending() {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_events.begin(), m_events.end(),
                     [](const ConsoleEvent& event) { return IsSignal(event.kind); });
}

}  // namespace k4::cli
