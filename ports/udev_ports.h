// Real serial ports: the USB serial ttys of the machine, read with libudev, and the
// persistent per-user map that gives each of them a port number below 100.
//
// A port's number is keyed by its physical identity (the USB path of its interface and
// the interface number), the first free number from 1 up, as COM numbers are assigned:
// the same tablet on the same USB socket keeps its number when it re-enumerates, even
// under another ttyUSB/ttyACM name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/port_discovery.h"

namespace k4 {

inline constexpr uint32_t kFirstRealPort = 1;
inline constexpr uint32_t kLastRealPort = 99;

// One USB serial tty as the system shows it now.
struct UsbTty {
  std::string devnode;      // /dev/ttyACM0
  std::string identity;     // physical identity: devpath of the USB interface (+ port)
  std::string description;  // see UsbPortDescription
  std::string devpath;      // the tty's udev devpath, the instance identifier
  std::string location;     // the USB device's port path ("1-1.2"), see PortRecord
  std::string serial;       // the USB device's serial number, empty when none
  std::string usbId;        // the USB device's "vvvv:pppp", empty when unknown
};

// Lists the USB serial ttys. False when the system cannot be asked.
class UsbTtyLister {
 public:
  virtual ~UsbTtyLister() = default;
  virtual bool ListUsbTtys(std::vector<UsbTty>& ttys) = 0;
};

// The production lister: ttys of subsystem "tty" with a USB interface among their parents.
class UdevTtyLister : public UsbTtyLister {
 public:
  bool ListUsbTtys(std::vector<UsbTty>& ttys) override;
  // The device nodes of the serial ports without a USB device on the way (the machine's
  // own UARTs; a UART slot the kernel found empty is left out). For the operator's list.
  bool ListHostTtys(std::vector<std::string>& devnodes);
};

// libudev sets up process-wide state lazily, which is not safe from several threads at
// once: the enumerations and the hotplug listener each hold this around their calls.
std::mutex& LibudevMutex();

// The USB ids (four hex digits each, as sysfs shows them) of the tablet's modes: the ids
// the driver package's udev rules name.
bool IsTabletUsbId(std::string_view vendorId, std::string_view productId);
// The tablet's mode as its USB id ("vvvv:pppp") tells it: "normal", "download or
// programmer" (the boot ROM and the flash programmer share their ids); empty otherwise.
std::string TabletModeOfUsbId(std::string_view usbId);

// The description of a USB port: the K4_PORT_DESCRIPTION property that the driver
// package's udev rules attach; else, for a device with one of the tablet's ids, the
// interface string, else manufacturer and product. Another vendor's device gets none: its
// strings (a modem's "Diag" interface) must never make it a candidate.
std::string UsbPortDescription(std::string_view property, bool tabletId,
                               std::string_view interfaceName, std::string_view product,
                               std::string_view manufacturer);

// ${XDG_STATE_HOME:-~/.local/state}/k4-upgrade/com-ports. Empty when there is no home.
std::string DefaultPortMapFile();

// The persistent map, one "<number> <identity>" line per port, '#' starting a comment.
// Lines that do not parse, numbers outside 1..99 and repeated numbers or identities are
// ignored. Written whole to a temporary file and renamed into place, under a lock file
// ("<file>.lock") so that two programs never hand out the same number.
class PortNumberMap {
 public:
  explicit PortNumberMap(std::string file) : m_file(std::move(file)) {}

  // The numbers of the identities present now, in their order (0 for one that got none:
  // all 99 numbers belong to identities that are present too). An identity seen for the
  // first time takes the first free number; when none is free, the lowest number of an
  // identity that is absent now. Saves the map when it changed; when it cannot be read or
  // written the numbers are still given, valid for as long as the same ports are present.
  std::vector<uint32_t> Assign(const std::vector<std::string>& identities);

  // The entries of the file as they stand (number -> identity).
  std::map<uint32_t, std::string> Load() const;

 private:
  std::string m_file;
};

// The USB ttys of a lister, named through a map: "COM<n>", USB, instance id the devpath.
class UsbPortSource : public PortSource {
 public:
  UsbPortSource(UsbTtyLister& lister, std::string mapFile)
      : m_lister(lister), m_map(std::move(mapFile)) {}
  bool ReadPorts(std::vector<PortRecord>& ports) override;

 private:
  UsbTtyLister& m_lister;
  PortNumberMap m_map;
};

}  // namespace k4
