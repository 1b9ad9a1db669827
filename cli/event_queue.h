// The main thread's queue in k4-upgrade-cli: calls from worker threads run on the main
// thread (each worker waits for its call, as a window message makes it wait), events for
// the program, and the signals, turned into events through a pipe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/session.h"

namespace k4::cli {

struct ConsoleEvent {
  enum class Kind {
    StartEnabled,  // the watcher enabled START
    SessionEnded,  // the session (or a stand-alone NV action) ended
    Interrupt,     // SIGINT
    Terminate,     // SIGTERM
    Hangup,        // SIGHUP: the terminal is gone
    Suspend,       // SIGTSTP: Ctrl+Z
    Answer,        // the open question was answered (`yes`)
    Pressed,       // a station's START press was handled (`result`: its StartResult)
    PortsChanged,  // udev announced a tty added or removed: a station scans at once
    Timeout,       // the deadline of Run passed
  };
  Kind kind = Kind::Timeout;
  SessionEnding ending = SessionEnding::Passed;
  bool yes = false;
  int tablet = -1;  // the station's slot whose view posted it; -1: the program's own
  int result = 0;
};

class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // SIGINT, SIGTERM, SIGHUP and SIGTSTP become events; SIGPIPE (a closed output) and SIGUSR1
  // (the window's uninstall request) are ignored.
  static void InstallSignalHandlers();

  // Any thread: runs `fn` on the main thread and waits for it; false after Shutdown.
  bool Call(const std::function<void()>& fn);
  // Any thread.
  void Push(ConsoleEvent event);
  // Calls are dropped and no worker waits any more.
  void Shutdown();

  // ---- main thread ----
  // Runs the queued calls; then the next event, if any.
  std::optional<ConsoleEvent> RunCalls();
  // Sleeps until a call, an event or a signal comes, `inputFd` (when >= 0) is readable,
  // or `timeoutMs` (-1: none) passed. Signals are queued as events. True when `inputFd`
  // is readable.
  bool Wait(int timeoutMs, int inputFd);
  // Whether a signal event is queued (a question waiting for input gives way to it).
  bool SignalPending();

 private:
  struct Task {
    std::function<void()> run;
    bool done = false;
  };
  void Wake();

  const std::thread::id m_mainThread;
  int m_wake[2] = {-1, -1};
  std::mutex m_mutex;  // the tasks, the events and the shutdown flag
  std::condition_variable m_done;
  std::deque<Task*> m_tasks;
  std::deque<ConsoleEvent> m_events;
  bool m_shutdown = false;
};

}  // namespace k4::cli
