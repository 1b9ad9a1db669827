#include "app/program_signals.h"

#include <QSocketNotifier>
#include <csignal>

#include "base/signal_pipe.h"

namespace k4::app {

ProgramSignals::ProgramSignals(SignalActions actions, QObject* parent)
    : QObject(parent), m_actions(std::move(actions)) {
  if (!signal_pipe::Route({SIGUSR1, SIGINT, SIGTERM, SIGTSTP})) return;
  std::signal(SIGHUP, SIG_IGN);
  m_notifier = new QSocketNotifier(signal_pipe::ReadFd(), QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &ProgramSignals::OnReadable);
}

ProgramSignals::~ProgramSignals() {
  if (m_notifier == nullptr) return;
  // Without the window a request has no one to serve it.
  std::signal(SIGUSR1, SIG_IGN);
  signal_pipe::Unroute({SIGINT, SIGTERM, SIGTSTP});
  delete m_notifier;
}

void ProgramSignals::OnReadable() {
  bool uninstall = false;
  bool close = false;
  bool stop = false;
  for (const int signo : signal_pipe::Take()) {
    uninstall = uninstall || signo == SIGUSR1;
    close = close || signo == SIGINT || signo == SIGTERM;
    stop = stop || signo == SIGTSTP;
  }
  if (uninstall && m_actions.uninstall) m_actions.uninstall();
  // A stop in the middle of a raw block would make the tablet give the session up.
  if (stop && !(m_actions.isBusy && m_actions.isBusy())) signal_pipe::StopNow();
  if (close && m_actions.close) m_actions.close();
}

}  // namespace k4::app
