// The uninstall request (SIGUSR1): release the tablet's port and start
// "./UnInstallAll.exe". Called on the UI thread; never blocks it.
//
// Ignored while a session runs (the session owns the port). Otherwise the watcher is
// paused and, on a worker, once it has stopped, the port is purged and closed; 1.5 s
// later the program in the current folder is started, when it is safe to run (a regular
// file, not a link, owned by this user or root, writable by no one else), and not waited
// for; then the watcher goes on.
#pragma once

namespace k4 {

class Engine;

inline constexpr const char* kUninstallProgram = "./UnInstallAll.exe";

void OnUninstallRequest(Engine& engine);

}  // namespace k4
