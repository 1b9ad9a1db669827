/*
 * Turns SIGUSR1 into a callback through a process-wide pipe: the signal handler writes a byte, and
 * the notifier's thread drains it in OnReadable(). The pipe's descriptors also mark whether an
 * instance is active.
 */
#include "app/uninstall_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace k4::app {

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnSigusr1(int) {
  // write() may change errno under the interrupted code, so it is restored.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a pending request; losing this byte loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

UninstallSignal::UninstallSignal(std::function<void()> onRequest, QObject* parent)
    : QObject(parent), m_onRequest(std::move(onRequest)) {
  // An instance that finds the pipe taken keeps a null notifier, so its destructor leaves the
  // owner's pipe alone.
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &UninstallSignal::OnReadable);
  struct sigaction action {};
  action.sa_handler = OnSigusr1;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);
}

UninstallSignal::~UninstallSignal() {
  if (m_notifier == nullptr) return;
  struct sigaction action {};
  // Ignored rather than defaulted, as SIGUSR1's default action ends the process; done before the
  // pipe closes.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  delete m_notifier;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void UninstallSignal::OnReadable() {
  char buffer[64];
  // Signals that pile up, say three bytes, give one call.
  bool requested = false;
  while (::read(g_pipe[0], buffer, sizeof buffer) > 0) requested = true;
  if (requested && m_onRequest) m_onRequest();
}

}  // namespace k4::app
