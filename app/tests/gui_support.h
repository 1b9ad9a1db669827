// Helpers of the window tests: a private environment per test program, and an answering
// machine for the message boxes that the window shows.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <string>

namespace k4::app::test {

// Points HOME, the XDG folders, the port registry and the simulator's state at a fresh
// temporary folder, so that parallel test programs share no lock, port or file.
class PrivateEnvironment {
 public:
  PrivateEnvironment();
  QString Path(const QString& name = {}) const;
  std::string StdPath(const std::string& name = {}) const;

 private:
  QTemporaryDir m_dir;
};

// What a message box showed.
struct SeenBox {
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QWidget* parent = nullptr;
  bool modal = false;
};

// Answers the next message box with `button` once it is up (polling the modal widget
// from the UI thread's event loop) and hands what it showed to `seen`.
// Delete the returned timer to call the answer off.
QTimer* AnswerNextBox(QMessageBox::StandardButton button,
                      std::function<void(const SeenBox&)> seen = {});

// Runs the UI thread's event loop until `done` is true or `ms` passed; the result of `done`.
bool WaitUntil(const std::function<bool()>& done, int ms = 10000);

}  // namespace k4::app::test

// main() of a window test: offscreen unless a platform is chosen, a private environment,
// the application object, then the test object's slots.
#define K4_GUI_TEST_MAIN(TestClass)                              \
  int main(int argc, char** argv) {                              \
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);                 \
    k4::app::test::PrivateEnvironment environment;               \
    QApplication application(argc, argv);                        \
    TestClass test(environment);                                 \
    return QTest::qExec(&test, argc, argv);                      \
  }
