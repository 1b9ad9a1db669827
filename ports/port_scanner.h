// One enumeration of the ports shared by several readers (a station's watchers): a
// snapshot younger than `maxAgeMs` is handed out again instead of enumerating anew, unless
// udev has announced a tty coming or going since it was taken.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ports/port_discovery.h"

namespace k4 {

class PortScanner {
 public:
  explicit PortScanner(uint32_t maxAgeMs = 250) : m_maxAgeMs(maxAgeMs) {}
  // False when the enumeration failed (the readers then see no port, as with their own).
  bool Snapshot(std::vector<PortRecord>& ports);
  int Enumerations() const;

 private:
  const uint32_t m_maxAgeMs;
  mutable std::mutex m_mutex;
  std::vector<PortRecord> m_ports;
  bool m_read = false;
  bool m_ok = false;
  uint64_t m_readAt = 0;
  uint64_t m_eventsAtRead = 0;
  int m_enumerations = 0;
};

}  // namespace k4
