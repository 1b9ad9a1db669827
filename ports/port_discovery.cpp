/*
 * Turns the records of one or more port sources into a filtered snapshot and answers questions
 * from it: parallel lists, a search by description, the one diagnostic port. ReadPortSnapshot is
 * where names are checked and texts cut, so the functions that work on its result rely on names
 * that parse. ResolvePortPath goes to the sources directly instead. The overloads without a source
 * argument build DefaultSources for the one call and hand it to the overload that does the work.
 */
#include "ports/port_discovery.h"

#include <array>
#include <climits>

#include "base/ascii.h"
#include "ports/port_registry.h"
#include "ports/udev_ports.h"

namespace k4 {
namespace {

// The sources of a real run, built afresh for each call.
class DefaultSources {
 public:
  // m_lister is declared before m_usb, so it exists by the time m_usb is built from it; keep that
  // order.
  DefaultSources() : m_registry(DefaultPortsDir()), m_usb(m_lister, DefaultPortMapFile()) {}
  // m_all holds the addresses of this object's own members, so a copy would point into the object
  // it came from.
  DefaultSources(const DefaultSources&) = delete;
  DefaultSources& operator=(const DefaultSources&) = delete;
  std::span<PortSource* const> All() { return m_all; }
  // One source is enough when the number is known: 7 reads USB alone, 100 the registry alone. The
  // indexes follow the order of m_all.
  std::span<PortSource* const> For(uint32_t number) {
    return number >= kFirstVirtualPort ? std::span<PortSource* const>(&m_all[1], 1)
                                       : std::span<PortSource* const>(&m_all[0], 1);
  }

 private:
  RegistryPortSource m_registry;
  UdevTtyLister m_lister;
  UsbPortSource m_usb;
  std::array<PortSource*, 2> m_all{&m_usb, &m_registry};
};

}  // namespace

bool RegistryPortSource::ReadPorts(std::vector<PortRecord>& ports) {
  ports.clear();
  std::vector<VirtualPort> entries;
  if (!ReadVirtualPorts(m_dir, entries)) return false;
  for (VirtualPort& entry : entries) {
    const std::string name = "COM" + std::to_string(entry.number);
    // The values go by position in PortRecord: false is `usb`, the last {} is `usbId`. Reordering
    // the string fields there would still compile and mix them up here.
    ports.push_back(PortRecord{name, std::move(entry.description), false, "K4SIM\\" + name,
                               std::move(entry.path), std::move(entry.location),
                               std::move(entry.serial), {}});
  }
  return true;
}

std::optional<uint32_t> ComPortNumber(std::string_view name) {
  if (name.size() <= 3 || AsciiUpper(name.substr(0, 3)) != "COM") return std::nullopt;
  uint64_t value = 0;
  for (const char c : name.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For COM12 the value goes 0, 1, 12. The limit below is tested at each digit, so a long run of
    // digits stops before 64 bits could overflow.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Numbers travel as int (the port to open, the session's port): larger is no port.
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string CutText(std::string_view text, size_t maxChars) {
  // With maxChars 2, "aéb" counts a at byte 0 and é at byte 1; b at byte 3 finds the count already
  // at 2, so the first 3 bytes are returned.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == maxChars) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

std::string ReadableDescription(std::string_view text, size_t maxChars) {
  const std::string cut = CutText(text, maxChars);
  // The sizes are in bytes, and a cut text is always shorter, so equal sizes mean that nothing was
  // cut.
  return cut.size() == text.size() ? cut : std::string();
}

bool ReadPortSnapshot(std::span<PortSource* const> sources, std::vector<PortRecord>& ports) {
  ports.clear();
  bool anyRead = false;
  for (PortSource* source : sources) {
    // Each source fills its own list, because ReadPorts may empty the one it is given, as the
    // registry's does.
    std::vector<PortRecord> read;
    if (source == nullptr || !source->ReadPorts(read)) continue;
    anyRead = true;
    for (PortRecord& port : read) {
      if (!ComPortNumber(port.name)) continue;
      port.description = ReadableDescription(port.description);
      port.instanceId = CutText(port.instanceId);
      ports.push_back(std::move(port));
    }
  }
  return anyRead;
}

bool ReadPortSnapshot(std::vector<PortRecord>& ports) {
  DefaultSources sources;
  return ReadPortSnapshot(sources.All(), ports);
}

bool EnumeratePorts(std::span<PortSource* const> sources, std::vector<uint32_t>& numbers,
                    std::vector<std::string>& descriptions, std::vector<std::string>& instanceIds,
                    std::vector<uint32_t>& usbFlags) {
  numbers.clear();
  descriptions.clear();
  usbFlags.clear();
  std::vector<PortRecord> ports;
  if (!ReadPortSnapshot(sources, ports)) return false;
  for (PortRecord& port : ports) {
    // Has a value for each port here: the snapshot dropped the names that do not parse.
    numbers.push_back(*ComPortNumber(port.name));
    descriptions.push_back(std::move(port.description));
    usbFlags.push_back(port.usb ? 1 : 0);
    instanceIds.push_back(std::move(port.instanceId));
  }
  return true;
}

bool EnumeratePorts(std::vector<uint32_t>& numbers, std::vector<std::string>& descriptions,
                    std::vector<std::string>& instanceIds, std::vector<uint32_t>& usbFlags) {
  DefaultSources sources;
  return EnumeratePorts(sources.All(), numbers, descriptions, instanceIds, usbFlags);
}

bool FindPortsByName(std::span<PortSource* const> sources, std::string_view search,
                     std::vector<uint32_t>& numbers, uint32_t& count) {
  count = 0;
  numbers.clear();
  std::vector<uint32_t> portNumbers;
  std::vector<std::string> descriptions;
  std::vector<std::string> instanceIds;
  std::vector<uint32_t> usbFlags;
  if (!EnumeratePorts(sources, portNumbers, descriptions, instanceIds, usbFlags)) return false;
  for (size_t i = 0; i < portNumbers.size(); ++i) {
    if (ContainsNoCase(descriptions[i], search)) {
      ++count;
      numbers.push_back(portNumbers[i]);
    }
  }
  return count > 0;
}

bool FindPortsByName(std::string_view search, std::vector<uint32_t>& numbers, uint32_t& count) {
  DefaultSources sources;
  return FindPortsByName(sources.All(), search, numbers, count);
}

bool IsDiagPort(const PortRecord& port) { return ContainsNoCase(port.description, "Diag"); }

std::map<std::string, std::vector<const PortRecord*>> DiagPortsByLocation(
    std::span<const PortRecord> ports) {
  std::map<std::string, std::vector<const PortRecord*>> groups;
  for (const PortRecord& port : ports) {
    // The groups point into the caller's records, which must outlive the map and stay where they
    // are.
    if (IsDiagPort(port)) groups[port.location].push_back(&port);
  }
  return groups;
}

const PortRecord* PickDiagPort(std::span<const PortRecord> ports, std::string_view location) {
  const PortRecord* found = nullptr;
  for (const PortRecord& port : ports) {
    if (!IsDiagPort(port) || (!location.empty() && port.location != location)) continue;
    if (found != nullptr) return nullptr;  // two tablets: neither is the one
    found = &port;
  }
  return found;
}

std::vector<std::string> DiagPortPlaces(std::span<const PortRecord> ports) {
  std::vector<std::string> places;
  // The map sorts "" first, so the names of ports without a location lead the list. Two ports at
  // 1-1.2 give that place once.
  for (const auto& [location, group] : DiagPortsByLocation(ports)) {
    if (!location.empty()) {
      places.push_back(location);
      continue;
    }
    for (const PortRecord* port : group) places.push_back(port->name);
  }
  return places;
}

uint32_t FindDiagPort(std::span<PortSource* const> sources, std::string_view location) {
  std::vector<PortRecord> ports;
  if (!ReadPortSnapshot(sources, ports)) return 0;
  const PortRecord* port = PickDiagPort(ports, location);
  return port == nullptr ? 0 : *ComPortNumber(port->name);
}

uint32_t FindDiagPort(std::string_view location) {
  DefaultSources sources;
  return FindDiagPort(sources.All(), location);
}

std::optional<std::string> ResolvePortPath(std::span<PortSource* const> sources, uint32_t number) {
  if (number == 0) return std::nullopt;
  for (PortSource* source : sources) {
    std::vector<PortRecord> ports;
    if (source == nullptr || !source->ReadPorts(ports)) continue;
    for (const PortRecord& port : ports) {
      // A record without a path does not end the search: a later one with the same number may have
      // it.
      if (ComPortNumber(port.name) == number && !port.devicePath.empty()) return port.devicePath;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ResolvePortPath(uint32_t number) {
  DefaultSources sources;
  return ResolvePortPath(sources.For(number), number);
}

}  // namespace k4
