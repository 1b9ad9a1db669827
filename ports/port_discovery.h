// Port discovery: lists the serial ports the machine has and picks the tablet's
// diagnostic port, the one whose description contains "Diag".
//
// Two sources are merged, real ports first: USB serial ttys (ports/udev_ports.h), named
// COM1..COM99 through the persistent per-user map, and the virtual ports of the per-user
// registry (ports/port_registry.h), COM100 and up. Nothing is kept between calls except
// that map.
#pragma once

#include "base/ascii.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k4 {

// One port as a source reports it, before the port-name rule is applied.
struct PortRecord {
  std::string name;         // "COM<n>", as the port's name value would read
  std::string description;  // empty when there is none
  bool usb = false;         // a USB device
  std::string instanceId;   // the device's instance identifier, empty when unknown
  std::string devicePath;   // the tty to open
  // Where the tablet is plugged in: the USB device's port path ("1-1.2", the socket, not
  // the interface). It stays when the tablet re-enumerates and its number changes. Empty
  // when unknown.
  std::string location;
  std::string serial;  // the USB device's serial number, empty when it has none
  std::string usbId;   // the USB device's "vvvv:pppp", empty when unknown
};

// Where ports come from. False when the source cannot be read at all.
class PortSource {
 public:
  virtual ~PortSource() = default;
  virtual bool ReadPorts(std::vector<PortRecord>& ports) = 0;
};

// The virtual ports of the registry in one directory: "COM<n>", not USB, instance
// identifier "K4SIM\COM<n>".
class RegistryPortSource : public PortSource {
 public:
  explicit RegistryPortSource(std::string dir) : m_dir(std::move(dir)) {}
  bool ReadPorts(std::vector<PortRecord>& ports) override;

 private:
  std::string m_dir;
};

// Port texts are read into buffers of this many characters: an instance identifier is
// cut to it; a description that does not fit cannot be read at all.
inline constexpr size_t kMaxPortTextChars = 255;

// The number of a port name: "COM" in any letter case followed by decimal digits only (at
// least one), the number small enough for an int. Nothing for any other name.
std::optional<uint32_t> ComPortNumber(std::string_view name);

// The first `maxChars` characters of a UTF-8 text (never cuts a character in two).
std::string CutText(std::string_view text, size_t maxChars = kMaxPortTextChars);
// A description as discovery reads it: the text when it fits in `maxChars` characters,
// else the empty text (unreadable, so it never matches "Diag").
std::string ReadableDescription(std::string_view text, size_t maxChars = kMaxPortTextChars);


// Lists every qualifying port into four parallel lists. The number, description and USB
// flag lists are emptied first; the instance-identifier list is only appended to, never
// emptied. False when no source could be read.
bool EnumeratePorts(std::vector<uint32_t>& numbers, std::vector<std::string>& descriptions,
                    std::vector<std::string>& instanceIds, std::vector<uint32_t>& usbFlags);
bool EnumeratePorts(std::span<PortSource* const> sources, std::vector<uint32_t>& numbers,
                    std::vector<std::string>& descriptions, std::vector<std::string>& instanceIds,
                    std::vector<uint32_t>& usbFlags);

// The ports whose description contains `search` (ASCII letter case ignored). `count` is
// the number of matches; true when there is at least one.
bool FindPortsByName(std::string_view search, std::vector<uint32_t>& numbers, uint32_t& count);
bool FindPortsByName(std::span<PortSource* const> sources, std::string_view search,
                     std::vector<uint32_t>& numbers, uint32_t& count);

// Every qualifying port of one enumeration, texts as discovery reads them. False when no
// source could be read.
bool ReadPortSnapshot(std::span<PortSource* const> sources, std::vector<PortRecord>& ports);
bool ReadPortSnapshot(std::vector<PortRecord>& ports);

// A tablet's diagnostic port: its description contains "Diag" (ASCII letter case ignored).
bool IsDiagPort(const PortRecord& port);

// The diagnostic ports of a snapshot by location (ports without one under ""), in the
// snapshot's order within each location.
std::map<std::string, std::vector<const PortRecord*>> DiagPortsByLocation(
    std::span<const PortRecord> ports);
// The one diagnostic port at `location`; with an empty location the one diagnostic port of
// the whole snapshot. Nothing when there is none or more than one.
const PortRecord* PickDiagPort(std::span<const PortRecord> ports, std::string_view location);
// Where the diagnostic ports of a snapshot are, for an operator: each location once, in
// order, and the name of each port without a location.
std::vector<std::string> DiagPortPlaces(std::span<const PortRecord> ports);

// The number of the one diagnostic port (at `location`, when one is given); 0 when there
// is none or more than one.
uint32_t FindDiagPort(std::string_view location = {});
uint32_t FindDiagPort(std::span<PortSource* const> sources, std::string_view location = {});

// The device path behind a port number: virtual numbers through the registry, real
// numbers through the persistent map of USB ports. Nothing when the number is unknown.
std::optional<std::string> ResolvePortPath(uint32_t number);
// The same among the given sources.
std::optional<std::string> ResolvePortPath(std::span<PortSource* const> sources, uint32_t number);

}  // namespace k4
