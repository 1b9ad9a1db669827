// The uninstall request (SIGUSR1): release the tablet's port and start
// "./UnInstallAll.exe". Called on the UI thread; never blocks it.
#pragma once

namespace k4 {

class Engine;

void OnUninstallRequest(Engine& engine);

}  // namespace k4
