/*
 * Splits a port snapshot by the text that Reason returns, empty for a tablet port, and adds udev's
 * ttys without a USB parent to the others.
 */
#include "ports/port_listing.h"

#include "ports/udev_ports.h"

namespace k4 {
namespace {

std::string Reason(const PortRecord& port) {
  if (IsDiagPort(port)) return {};
  // A port with no USB id, such as a virtual one, falls through to the last reason.
  if (port.usb && !port.usbId.empty() && TabletModeOfUsbId(port.usbId).empty()) {
    return port.usbId.starts_with("05c6:") ? "not a tablet's USB id" : "another vendor";
  }
  return "not the diagnostic interface";
}

}  // namespace

PortListing SortPorts(std::span<const PortRecord> ports, std::span<const std::string> hostTtys) {
  PortListing listing;
  for (const PortRecord& port : ports) {
    ListedPort item{port.name, port.devicePath, port.location, port.serial,
                    port.usbId, TabletModeOfUsbId(port.usbId), Reason(port)};
    (item.reason.empty() ? listing.tablets : listing.others).push_back(std::move(item));
  }
  for (const std::string& devnode : hostTtys) {
    listing.others.push_back(ListedPort{{}, devnode, {}, {}, {}, {}, "no USB parent"});
  }
  return listing;
}

bool ListPorts(PortListing& listing) {
  std::vector<PortRecord> ports;
  const bool read = ReadPortSnapshot(ports);
  std::vector<std::string> hostTtys;
  UdevTtyLister().ListHostTtys(hostTtys);
  // Host ttys are listed even when no port source could be read.
  listing = SortPorts(ports, hostTtys);
  return read;
}

}  // namespace k4
