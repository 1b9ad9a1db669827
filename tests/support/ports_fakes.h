// Stand-ins for the port sources: a temporary registry directory, a port source that
// reports a fixed table, and a USB tty lister that plays udev.
#pragma once

#include <string>
#include <vector>

#include "ports/port_discovery.h"
#include "ports/udev_ports.h"

namespace k4::ports_test {

// A fresh private directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

class FakePortSource : public PortSource {
 public:
  explicit FakePortSource(std::vector<PortRecord> ports = {}, bool readable = true)
      : ports(std::move(ports)), readable(readable) {}
  bool ReadPorts(std::vector<PortRecord>& out) override {
    out = ports;
    return readable;
  }
  std::vector<PortRecord> ports;
  bool readable = true;
};

class FakeUsbTtyLister : public UsbTtyLister {
 public:
  bool ListUsbTtys(std::vector<UsbTty>& out) override {
    out = ttys;
    return readable;
  }
  std::vector<UsbTty> ttys;
  bool readable = true;
};

// Writes a registry entry as a dead owner leaves it: a well-formed file nobody locks.
void WriteDeadEntry(const std::string& dir, uint32_t number, const std::string& path,
                    const std::string& description);

}  // namespace k4::ports_test
