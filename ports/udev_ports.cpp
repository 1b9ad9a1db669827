#include "ports/udev_ports.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/file_names.h"
#include "base/format.h"
#include "base/user_folders.h"
#include "base/write_all.h"

namespace k4 {
namespace {

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string Text(const char* value) { return value == nullptr ? std::string() : Trim(value); }

// Creates `dir` and its missing parents, 0700.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string DirOf(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::map<uint32_t, std::string> ParseMap(std::istream& in) {
  std::map<uint32_t, std::string> entries;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t pos = 0;
    uint32_t number = 0;
    while (pos < line.size() && pos < 3 && line[pos] >= '0' && line[pos] <= '9') {
      number = number * 10 + static_cast<uint32_t>(line[pos] - '0');
      ++pos;
    }
    if (pos == 0 || pos >= line.size() || (line[pos] != ' ' && line[pos] != '\t')) continue;
    if (number < kFirstRealPort || number > kLastRealPort) continue;
    std::string identity = line.substr(pos + 1);
    if (!identity.empty() && identity.back() == '\r') identity.pop_back();
    if (identity.empty() || entries.count(number) != 0 || seen.count(identity) != 0) continue;
    seen.insert(identity);
    entries.emplace(number, std::move(identity));
  }
  return entries;
}

// Writes the whole map to a temporary file beside `file` and renames it into place.
bool SaveMap(const std::string& file, const std::map<uint32_t, std::string>& entries) {
  std::string text = "# k4-upgrade: COM port numbers of USB serial ports, by physical identity\n";
  for (const auto& [number, identity] : entries) {
    text += std::to_string(number) + " " + identity + "\n";
  }
  std::string temp = file + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

bool IsTabletUsbId(std::string_view vendorId, std::string_view productId) {
  // Normal mode (two compositions), boot ROM download mode, flash programmer.
  static constexpr std::string_view kProducts[] = {"9002", "9018", "9008", "3197"};
  if (!EqualsIgnoreAsciiCase(vendorId, "05c6")) return false;
  for (const std::string_view known : kProducts) {
    if (EqualsIgnoreAsciiCase(productId, known)) return true;
  }
  return false;
}

std::string UsbPortDescription(std::string_view property, bool tabletId,
                               std::string_view interfaceName, std::string_view product,
                               std::string_view manufacturer) {
  std::string text = Trim(property);
  if (!text.empty() || !tabletId) return text;
  text = Trim(interfaceName);
  if (!text.empty()) return text;
  // The device's own strings name the whole device, not the port: the same for each of
  // its ports, so they never single out the diagnostic one on their own.
  text = Trim(manufacturer);
  const std::string productText = Trim(product);
  if (!text.empty() && !productText.empty()) text += " ";
  return text + productText;
}

std::string TabletModeOfUsbId(std::string_view usbId) {
  if (usbId.size() != 9 || usbId[4] != ':') return {};
  const std::string_view vendor = usbId.substr(0, 4), product = usbId.substr(5);
  if (!IsTabletUsbId(vendor, product)) return {};
  return EqualsIgnoreAsciiCase(product, "9002") || EqualsIgnoreAsciiCase(product, "9018")
             ? "normal"
             : "download or programmer";
}

namespace {

// Calls `visit(context, tty)` for each tty of the machine that has a device node.
template <typename Visit>
bool ForEachTty(Visit visit) {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return false;
  std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return false;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    std::unique_ptr<udev_device, UdevDeleter> tty(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (tty && udev_device_get_devnode(tty.get()) != nullptr) visit(tty.get());
  }
  return true;
}

}  // namespace

bool UdevTtyLister::ListUsbTtys(std::vector<UsbTty>& ttys) {
  ttys.clear();
  return ForEachTty([&ttys](udev_device* tty) {
    // Parents belong to the child and must not be unreferenced.
    udev_device* interface =
        udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    if (interface == nullptr) return;
    udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");

    UsbTty item;
    item.devnode = udev_device_get_devnode(tty);
    item.devpath = Text(udev_device_get_devpath(tty));
    // The interface's devpath names the controller, the ports of every hub on the way and
    // the configuration and interface number ("…/usb1/1-2/1-2:1.3"). A usb-serial
    // converter may carry several ttys on one interface; its port number tells them apart.
    item.identity = Text(udev_device_get_devpath(interface));
    if (udev_device* serial = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr)) {
      const std::string port = Text(udev_device_get_sysattr_value(serial, "port_number"));
      if (!port.empty() && port != "0") item.identity += "#" + port;
    }
    bool tabletId = false;
    if (usbDevice != nullptr) {
      // The usb_device's sysfs name is its port path: bus, then each hub port on the way.
      item.location = Text(udev_device_get_sysname(usbDevice));
      item.serial = Text(udev_device_get_sysattr_value(usbDevice, "serial"));
      const std::string vendor = Text(udev_device_get_sysattr_value(usbDevice, "idVendor"));
      const std::string product = Text(udev_device_get_sysattr_value(usbDevice, "idProduct"));
      if (!vendor.empty() && !product.empty()) item.usbId = AsciiLower(vendor + ":" + product);
      tabletId = IsTabletUsbId(vendor, product);
    }
    item.description = UsbPortDescription(
        Text(udev_device_get_property_value(tty, "K4_PORT_DESCRIPTION")), tabletId,
        Text(udev_device_get_sysattr_value(interface, "interface")),
        usbDevice ? Text(udev_device_get_sysattr_value(usbDevice, "product")) : std::string(),
        usbDevice ? Text(udev_device_get_sysattr_value(usbDevice, "manufacturer")) : std::string());
    ttys.push_back(std::move(item));
  });
}

std::mutex& LibudevMutex() {
  static std::mutex mutex;
  return mutex;
}

bool UdevTtyLister::ListHostTtys(std::vector<std::string>& devnodes) {
  std::lock_guard lock(LibudevMutex());
  devnodes.clear();
  return ForEachTty([&devnodes](udev_device* tty) {
    // Virtual terminals and pseudo-terminals have no parent device.
    if (udev_device_get_parent(tty) == nullptr ||
        udev_device_get_parent_with_subsystem_devtype(tty, "usb", nullptr) != nullptr) {
      return;
    }
    // The kernel keeps ttyS slots for UARTs it did not find; their type is 0 (none).
    if (Text(udev_device_get_sysattr_value(tty, "type")) == "0") return;
    devnodes.push_back(udev_device_get_devnode(tty));
  });
}

std::string DefaultPortMapFile() {
  const std::string base = StateHome();
  return base.empty() ? std::string() : JoinPath(base, "k4-upgrade/com-ports");
}

std::map<uint32_t, std::string> PortNumberMap::Load() const {
  if (m_file.empty()) return {};
  std::ifstream in(m_file);
  if (!in) return {};
  return ParseMap(in);
}

std::vector<uint32_t> PortNumberMap::Assign(const std::vector<std::string>& identities) {
  std::vector<uint32_t> numbers(identities.size(), 0);
  if (identities.empty()) return numbers;  // nothing to name: leave the file alone

  // Serialise with other programs doing the same; without a lock file we still go on.
  int lockFd = -1;
  if (!m_file.empty() && MakeDirs(DirOf(m_file))) {
    lockFd = ::open((m_file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd >= 0) {
      while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

  std::map<uint32_t, std::string> entries = Load();
  std::map<std::string, uint32_t> byIdentity;
  for (const auto& [number, identity] : entries) byIdentity.emplace(identity, number);
  std::set<std::string> present;
  for (const std::string& identity : identities) present.insert(SingleLine(identity));

  bool changed = false;
  for (size_t i = 0; i < identities.size(); ++i) {
    const std::string key = SingleLine(identities[i]);
    if (auto it = byIdentity.find(key); it != byIdentity.end()) {
      numbers[i] = it->second;
      continue;
    }
    uint32_t number = 0;
    for (uint32_t n = kFirstRealPort; n <= kLastRealPort && number == 0; ++n) {
      if (entries.count(n) == 0) number = n;
    }
    if (number == 0) {
      // Every number is taken: reuse the lowest one whose port is not attached now.
      for (const auto& [n, identity] : entries) {
        if (present.count(identity) == 0) {
          number = n;
          byIdentity.erase(identity);
          break;
        }
      }
    }
    if (number == 0) continue;
    entries[number] = key;
    byIdentity[key] = number;
    numbers[i] = number;
    changed = true;
  }
  if (changed && !m_file.empty()) SaveMap(m_file, entries);
  if (lockFd >= 0) ::close(lockFd);
  return numbers;
}

bool UsbPortSource::ReadPorts(std::vector<PortRecord>& ports) {
  // The watchers and sessions of a station enumerate from several threads.
  std::lock_guard lock(LibudevMutex());
  ports.clear();
  std::vector<UsbTty> ttys;
  if (!m_lister.ListUsbTtys(ttys)) return false;
  // Two ttys claiming one identity would share a number; the second gets its own key.
  std::vector<std::string> identities;
  std::set<std::string> seen;
  for (const UsbTty& tty : ttys) {
    std::string identity = tty.identity.empty() ? tty.devpath : tty.identity;
    if (!seen.insert(identity).second) {
      identity += "#" + tty.devpath;
      seen.insert(identity);
    }
    identities.push_back(std::move(identity));
  }
  const std::vector<uint32_t> numbers = m_map.Assign(identities);
  for (size_t i = 0; i < ttys.size(); ++i) {
    if (numbers[i] == 0) continue;
    ports.push_back(PortRecord{"COM" + std::to_string(numbers[i]), ttys[i].description, true,
                               ttys[i].devpath, ttys[i].devnode, ttys[i].location,
                               ttys[i].serial, ttys[i].usbId});
  }
  return true;
}

}  // namespace k4
