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
  std::string location;     // the USB location the port stands for; empty when none
  std::string serial;       // the USB serial number of the device behind it; empty when none
};

// The registry directory: $K4_PORTS_DIR, else a per-user directory under
// $XDG_RUNTIME_DIR (or /tmp/k4-ports-<uid> without one). Only computed here; Announce
// creates it 0700 when missing. A directory that is a symbolic link, is not owned by
// this user or is writable by every user is refused by every operation.
//
// Layout: one file per live port, named "COM<n>", of "key=value" lines ("pid=",
// "path=", "description=", "location=" and "serial=" when there is one; unknown keys are
// ignored, values never hold a line break).
// The owner keeps an exclusive flock on its entry for as long as it lives, so an entry
// counts only while that lock is held; entries of dead owners are skipped and removed.
// ".lock" serialises the choice of numbers between announcers.
std::string DefaultPortsDir();

// One announced entry; withdrawn when this object is destroyed or Withdraw is called.
class PortAnnouncement {
 public:
  // Announces `path` under `preferred` or, when that number is held by a live entry,
  // the next free number above it (numbers below 100 are raised to 100), at `location`
  // with the USB serial number `serial` (none when empty). Returns nothing and sets
  // `error` when the directory cannot be used.
  static std::optional<PortAnnouncement> Announce(const std::string& dir, uint32_t preferred,
                                                  const std::string& path,
                                                  const std::string& description,
                                                  std::string* error = nullptr,
                                                  const std::string& location = {},
                                                  const std::string& serial = {});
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

// As ListVirtualPorts, telling a registry that cannot be used (refused directory,
// unreadable) apart from an empty one: false and `error` set then. A directory that does
// not exist yet is an empty registry.
bool ReadVirtualPorts(const std::string& dir, std::vector<VirtualPort>& ports,
                      std::string* error = nullptr);

}  // namespace k4
