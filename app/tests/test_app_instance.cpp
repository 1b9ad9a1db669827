// One copy per user and title, and the uninstall request by signal.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QThread>
#include <csignal>
#include <thread>
#include <sys/stat.h>

#include "app/instance_lock.h"
#include "app/uninstall_signal.h"
#include "gui_support.h"

using namespace k4::app;
using namespace k4::app::test;

class InstanceTest : public QObject {
  Q_OBJECT

 public:
  explicit InstanceTest(PrivateEnvironment& env) : m_env(env) {}

 private:
  PrivateEnvironment& m_env;

 private slots:
  void lockIsNamedByTheTitleInTheRuntimeFolder() {
    InstanceLock first("Norla_K4 Upgrade Tool");
    QCOMPARE(first.GetState(), InstanceLock::State::Acquired);
    QCOMPARE(QString::fromStdString(first.Path()), m_env.Path("runtime/Norla_K4 Upgrade Tool.lock"));
    {
      InstanceLock second("Norla_K4 Upgrade Tool");
      QCOMPARE(second.GetState(), InstanceLock::State::Held);
      InstanceLock other("Another Tool");
      QCOMPARE(other.GetState(), InstanceLock::State::Acquired);
    }
    first.Release();
    InstanceLock again("Norla_K4 Upgrade Tool");
    QCOMPARE(again.GetState(), InstanceLock::State::Acquired);
  }

  void unsafeRuntimeFolderIsNotUsed() {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const QString open = m_env.Path("open");
    QVERIFY(QDir().mkpath(open));
    ::chmod(open.toLocal8Bit().constData(), 0777);
    qputenv("XDG_RUNTIME_DIR", open.toLocal8Bit());
    InstanceLock lock("Norla_K4 Upgrade Tool");
    QCOMPARE(lock.GetState(), InstanceLock::State::Unusable);
    QVERIFY(!lock.Error().empty());
    qputenv("XDG_RUNTIME_DIR", saved);
  }

  void sigusr1BecomesACallOnTheUiThread() {
    int calls = 0;
    QThread* thread = nullptr;
    UninstallSignal bridge([&] {
      ++calls;
      thread = QThread::currentThread();
    });
    QVERIFY(bridge.IsInstalled());
    std::thread sender([] { ::kill(::getpid(), SIGUSR1); });
    sender.join();
    QVERIFY(WaitUntil([&] { return calls == 1; }));
    QCOMPARE(thread, qApp->thread());
    ::raise(SIGUSR1);
    QVERIFY(WaitUntil([&] { return calls == 2; }));
  }
};

K4_GUI_TEST_MAIN(InstanceTest)
#include "test_app_instance.moc"
