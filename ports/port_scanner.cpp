#include "ports/port_scanner.h"

#include "base/clock.h"

namespace k4 {

bool PortScanner::Snapshot(std::vector<PortRecord>& ports) {
  std::lock_guard lock(m_mutex);
  const uint64_t now = clock::TickMs();
  if (!m_read || now - m_readAt >= m_maxAgeMs) {
    // One enumeration serves every reader of this pass.
    m_ports.clear();
    m_ok = ReadPortSnapshot(m_ports);
    m_read = true;
    m_readAt = now;
    ++m_enumerations;
  }
  ports = m_ports;
  return m_ok;
}

int PortScanner::Enumerations() const {
  std::lock_guard lock(m_mutex);
  return m_enumerations;
}

}  // namespace k4
