#include "engine/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <string>
#include <thread>

#include "base/clock.h"
#include "engine/engine.h"
#include "system/process_mgr.h"

namespace k4 {
namespace {

constexpr uint32_t kPortReleaseWaitMs = 1500;

// One request at a time: a second signal during the first one is the same request.
std::atomic<bool> g_requestRunning{false};

// Opens "./UnInstallAll.exe" without following a link and keeps it only when it is a
// regular file owned by this user or root, writable by no one else and executable: a
// program planted in a shared folder, or swapped in through a link, is never run.
int OpenTrustedProgram() {
  const int fd = open(kUninstallProgram, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  const bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (st.st_uid == geteuid() || st.st_uid == 0) &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & S_IXUSR) != 0;
  if (!trusted) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts the program from the descriptor that was checked (not its name, which could
// be replaced meanwhile) and leaves it running; a thread of its own reaps it.
void StartTrustedProgram() {
  const int fd = OpenTrustedProgram();
  if (fd < 0) return;
  pid_t pid = -1;
  // By the descriptor's path: a script's interpreter reads it there too.
  const int error = StartChild("/proc/self/fd/" + std::to_string(fd), {kUninstallProgram}, "", fd, pid);
  close(fd);
  if (error != 0) return;  // the outcome is not checked
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void OnUninstallRequest(Engine& engine) {
  // A session owns the port; closing it under the session would break the flash.
  if (engine.IsBusy()) return;
  if (g_requestRunning.exchange(true)) return;
  // No START while the port is being handed over; the watcher enables it again once it
  // finds the device.
  engine.Report().EnableStart(false);
  // Shared: the worker's body is copyable; its last copy gives the level back.
  auto hold = std::make_shared<WatcherGate::Hold>(engine.Report().HoldWatcher());
  engine.RunInBackground([hold](CVeltroUpdateDoc& doc, Reporter& reporter) {
    // The watcher may be inside a request on the port: close it only once it has stopped.
    // A session that started meanwhile owns the port: nothing is closed or started then.
    auto sessionRuns = [&doc] { return doc.m_bBusy.load() != 0; };
    if (reporter.WaitForWatcherStop() && !sessionRuns()) {
      CPacket& packet = *doc.m_pPacket;
      if (packet.IsOpen()) {
        packet.Purge();
        packet.Close();
      }
      clock::Sleep(kPortReleaseWaitMs);
      if (!reporter.IsShuttingDown() && !sessionRuns()) StartTrustedProgram();
    }
    hold->Release();
    g_requestRunning = false;
  });
}

}  // namespace k4
