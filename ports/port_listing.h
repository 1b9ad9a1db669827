// The operator's list of serial ports (`--list`): the tablet ports that discovery takes,
// then every other serial port seen with the reason it is not taken. Nothing is opened or
// sent: a port another program holds is listed as it is.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ports/port_discovery.h"

namespace k4 {

struct ListedPort {
  std::string name;      // "COM<n>"; empty for a port outside the tool's numbering
  std::string devnode;   // the device to open
  std::string location;  // the USB port path, empty when unknown
  std::string serial;    // the USB serial number, empty when none
  std::string usbId;     // "vvvv:pppp", empty when unknown
  std::string mode;      // as the USB id tells it (TabletModeOfUsbId), empty when it does not
  std::string reason;    // why it is not taken; empty for a tablet port
};

struct PortListing {
  std::vector<ListedPort> tablets;
  std::vector<ListedPort> others;
};

// Sorts a snapshot and the devnodes of the ports without USB parent into the listing.
PortListing SortPorts(std::span<const PortRecord> ports, std::span<const std::string> hostTtys);

// The machine's listing: the tool's port sources and udev's ports without USB parent.
// False when no source could be read.
bool ListPorts(PortListing& listing);

}  // namespace k4
