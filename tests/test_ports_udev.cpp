// Port discovery through libudev against mocked kernel device trees (umockdev): the code
// a bench meets first, walking from each tty to its USB interface and device, then opening
// the node. umockdev runs no udev rules, so each tree carries the properties that the
// driver package's rules would attach, taken from the rules file itself.
//
// Runs with libumockdev-preload in place from the start (ctest sets LD_PRELOAD).
#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
#include "ports/port_events.h"
#include "ports/port_listing.h"
#include "ports/port_scanner.h"
#include "ports/udev_ports.h"
#include "support/ports_fakes.h"
#include "support/udev_testbed.h"

namespace k4 {
namespace {

using ports_test::ScratchDir;
using namespace udev_test;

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

// udev's announcement of a tty wakes every subscriber and renews the shared snapshot at
// once, however young it is. The listener is the program's one: it hears the testbed of
// the first test that asks for it (ctest runs each test in a process of its own).
TEST_F(UdevDiscovery, AnAnnouncedTtyWakesTheSearchAndRenewsTheSharedSnapshot) {
  Testbed bed;
  PortEvents& events = PortEvents::Instance();
  ASSERT_TRUE(events.Listening());
  std::mutex mutex;
  std::condition_variable heard;
  int wakes = 0;
  const auto subscription = events.Subscribe([&] {
    std::lock_guard lock(mutex);
    ++wakes;
    heard.notify_all();
  });
  const auto waitForWake = [&](int count) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, std::chrono::seconds(60), [&] { return wakes >= count; });
  };
  PortScanner scanner(3600000);  // an hour: only an event renews it
  std::vector<PortRecord> ports;
  ASSERT_TRUE(scanner.Snapshot(ports));
  EXPECT_EQ(PickDiagPort(ports, "1-1.2"), nullptr);

  bed.Plug(NormalTablet("1-1.2", "K4SN0001"));
  ASSERT_TRUE(waitForWake(1));
  ASSERT_TRUE(scanner.Snapshot(ports));
  const PortRecord* port = PickDiagPort(ports, "1-1.2");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->serial, "K4SN0001");

  const int before = [&] {
    std::lock_guard lock(mutex);
    return wakes;
  }();
  bed.UnplugDevice("1-1.2");
  ASSERT_TRUE(waitForWake(before + 1));
  ASSERT_TRUE(scanner.Snapshot(ports));
  EXPECT_EQ(PickDiagPort(ports, "1-1.2"), nullptr);
  EXPECT_EQ(scanner.Enumerations(), 3);
}

}  // namespace
}  // namespace k4
