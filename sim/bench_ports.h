// A test bench that plays the machine's USB stack: instead of opening pseudo-terminals of
// its own, the simulator asks the bench for each enumeration's port and tells it of each
// detach, so that the bench can add and remove the USB device in a mocked device tree
// whose tty node the tool finds through udev.
//
// Over an inherited Unix stream socket, one line each way:
//   -> attach diag|dload|streaming    <- ok DEVNODE  (with two descriptors: the pty's
//                                         master and slave, SCM_RIGHTS) | error TEXT
//   -> detach                         <- ok
#pragma once

#include <optional>
#include <string>

namespace k4::sim {

struct BenchPort {
  int master = -1;
  int slave = -1;
  std::string devnode;
};

class BenchPorts {
 public:
  explicit BenchPorts(int socket) : m_socket(socket) {}
  // The port of a new enumeration in `mode`; nothing when the bench refused or is gone
  // (`error` says why).
  std::optional<BenchPort> Attach(const std::string& mode, std::string* error);
  // The tablet left the bus; returns once the bench has removed the device.
  void Detach();

 private:
  bool Send(const std::string& line);
  // One answer line, with the descriptors that came with it (at most two).
  std::optional<std::string> Receive(int fds[2]);

  int m_socket;
};

}  // namespace k4::sim
