#include "link/exclusive_ports.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <atomic>

namespace k4 {
namespace {

// A process holds one port, a few in tests; lock-free slots keep the release usable
// from anywhere. A slot holds the descriptor plus one, 0 when free.
std::array<std::atomic<int>, 8> g_ports{};

}  // namespace

void NoteExclusivePort(int fd) {
  for (auto& slot : g_ports) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void ForgetExclusivePort(int fd) {
  for (auto& slot : g_ports) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void ReleaseExclusivePorts() {
  for (auto& slot : g_ports) {
    const int held = slot.load();
    if (held > 0) ::ioctl(held - 1, TIOCNXCL);
  }
}

}  // namespace k4
