// Points HOME, the XDG state, config and runtime folders, the port registry and the
// driver package's root (K4_DRIVER_ROOT, with the package installed) of this process at a
// private temporary folder for the life of a test, so that nothing reaches the operator's
// own port map, settings, registry or udev rules; the old values come back after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_process.h"

namespace k4::test {

class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::string& Path() const { return m_dir.Path(); }
  std::string PortsDir() const { return m_dir / "ports"; }
  std::string operator/(const std::string& name) const { return m_dir / name; }

 private:
  SimTempDir m_dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}  // namespace k4::test
