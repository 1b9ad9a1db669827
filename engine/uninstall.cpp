#include "engine/uninstall.h"

namespace k4 {

// Placeholder until the process runner lands.
void OnUninstallRequest(Engine&) {}

}  // namespace k4
