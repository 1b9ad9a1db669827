// k4-upgrade: the window program.
#include <QApplication>
#include <cstdio>
#include <unistd.h>

#include "app/application.h"

int main(int argc, char** argv) {
  QApplication qtApp(argc, argv);
  // Closing the window ends the program even while a worker is inside a device request.
  QApplication::setQuitOnLastWindowClosed(true);
  k4::app::CVeltroUpdateApp app;
  if (!app.InitInstance()) return 1;
  QApplication::exec();
  const int code = app.ExitInstance();
  // Workers may still be inside a request; they must not run on into static destructors.
  std::fflush(nullptr);
  ::_exit(code);
}
