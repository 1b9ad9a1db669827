// k4-upgrade: the window program.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/application.h"
#include "context/program_info.h"
#include "engine/recovery.h"
#include "engine/session.h"
#include "engine/tones.h"
#include "link/exclusive_ports.h"

int main(int argc, char** argv) {
  k4::AnnounceTestSettings("k4-upgrade");
  // Answered before Qt starts, so that it needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(k4::VersionText("k4-upgrade").c_str(), stdout);
      return 0;
    }
  }
  QApplication qtApp(argc, argv);
  k4::app::AppOptions options;
  // Shared with the session procedure, which may still run when main ends.
  std::shared_ptr<k4::Tones> tones = k4::MakeSystemTones();
  options.session = [tones](k4::Reporter& reporter) {
    k4::SessionOptions session;
    session.tones = tones.get();
    return k4::UpgradeSessionThread(reporter, session);
  };
  options.recovery = [tones](k4::Reporter& reporter, const k4::RecoveryPlan& plan) {
    k4::SessionOptions session;
    session.tones = tones.get();
    return k4::RecoverySessionThread(reporter, session, plan);
  };
  k4::app::CVeltroUpdateApp app(std::move(options));
  if (!app.InitInstance()) return 1;
  const int code = app.ExitInstance(QApplication::exec());
  // Workers may still be inside a device request: end here, without running the static
  // destructors under them.
  std::fflush(nullptr);
  k4::ReleaseExclusivePorts();
  ::_exit(code);
}
