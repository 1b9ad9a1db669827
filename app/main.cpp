// k4-upgrade: the window program.
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/application.h"
#include "context/program_info.h"
#include "engine/recovery.h"
#include "engine/session.h"
#include "engine/tones.h"
#include "link/exclusive_ports.h"

namespace {

constexpr int kExitUsage = 64;
constexpr const char* kUsage =
    "Usage: k4-upgrade [--station]\n"
    "  --station   every tablet on the bench in one window: a panel per USB socket\n"
    "  --version   the version, then exit\n"
    "  --help      this text, then exit\n"
    "Qt's own options (such as -platform) are taken as well.\n";

}  // namespace

int main(int argc, char** argv) {
  k4::AnnounceTestSettings("k4-upgrade");
  // Answered before Qt starts, so that they need no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(k4::VersionText("k4-upgrade").c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  QApplication qtApp(argc, argv);
  // What Qt has not taken of the command line is ours.
  QCommandLineParser parser;
  const QCommandLineOption station(QStringLiteral("station"));
  parser.addOption(station);
  if (!parser.parse(QCoreApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
    const QString why = parser.errorText().isEmpty()
                            ? QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first())
                            : parser.errorText();
    std::fprintf(stderr, "k4-upgrade: %s\n%s", why.toLocal8Bit().constData(), kUsage);
    return kExitUsage;
  }
  k4::app::AppOptions options;
  options.station = parser.isSet(station);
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
