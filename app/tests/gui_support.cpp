/*
 * Gives a test program its own folders and environment variables, presses a button in the next
 * message box, and waits for a condition while events are served. The last two poll with 5 ms
 * timers on the UI thread, so an armed answer works only while an event loop runs there. The
 * variables have to be set before the code that reads them runs.
 */
#include "gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdlib>

namespace k4::app::test {

PrivateEnvironment::PrivateEnvironment() {
  const QByteArray root = m_dir.path().toLocal8Bit();
  for (const char* sub : {"home", "runtime", "state", "config", "data", "ports", "sim"}) {
    QDir(m_dir.path()).mkpath(sub);
    // Mode 0700, which the XDG rules demand of the runtime folder.
    QFile::setPermissions(m_dir.path() + "/" + sub,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  ::setenv("HOME", (root + "/home").constData(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);
  ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
  ::setenv("K4_PORTS_DIR", (root + "/ports").constData(), 1);
  ::setenv("K4_DRIVERS_INSTALLED", "1", 1);
}

QString PrivateEnvironment::Path(const QString& name) const {
  return name.isEmpty() ? m_dir.path() : m_dir.path() + "/" + name;
}

std::string PrivateEnvironment::StdPath(const std::string& name) const {
  return Path(QString::fromStdString(name)).toStdString();
}

QTimer* AnswerNextBox(QMessageBox::StandardButton button, std::function<void(const SeenBox&)> seen) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, button, seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    // Stopped before `seen` runs, since `seen` may spin events and tick this timer again;
    // deleteLater because this is the timer's own slot.
    timer->stop();
    timer->deleteLater();
    if (seen) {
      seen({box->text(), box->windowTitle(), box->icon(), box->standardButtons(),
            box->parentWidget(), box->isModal()});
    }
    // Comes last, as the click closes the box that `seen` describes. The box must have this
    // button: button() returns null for one it lacks.
    box->button(button)->click();
  });
  timer->start();
  return timer;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  // A real event loop: a worker's blocking call is served the moment it is posted.
  QEventLoop loop;
  QTimer check;
  check.setInterval(5);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  check.start();
  deadline.start(ms);
  loop.exec();
  // Asked again, so a condition met just at the deadline still counts.
  return done();
}

}  // namespace k4::app::test
