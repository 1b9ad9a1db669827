// The uninstall request: SIGUSR1 (from this user or root; the kernel checks that) becomes
// a call on the UI thread. The handler only writes a byte to a pipe; a socket notifier
// on the UI thread reads it and calls the handler given here.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace k4::app {

class UninstallSignal : public QObject {
  Q_OBJECT

 public:
  // Installs the SIGUSR1 handler; one instance per process.
  explicit UninstallSignal(std::function<void()> onRequest, QObject* parent = nullptr);
  ~UninstallSignal() override;

  bool IsInstalled() const { return m_notifier != nullptr; }

 private:
  void OnReadable();

  std::function<void()> m_onRequest;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace k4::app
