#include "support/scoped_home.h"

#include <filesystem>
#include <fstream>

#include <stdlib.h>
#include <sys/stat.h>

namespace k4::test {

ScopedHome::ScopedHome() {
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", m_dir.Path()},
      {"XDG_STATE_HOME", m_dir / "state"},
      {"XDG_CONFIG_HOME", m_dir / "config"},
      {"XDG_RUNTIME_DIR", m_dir / "run"},
      {"K4_PORTS_DIR", m_dir / "ports"},
      {"K4_DRIVER_ROOT", m_dir / "driver-root"},
  };
  for (const auto& [name, value] : vars) {
    const char* old = ::getenv(name);
    m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::mkdir(value.c_str(), 0700);
    ::setenv(name, value.c_str(), 1);
  }
  // The driver package counts as installed, as on an operator's machine with the tool's
  // package: no driver question, and nothing ever installed outside this folder.
  const std::string rules = m_dir / "driver-root/usr/lib/udev/rules.d";
  std::filesystem::create_directories(rules);
  std::ofstream(rules + "/70-k4-upgrade.rules") << "# installed for the test\n";
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace k4::test
