#include "system/drivers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "context/reporting.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "system/process_mgr.h"

namespace k4 {
namespace {

constexpr uint32_t kReadTimeMs = 2000;

// The folders where udev reads rules: the administrator's and the packages'.
constexpr std::string_view kRulesFolders[] = {"/etc/udev/rules.d", "/usr/lib/udev/rules.d"};

std::string DriverRoot() {
  const char* root = std::getenv(std::string(kDriverRootVariable).c_str());
  return root != nullptr ? root : "";
}

}  // namespace

bool IsDriverPackageInstalled() {
  const std::string root = DriverRoot();
  for (std::string_view folder : kRulesFolders) {
    struct stat st {};
    const std::string path = JoinPath(root + std::string(folder), kDriverRulesFile);
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

void InstallDrivers(Reporter& reporter) {
  if (!ReleaseFile(kDriverInstaller.id, kDriverInstaller.name, &reporter)) {
    reporter.SetStatusText(kTextDriverReleaseFailed);
    return;
  }
  reporter.SetStatusText(kTextInstallingDrivers);
  // Quoted: the working folder may hold blanks.
  const std::string commandLine =
      "\"" + JoinPath(GetWorkFolder(&reporter), kDriverInstaller.name) + "\" /verysilent";
  CProcessMgr processMgr(&reporter);
  processMgr.Execute(commandLine);
  // The installer's own outcome is what the system now holds: a refused password, a
  // failed write or an installer that never started leave no rules behind, and must not
  // be reported as installed drivers.
  reporter.SetStatusText(IsDriverPackageInstalled() ? kTextDriversInstalled
                                                    : kTextDriversNotInstalled);
  clock::Sleep(kReadTimeMs);
}

}  // namespace k4
