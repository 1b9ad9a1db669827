/*
 * Keeps the last enumeration, its result and the udev event count behind one mutex, so readers
 * arriving together wait for a single pass and share it.
 */
#include "ports/port_scanner.h"

#include "base/clock.h"
#include "ports/port_events.h"

namespace k4 {

bool PortScanner::Snapshot(std::vector<PortRecord>& ports) {
  std::lock_guard lock(m_mutex);
  const uint64_t now = clock::TickMs();
  // Counted before enumerating, so an event during the pass forces another.
  const uint64_t events = PortEvents::Instance().Count();
  if (!m_read || now - m_readAt >= m_maxAgeMs || events != m_eventsAtRead) {
    // One enumeration serves every reader of this pass.
    m_ports.clear();
    m_ok = ReadPortSnapshot(m_ports);
    m_read = true;
    m_readAt = now;
    m_eventsAtRead = events;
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
