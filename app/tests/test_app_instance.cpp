// One copy per user and title, and the uninstall request by signal.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QThread>
#include <functional>
#include <csignal>
#include <thread>
#include <sys/stat.h>

#include "app/application.h"
#include "app/main_frame.h"
#include "app/program_signals.h"
#include "base/instance_lock.h"
#include "gui_support.h"

using namespace k4::app;
using k4::InstanceLock;
using namespace k4::app::test;

// Checks the per-title instance lock, the folder it falls back to, and the delivery of SIGUSR1 to
// a callback. The lock cases steer InstanceLock through XDG_RUNTIME_DIR and TMPDIR, which are
// shared by the whole process, so the test that changes them puts them back at its end. The signal
// case needs a running event loop, which WaitUntil supplies.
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
      // The lock conflicts between two objects of one process too, so no second process is needed
      // to see Held.
      InstanceLock second("Norla_K4 Upgrade Tool");
      QCOMPARE(second.GetState(), InstanceLock::State::Held);
      InstanceLock other("Another Tool");
      QCOMPARE(other.GetState(), InstanceLock::State::Acquired);
    }
    // Released by hand because `first` is still in scope: the next lock must succeed without
    // waiting for its destructor.
    first.Release();
    InstanceLock again("Norla_K4 Upgrade Tool");
    QCOMPARE(again.GetState(), InstanceLock::State::Acquired);
  }

  // A runtime folder others could reach into is passed over for a checked private one;
  // when that is not private either, there is no lock and the program must not run.
  void unsafeRuntimeFolderFallsBackOrFailsClosed() {
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const QString open = m_env.Path("open");
    const QString tmp = m_env.Path("tmp");
    QVERIFY(QDir().mkpath(open) && QDir().mkpath(tmp));
    qputenv("XDG_RUNTIME_DIR", open.toLocal8Bit());
    qputenv("TMPDIR", tmp.toLocal8Bit());
    // Readable by others is no harm: only a folder others may write to is passed over.
    ::chmod(open.toLocal8Bit().constData(), 0755);
    {
      InstanceLock lock("Norla_K4 Upgrade Tool");
      QCOMPARE(QString::fromStdString(lock.Path()), open + "/Norla_K4 Upgrade Tool.lock");
    }
    ::chmod(open.toLocal8Bit().constData(), 0777);
    // The name carries the effective user id: for uid 1000 it is k4-runtime-1000 under TMPDIR. The
    // test creates only the parent, so the lock has to make this folder itself.
    const QString fallback = tmp + QString("/k4-runtime-%1").arg(::geteuid());
    {
      InstanceLock lock("Norla_K4 Upgrade Tool");
      QCOMPARE(lock.GetState(), InstanceLock::State::Acquired);
      QCOMPARE(QString::fromStdString(lock.Path()), fallback + "/Norla_K4 Upgrade Tool.lock");
      InstanceLock second("Norla_K4 Upgrade Tool");
      QCOMPARE(second.GetState(), InstanceLock::State::Held);
    }
    struct Case {
      const char* name;
      std::function<void()> spoil;
    };
    // The order matters, as each case spoils what the one before left: the folder gets mode 0770,
    // then is replaced by a link, then the link by a plain file.
    const Case cases[] = {
        {"group-writable", [&] { ::chmod(fallback.toLocal8Bit().constData(), 0770); }},
        {"a link", [&] {
           QVERIFY(QDir(fallback).removeRecursively());
           // The link leads to the folder that the first test locks in successfully, so the
           // refusal here is for the link and not for its target.
           QVERIFY(QFile::link(m_env.Path("runtime"), fallback));
         }},
        {"not a folder", [&] {
           // Removes the link itself; the runtime folder behind it stays.
           QVERIFY(QFile::remove(fallback));
           QFile file(fallback);
           QVERIFY(file.open(QIODevice::WriteOnly));
         }},
    };
    for (const Case& c : cases) {
      c.spoil();
      InstanceLock lock("Norla_K4 Upgrade Tool");
      QVERIFY2(lock.GetState() == InstanceLock::State::Unusable, c.name);
      QVERIFY2(!lock.Holds(), c.name);
      // The error has to name both folders, the fallback and the one passed over before it.
      QVERIFY2(QString::fromStdString(lock.Error()).contains(fallback), lock.Error().c_str());
      QVERIFY2(QString::fromStdString(lock.Error()).contains(open), lock.Error().c_str());
    }
    // The window, too, refuses to start without the lock, naming the folder.
    SeenBox seen;
    // Set up before InitInstance, which shows the box. The plain file of the last case still
    // blocks the fallback.
    AnswerNextBox(QMessageBox::Ok, [&](const SeenBox& box) { seen = box; });
    CVeltroUpdateApp app;
    QVERIFY(!app.InitInstance());
    QVERIFY2(seen.text.contains(fallback), qPrintable(seen.text));
    QCOMPARE(seen.caption, QString("Norla_K4 Upgrade Tool"));
    QCOMPARE(app.Frame(), nullptr);

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    // A null array means the variable was unset, which differs from set but empty, so it is
    // removed again.
    if (savedTmp.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmp);
    }
  }

  void sigusr1BecomesACallOnTheUiThread() {
    int calls = 0;
    QThread* thread = nullptr;
    ProgramSignals bridge({.uninstall =
                               [&] {
                                 ++calls;
                                 thread = QThread::currentThread();
                               },
                           .close = {},
                           .isBusy = {}});
    QVERIFY(bridge.IsInstalled());
    // Sent from a second thread, so that the check of the callback's thread below means something.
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
