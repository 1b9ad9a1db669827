// The per-user registry of virtual serial ports (the simulated tablet announces its
// port here), and the table that maps port numbers to device paths.
//
// Port numbers are kept as numbers, as COM port numbers are: real USB ports get 1..99
// from a persistent per-user map keyed by their physical identity; virtual ports use
// 100 and up. An entry of the virtual registry is alive only while its owner holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k4 {

inline constexpr uint32_t kFirstVirtualPort = 100;

struct VirtualPort {
  uint32_t number = 0;
  std::string path;         // the tty to open, e.g. /dev/pts/7
  std::string description;  // what discovery matches "Diag" against
};

// The registry directory: $K4_PORTS_DIR, else a per-user directory under
// $XDG_RUNTIME_DIR (or /tmp/k4-ports-<uid> without one), created 0700 when missing.
std::string DefaultPortsDir();

// One announced entry; withdrawn when this object is destroyed or Withdraw is called.
class PortAnnouncement {
 public:
  // Announces `path` under `preferred` or, when that number is held by a live entry,
  // the next free number above it (numbers below 100 are raised to 100). Returns
  // nothing and sets `error` when the directory cannot be used.
  static std::optional<PortAnnouncement> Announce(const std::string& dir, uint32_t preferred,
                                                  const std::string& path,
                                                  const std::string& description,
                                                  std::string* error = nullptr);
  PortAnnouncement(PortAnnouncement&& other) noexcept;
  PortAnnouncement& operator=(PortAnnouncement&& other) noexcept;
  PortAnnouncement(const PortAnnouncement&) = delete;
  PortAnnouncement& operator=(const PortAnnouncement&) = delete;
  ~PortAnnouncement();

  uint32_t Number() const { return m_number; }
  void Withdraw();

 private:
  PortAnnouncement(std::string file, int fd, uint32_t number);
  std::string m_file;
  int m_fd = -1;
  uint32_t m_number = 0;
};

// The live entries of the registry in `dir`, in ascending number order.
std::vector<VirtualPort> ListVirtualPorts(const std::string& dir);

// The device path behind a port number: virtual numbers through the registry, real
// numbers through the persistent map of USB ports. Nothing when the number is unknown.
std::optional<std::string> ResolvePortPath(uint32_t number);

}  // namespace k4
