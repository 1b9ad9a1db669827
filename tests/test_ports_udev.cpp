// Port discovery through libudev against mocked kernel device trees (umockdev): the code
// a bench meets first, walking from each tty to its USB interface and device, then opening
// the node. umockdev runs no udev rules, so each tree carries the properties that the
// driver package's rules would attach, taken from the rules file itself.
//
// Runs with libumockdev-preload in place from the start (ctest sets LD_PRELOAD).
#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "link/serial.h"
#include "ports/port_discovery.h"
#include "ports/port_listing.h"
#include "ports/udev_ports.h"
#include "support/ports_fakes.h"

namespace k4 {
namespace {

using ports_test::ScratchDir;

std::string SourceFile(const std::string& relative) {
  // This file's name is relative to the build folder when the compiler was given it so.
  std::filesystem::path source = __FILE__;
  if (source.is_relative()) source = std::filesystem::path(K4_BUILD_DIR) / source;
  return (source.parent_path().parent_path() / relative).string();
}

// "vvvv:pppp:ii" -> K4_PORT_DESCRIPTION, as the driver package's rules set it.
std::map<std::string, std::string> RulesDescriptions() {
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

bool PreloadActive() {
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

UsbDevice NormalTablet(const std::string& port, const std::string& serial) {
  return {port, "05c6", "9002", "Kesto", "K4", serial,
          {{0, "", true}, {1, "Modem", true}, {2, "NMEA", true}, {3, "Network", false}}};
}
UsbDevice DownloadTablet(const std::string& port) {
  return {port, "05c6", "9008", "Qualcomm", "QHSUSB_DLOAD", "", {{0, "", true}}};
}
// Ports no tool should take.
UsbDevice SerialAdapter(const std::string& port) {
  return {port, "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI", {{0, "FT232R USB UART", true}}};
}
UsbDevice ForeignModem(const std::string& port) {
  return {port, "12d1", "1506", "Huawei", "Mobile Broadband", "",
          {{0, "Huawei Modem", true}, {1, "Huawei Diag Interface", true}}};
}

// One testbed: sysfs and udev database of its own, a pty behind every tty node, ioctls on
// the nodes run on that pty (the preload answers TIOCEXCL with ENOTTY otherwise).
class Testbed {
 public:
  Testbed() : m_bed(umockdev_testbed_new()), m_ioctl(umockdev_ioctl_base_new()) {
    g_signal_connect(m_ioctl, "handle-ioctl", G_CALLBACK(&Testbed::RunIoctl), nullptr);
    Add("/devices/pci0000:00/0000:00:14.0/usb1", "usb", "usb_device",
        {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});
  }
  ~Testbed() {
    g_object_unref(m_ioctl);
    g_object_unref(m_bed);
  }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds the device and its ttys; a hub for its parent port when there is none yet.
  void Plug(const UsbDevice& device) {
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
    }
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

  static gboolean RunIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    int error = 0;
    const int result = umockdev_ioctl_client_execute(client, &error, nullptr);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
  }

  UMockdevTestbed* m_bed;
  UMockdevIoctlBase* m_ioctl;
  int m_nextTty = 0;
  int m_nextMinor = 0;
  std::map<std::string, std::string> m_ttys;
};

// Discovery's own files (the port map, the registry) in a scratch folder for each test.
class UdevDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PreloadActive()) << "run under umockdev-wrapper (ctest sets LD_PRELOAD)";
    ::setenv("K4_PORTS_DIR", m_scratch.File("ports").c_str(), 1);
    ::setenv("XDG_STATE_HOME", m_scratch.File("state").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("K4_PORTS_DIR");
    ::unsetenv("XDG_STATE_HOME");
  }

  ScratchDir m_scratch;
};

TEST_F(UdevDiscovery, TheRulesIdsAreTheTabletIds) {
  const auto rules = RulesDescriptions();
  ASSERT_EQ(rules.size(), 4U);
  for (const auto& [key, description] : rules) {
    EXPECT_TRUE(IsTabletUsbId(key.substr(0, 4), key.substr(5, 4))) << key;
    EXPECT_NE(description.find("Diag"), std::string::npos) << key;
  }
  EXPECT_TRUE(IsTabletUsbId("05C6", "9008"));
  EXPECT_FALSE(IsTabletUsbId("05c6", "9001"));
  EXPECT_FALSE(IsTabletUsbId("12d1", "9002"));
}

struct Expected {
  std::string devnode, location, serial;
};

struct TreeCase {
  const char* what;
  std::vector<UsbDevice> devices;
  bool platformTty;
  std::vector<Expected> diag;  // the tablets' diagnostic ports, in location order
};

TEST_F(UdevDiscovery, ChoosesExactlyTheTabletsDiagnosticPorts) {
  const TreeCase cases[] = {
      {"a tablet beside ports no tool should take",
       {SerialAdapter("1-3"), NormalTablet("1-1.2", "K4SN0001"), ForeignModem("1-4")},
       true,
       {{"/dev/ttyUSB1", "1-1.2", "K4SN0001"}}},
      {"a tablet in download mode", {DownloadTablet("1-1.2")}, false, {{"/dev/ttyUSB0", "1-1.2", ""}}},
      {"only ports no tool should take", {SerialAdapter("1-3"), ForeignModem("1-4")}, true, {}},
      {"two tablets behind a hub",
       {NormalTablet("1-1.3", "K4SN0003"), NormalTablet("1-1.1", "K4SN0001")},
       false,
       {{"/dev/ttyUSB3", "1-1.1", "K4SN0001"}, {"/dev/ttyUSB0", "1-1.3", "K4SN0003"}}},
      {"four tablets behind a hub, one in download mode",
       {NormalTablet("1-1.1", "K4SN0001"), NormalTablet("1-1.2", "K4SN0002"),
        DownloadTablet("1-1.3"), NormalTablet("1-1.4", "K4SN0004"), ForeignModem("1-2")},
       false,
       {{"/dev/ttyUSB0", "1-1.1", "K4SN0001"},
        {"/dev/ttyUSB3", "1-1.2", "K4SN0002"},
        {"/dev/ttyUSB6", "1-1.3", ""},
        {"/dev/ttyUSB7", "1-1.4", "K4SN0004"}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Testbed bed;
    for (const UsbDevice& device : c.devices) bed.Plug(device);
    if (c.platformTty) bed.PlugPlatformTty("ttyS0");

    // Every USB tty is listed, the machine's own port is not; only the tablets' are named.
    std::vector<UsbTty> ttys;
    ASSERT_TRUE(UdevTtyLister().ListUsbTtys(ttys));
    size_t usbTtys = 0;
    for (const UsbDevice& device : c.devices) {
      for (const Interface& interface : device.interfaces) usbTtys += interface.tty ? 1 : 0;
    }
    EXPECT_EQ(ttys.size(), usbTtys);
    for (const UsbTty& tty : ttys) {
      EXPECT_NE(tty.devnode, "/dev/ttyS0");
      EXPECT_NE(tty.identity.find(':'), std::string::npos) << tty.identity;
    }

    std::vector<PortRecord> ports;
    ASSERT_TRUE(ReadPortSnapshot(ports));
    std::vector<Expected> found;
    std::vector<std::string> locations;
    for (const auto& [location, group] : DiagPortsByLocation(ports)) {
      for (const PortRecord* port : group) {
        found.push_back({port->devicePath, port->location, port->serial});
        EXPECT_TRUE(port->usb);
      }
      locations.push_back(location);
    }
    ASSERT_EQ(found.size(), c.diag.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].devnode, c.diag[i].devnode);
      EXPECT_EQ(found[i].location, c.diag[i].location);
      EXPECT_EQ(found[i].serial, c.diag[i].serial);
    }
    EXPECT_EQ(DiagPortPlaces(ports), locations);

    // One tablet is taken without a location, more only by their slots' locations.
    const uint32_t alone = FindDiagPort();
    if (c.diag.size() == 1) {
      ASSERT_NE(alone, 0U);
      EXPECT_EQ(ResolvePortPath(alone), c.diag[0].devnode);
      CSerial serial;
      EXPECT_TRUE(serial.Open(static_cast<int>(alone)));
      EXPECT_EQ(serial.DevicePath(), c.diag[0].devnode);
    } else {
      EXPECT_EQ(alone, 0U);
    }
    for (const Expected& tablet : c.diag) {
      const uint32_t number = FindDiagPort(tablet.location);
      ASSERT_NE(number, 0U) << tablet.location;
      EXPECT_EQ(ResolvePortPath(number), tablet.devnode);
    }
    EXPECT_EQ(FindDiagPort("1-1.9"), 0U);
  }
}

TEST_F(UdevDiscovery, ANodeThatVanishesBeforeTheOpenIsACleanMiss) {
  Testbed bed;
  bed.Plug(NormalTablet("1-1.2", "K4SN0001"));
  const uint32_t number = FindDiagPort();
  ASSERT_NE(number, 0U);
  bed.Unplug(bed.TtySyspath("/dev/ttyUSB0"));
  CSerial serial;
  EXPECT_FALSE(serial.Open(static_cast<int>(number)));
  EXPECT_FALSE(serial.IsOpen());
  EXPECT_EQ(FindDiagPort(), 0U);
  // The same tablet back on its socket keeps its number.
  bed.Plug(NormalTablet("1-1.2", "K4SN0001"));
  EXPECT_EQ(FindDiagPort(), number);
}

TEST_F(UdevDiscovery, TheListNamesEachTabletPortAndWhyTheOthersAreNotTaken) {
  Testbed bed;
  bed.Plug(NormalTablet("1-1.2", "K4SN0001"));
  bed.Plug(DownloadTablet("1-1.3"));
  bed.Plug(SerialAdapter("1-3"));
  bed.Plug(ForeignModem("1-4"));
  bed.PlugPlatformTty("ttyS0");

  PortListing listing;
  ASSERT_TRUE(ListPorts(listing));
  struct Row {
    std::string devnode, location, serial, usbId, mode, reason;
  };
  const auto rows = [](const std::vector<ListedPort>& ports) {
    std::vector<Row> out;
    for (const ListedPort& p : ports) out.push_back({p.devnode, p.location, p.serial, p.usbId, p.mode, p.reason});
    return out;
  };
  const std::vector<Row> tablets = {
      {"/dev/ttyUSB0", "1-1.2", "K4SN0001", "05c6:9002", "normal", ""},
      {"/dev/ttyUSB3", "1-1.3", "", "05c6:9008", "download or programmer", ""},
  };
  const std::vector<Row> others = {
      {"/dev/ttyUSB1", "1-1.2", "K4SN0001", "05c6:9002", "normal", "not the diagnostic interface"},
      {"/dev/ttyUSB2", "1-1.2", "K4SN0001", "05c6:9002", "normal", "not the diagnostic interface"},
      {"/dev/ttyUSB4", "1-3", "A50285BI", "0403:6001", "", "another vendor"},
      {"/dev/ttyUSB5", "1-4", "", "12d1:1506", "", "another vendor"},
      {"/dev/ttyUSB6", "1-4", "", "12d1:1506", "", "another vendor"},
      {"/dev/ttyS0", "", "", "", "", "no USB parent"},
  };
  const auto sameRows = [](std::vector<Row> got, std::vector<Row> want) {
    const auto key = [](const Row& r) { return r.devnode; };
    std::sort(got.begin(), got.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    std::sort(want.begin(), want.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(want[i].devnode);
      EXPECT_EQ(got[i].devnode, want[i].devnode);
      EXPECT_EQ(got[i].location, want[i].location);
      EXPECT_EQ(got[i].serial, want[i].serial);
      EXPECT_EQ(got[i].usbId, want[i].usbId);
      EXPECT_EQ(got[i].mode, want[i].mode);
      EXPECT_EQ(got[i].reason, want[i].reason);
    }
  };
  sameRows(rows(listing.tablets), tablets);
  sameRows(rows(listing.others), others);
  // The names are those discovery gives the same ports.
  for (const ListedPort& port : listing.tablets) {
    const auto number = ComPortNumber(port.name);
    ASSERT_TRUE(number) << port.name;
    EXPECT_EQ(ResolvePortPath(*number), port.devnode);
  }
}

}  // namespace
}  // namespace k4
