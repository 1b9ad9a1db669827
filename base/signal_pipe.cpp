/*
 * Turns signals into bytes on a non-blocking pipe that the program's loop drains with Take. Route
 * makes the pipe before it installs OnSignal, which writes without checking the descriptor, so
 * that order must stay.
 */
#include "base/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace k4::signal_pipe {
namespace {

int g_pipe[2] = {-1, -1};
std::once_flag g_made;

extern "C" void OnSignal(int signo) {
  // A signal can land between a failed call and the code that looks at errno, so the handler puts
  // the old value back.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  // A full pipe holds plenty of pending signos already.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void SetAction(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

}  // namespace

bool Route(std::initializer_list<int> signos) {
  // A failed pipe2 is not tried again: call_once counts it as done, and later calls of Route
  // return false too.
  std::call_once(g_made, [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  });
  if (g_pipe[1] < 0) return false;
  for (const int signo : signos) SetAction(signo, OnSignal);
  return true;
}

void Unroute(std::initializer_list<int> signos) {
  for (const int signo : signos) SetAction(signo, SIG_DFL);
}

int ReadFd() { return g_pipe[0]; }

std::vector<int> Take() {
  std::vector<int> signos;
  if (g_pipe[0] < 0) return signos;
  char buffer[64];
  ssize_t n = 0;
  // The reading end does not block, so an empty pipe ends the loop with -1.
  while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n; ++i) signos.push_back(static_cast<unsigned char>(buffer[i]));
  }
  return signos;
}

void StopNow() {
  // With OnSignal still in place, raise would only put another byte in the pipe and the program
  // would not stop.
  SetAction(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);  // returns once the program is continued
  SetAction(SIGTSTP, OnSignal);
}

}  // namespace k4::signal_pipe
