// The window program's signals, each a call on the UI thread: the handler only writes
// the signal's number to the process's signal pipe; a socket notifier reads it.
//
// SIGUSR1 (from this user or root; the kernel checks that) is the uninstall request.
// SIGINT and SIGTERM close the window as its close button does: while a session runs the
// operator is asked first and the window stays on No. SIGHUP is ignored: a closed
// terminal must not end a session or hide its ending. SIGTSTP (Ctrl+Z) is ignored while
// a session runs and stops the program as usual when idle.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace k4::app {

struct SignalActions {
  std::function<void()> uninstall;  // SIGUSR1
  std::function<void()> close;      // SIGINT, SIGTERM
  std::function<bool()> isBusy;     // whether a session runs (SIGTSTP)
};

class ProgramSignals : public QObject {
  Q_OBJECT

 public:
  // Routes the signals; one instance at a time per process.
  explicit ProgramSignals(SignalActions actions, QObject* parent = nullptr);
  ~ProgramSignals() override;

  bool IsInstalled() const { return m_notifier != nullptr; }

 private:
  void OnReadable();

  SignalActions m_actions;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace k4::app
