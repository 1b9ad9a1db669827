// A mocked kernel device tree (umockdev) for the tests of the tool's udev path: USB
// devices with their interfaces and tty nodes, each node backed by a pseudo-terminal.
// umockdev runs no udev rules, so each tree carries the properties that the driver
// package's rules would attach, taken from the rules file itself.
//
// Only for the test programs named test_*_udev: the preload must be in place when the
// program starts (ctest sets LD_PRELOAD).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace k4::udev_test {

inline std::string SourceFile(const std::string& relative) {
  // This file's name is relative to the build folder when the compiler was given it so.
  std::filesystem::path source = __FILE__;
  if (source.is_relative()) source = std::filesystem::path(K4_BUILD_DIR) / source;
  return (source.parent_path().parent_path().parent_path() / relative).string();
}

// "vvvv:pppp:ii" -> K4_PORT_DESCRIPTION, as the driver package's rules set it.
inline std::map<std::string, std::string> RulesDescriptions() {
  std::ifstream in(SourceFile("resources/udev/70-k4-upgrade.rules"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string rules = text.str();
  const std::regex line(
      R"re(ENV\{ID_VENDOR_ID\}=="([0-9a-f]{4})", ENV\{ID_MODEL_ID\}=="([0-9a-f]{4})", )re"
      R"re(ENV\{ID_USB_INTERFACE_NUM\}=="([0-9a-f]{2})", ENV\{K4_PORT_DESCRIPTION\}="([^"]*)")re");
  std::map<std::string, std::string> descriptions;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), line);
       it != std::sregex_iterator(); ++it) {
    descriptions[(*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str()] = (*it)[4];
  }
  return descriptions;
}

inline bool PreloadActive() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libumockdev-preload") != std::string::npos;
}

struct Interface {
  int number;
  std::string name;  // the interface string, empty when the device gives none
  bool tty;          // a serial driver gives it a tty
};

struct UsbDevice {
  std::string port;  // port path: "1-1.2" sits behind the hub 1-1
  std::string vendor, product;
  std::string manufacturer, productName, serial;
  std::vector<Interface> interfaces;
};

inline UsbDevice NormalTablet(const std::string& port, const std::string& serial) {
  return {port, "05c6", "9002", "Kesto", "K4", serial,
          {{0, "", true}, {1, "Modem", true}, {2, "NMEA", true}, {3, "Network", false}}};
}
inline UsbDevice DownloadTablet(const std::string& port) {
  return {port, "05c6", "9008", "Qualcomm", "QHSUSB_DLOAD", "", {{0, "", true}}};
}
// Ports no tool should take.
inline UsbDevice SerialAdapter(const std::string& port) {
  return {port, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI", {{0, "FT232R USB UART", true}}};
}
inline UsbDevice ForeignModem(const std::string& port) {
  return {port, "12d1", "1506", "Huawei", "Mobile Broadband", "",
          {{0, "Huawei Modem", true}, {1, "Huawei Diag Interface", true}}};
}

// One testbed: sysfs and udev database of its own, a pty behind every tty node, ioctls on
// the nodes run on that pty (the preload answers TIOCEXCL with ENOTTY otherwise).
class Testbed {
 public:
  Testbed() : m_bed(umockdev_testbed_new()), m_ioctl(umockdev_ioctl_base_new()) {
    g_signal_connect(m_ioctl, "handle-ioctl", G_CALLBACK(&Testbed::RunIoctl), this);
    Add("/devices/pci0000:00/0000:00:14.0/usb1", "usb", "usb_device",
        {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});
  }
  ~Testbed() {
    g_object_unref(m_ioctl);
    g_object_unref(m_bed);
    for (const auto& [devnode, fd] : m_slaves) ::close(fd);
  }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds the device and its ttys (their nodes returned in interface order); a hub for its
  // parent port when there is none yet. udev's monitors hear of each device added.
  std::vector<std::string> Plug(const UsbDevice& device) {
    std::lock_guard tree(m_treeMutex);
    std::vector<std::string> nodes;
    const std::string path = DevicePath(device.port);
    Add(path, "usb", "usb_device",
        {{"idVendor", device.vendor}, {"idProduct", device.product},
         {"manufacturer", device.manufacturer}, {"product", device.productName},
         {"serial", device.serial}});
    static const std::map<std::string, std::string> rules = RulesDescriptions();
    for (const Interface& interface : device.interfaces) {
      char number[3];
      std::snprintf(number, sizeof number, "%02x", interface.number);
      const std::string interfacePath = path + "/" + device.port + ":1." + std::to_string(interface.number);
      Add(interfacePath, "usb", "usb_interface",
          {{"bInterfaceNumber", number}, {"interface", interface.name}});
      if (!interface.tty) continue;
      const std::string tty = "ttyUSB" + std::to_string(m_nextTty++);
      Add(interfacePath + "/" + tty, "usb-serial", "", {{"port_number", "0"}});
      std::vector<std::pair<std::string, std::string>> properties = {
          {"ID_VENDOR_ID", device.vendor}, {"ID_MODEL_ID", device.product},
          {"ID_USB_INTERFACE_NUM", number}};
      const auto rule = rules.find(device.vendor + ":" + device.product + ":" + number);
      if (rule != rules.end()) properties.push_back({"K4_PORT_DESCRIPTION", rule->second});
      AddTty(interfacePath + "/" + tty + "/tty/" + tty, tty, properties);
      nodes.push_back("/dev/" + tty);
    }
    return nodes;
  }

  // Removes the USB device at `port` with everything on it, as the kernel does when it
  // leaves the bus; udev's monitors hear of each device removed.
  void UnplugDevice(const std::string& port) {
    std::lock_guard tree(m_treeMutex);
    std::vector<std::string> gone;
    for (const auto& [devnode, syspath] : m_ttys) {
      if (syspath.find("/" + port + "/" + port + ":") != std::string::npos) gone.push_back(devnode);
    }
    for (const std::string& devnode : gone) {
      // umockdev announces what it adds, not what it removes: the kernel's "remove" first.
      umockdev_testbed_uevent(m_bed, ("/sys" + m_ttys.at(devnode)).c_str(), "remove");
      Unplug(m_ttys.at(devnode));
      m_ttys.erase(devnode);
      std::lock_guard lock(m_slavesMutex);
      if (auto it = m_slaves.find(devnode); it != m_slaves.end()) {
        ::close(it->second);
        m_slaves.erase(it);
      }
    }
    umockdev_testbed_remove_device(m_bed, ("/sys" + DevicePath(port)).c_str());
  }

  // The pty behind a node: its master (the testbed's own; not to be closed) and a slave
  // of our own, opened past the preload through the pty's own name.
  int MasterFd(const std::string& devnode) {
    return umockdev_testbed_get_dev_fd(m_bed, devnode.c_str());
  }
  int SlaveFd(const std::string& devnode) {
    std::lock_guard lock(m_slavesMutex);
    if (auto it = m_slaves.find(devnode); it != m_slaves.end()) return it->second;
    const int master = MasterFd(devnode);
    char name[128] = {};
    if (master < 0 || ::ptsname_r(master, name, sizeof name) != 0) return -1;
    // Raw system calls: the preload would take this pty for a testbed node and send its
    // ioctls back to our own handler.
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd >= 0) m_slaves[devnode] = fd;
    return fd;
  }

  // A serial port of the machine itself, no USB on the way.
  void PlugPlatformTty(const std::string& name) {
    Add("/devices/platform/serial8250", "platform", "", {});
    AddTty("/devices/platform/serial8250/tty/" + name, name, {});
  }

  // Removes the tty (sysfs, database and node), as the kernel does on an unplug.
  void Unplug(const std::string& ttySyspath) {
    umockdev_testbed_remove_device(m_bed, ("/sys" + ttySyspath).c_str());
  }

  std::string TtySyspath(const std::string& devnode) const { return m_ttys.at(devnode); }

 private:
  static std::string DevicePath(const std::string& port) {
    const std::string root = "/devices/pci0000:00/0000:00:14.0/usb1";
    const size_t dot = port.find_last_of('.');
    if (dot == std::string::npos) return root + "/" + port;
    return DevicePath(port.substr(0, dot)) + "/" + port;
  }

  void Add(const std::string& syspath, const std::string& subsystem, const std::string& devtype,
           const std::vector<std::pair<std::string, std::string>>& attributes,
           const std::vector<std::pair<std::string, std::string>>& properties = {},
           const std::string& node = {}) {
    if (std::filesystem::exists(SysDir() + syspath.substr(std::string("/").size()))) return;
    // A removed device leaves its subsystem's link behind, which would refuse the next
    // device of that name.
    const std::string name = syspath.substr(syspath.find_last_of('/') + 1);
    for (const std::string& link : {SysDir() + "bus/" + subsystem + "/devices/" + name,
                                    SysDir() + "class/" + subsystem + "/" + name}) {
      if (std::filesystem::is_symlink(link) && !std::filesystem::exists(link)) std::filesystem::remove(link);
    }
    // A hub on the way is added before what hangs on it.
    if (subsystem == "usb" && devtype == "usb_device") {
      const std::string parent = syspath.substr(0, syspath.find_last_of('/'));
      if (parent.find("/usb1/") != std::string::npos) {
        Add(parent, "usb", "usb_device", {{"idVendor", "05e3"}, {"idProduct", "0610"}, {"product", "USB2.0 Hub"}});
      }
    }
    std::string record = "P: " + syspath + "\n";
    if (!node.empty()) record += "N: " + node + "\n";
    record += "E: SUBSYSTEM=" + subsystem + "\n";
    if (!devtype.empty()) record += "E: DEVTYPE=" + devtype + "\n";
    if (!node.empty()) record += "E: DEVNAME=/dev/" + node + "\n";
    for (const auto& [name, value] : properties) record += "E: " + name + "=" + value + "\n";
    for (const auto& [name, value] : attributes) {
      if (!value.empty()) record += "A: " + name + "=" + value + "\n";
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_bed, record.c_str(), &error)) {
      ADD_FAILURE() << record << (error ? error->message : "");
      g_clear_error(&error);
    }
  }

  void AddTty(const std::string& syspath, const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& properties) {
    Add(syspath, "tty", "", {{"dev", "188:" + std::to_string(m_nextMinor++)}}, properties, name);
    const std::string devnode = "/dev/" + name;
    m_ttys[devnode] = syspath;
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_bed, devnode.c_str(), m_ioctl, &error)) {
      ADD_FAILURE() << devnode << ": " << (error ? error->message : "");
      g_clear_error(&error);
    }
  }

  std::string SysDir() const {
    gchar* dir = umockdev_testbed_get_sys_dir(m_bed);
    std::string text = std::string(dir) + "/";
    g_free(dir);
    return text;
  }

  static gboolean RunIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    // The bytes waiting at a node: umockdev does not carry this one across to the pty.
    if (umockdev_ioctl_client_get_request(client) == FIONREAD) {
      const int slave = static_cast<Testbed*>(self)->SlaveFd(umockdev_ioctl_client_get_devnode(client));
      int count = 0;
      if (slave < 0 || ::syscall(SYS_ioctl, slave, FIONREAD, &count) != 0) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
      }
      GError* error = nullptr;
      UMockdevIoctlData* target =
          umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof count, &error);
      if (target == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
      }
      std::memcpy(target->data, &count, sizeof count);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    int error = 0;
    const int result = umockdev_ioctl_client_execute(client, &error, nullptr);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
  }

  UMockdevTestbed* m_bed;
  UMockdevIoctlBase* m_ioctl;
  int m_nextMinor = 0;
  std::recursive_mutex m_treeMutex;  // benches of several tablets plug from their own threads
  // Each node name once: umockdev keeps a removed node's pty, so a name cannot be
  // given out again within one testbed.
  int m_nextTty = 0;
  std::map<std::string, std::string> m_ttys;
  std::mutex m_slavesMutex;  // the ioctl handler runs on umockdev's own thread
  std::map<std::string, int> m_slaves;
};

}  // namespace k4::udev_test
