// Port discovery over fake sources and a temporary registry, and the persistent map of
// USB port numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ports/port_discovery.h"
#include "ports/port_registry.h"
#include "ports/udev_ports.h"
#include "support/ports_fakes.h"

namespace k4 {
namespace {

using ports_test::FakePortSource;
using ports_test::FakeUsbTtyLister;
using ports_test::ScratchDir;
using ports_test::WriteDeadEntry;

// Turkish capital dotted I and small dotless i: letters, but not ASCII ones.
const std::string kDottedCapitalI = "\xC4\xB0";
const std::string kDotlessSmallI = "\xC4\xB1";

// Builds a record by position, so the order must follow PortRecord's fields. The instance id
// begins with "USB\" even when `usb` is false, and the last three fields stay empty.
PortRecord Port(const std::string& name, const std::string& description, bool usb = true) {
  return PortRecord{name, description, usb, "USB\\" + name, "/dev/" + name, {}, {}, {}};
}

// Wraps one snapshot in a single source and asks for its Diag port. The source lives on this stack
// frame, which is enough because a plain number is returned.
uint32_t DiagOf(std::vector<PortRecord> ports) {
  FakePortSource source(std::move(ports));
  PortSource* sources[] = {&source};
  return FindDiagPort(sources);
}

TEST(PortDiscovery, PortNameRule) {
  struct Case {
    const char* name;
    std::optional<uint32_t> number;
  };
  // The prefix matches in either case and leading zeros are dropped, so "CoM007" gives 7. What
  // follows must be digits alone: a space, a sign or a trailing letter gives no number.
  const Case cases[] = {
      {"COM1", 1},
      {"COM10", 10},
      {"com7", 7},
      {"CoM007", 7},
      {"COM2147483647", 2147483647u},
      {"COM", std::nullopt},
      {"COMx", std::nullopt},
      {"COM1x", std::nullopt},
      {"COM 1", std::nullopt},
      {"COM-1", std::nullopt},
      {"LPT1", std::nullopt},
      {"CO1", std::nullopt},
      {"", std::nullopt},
      {"COM2147483648", std::nullopt},             // beyond an int
      {"COM123456789012345678901", std::nullopt},  // far too long
  };
  for (const Case& c : cases) EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
}

TEST(PortDiscovery, FindDiagPort) {
  // A description longer than the 255 characters read is unreadable, wherever the word.
  const std::string longDiag = "K4 Diag" + std::string(249, 'x');
  // "K4 Diag" is 7 characters, so 248 more make exactly 255, the longest description that is read,
  // while the 249 above make 256.
  const std::string fullDiag = "K4 Diag" + std::string(248, 'x');
  struct Case {
    const char* what;
    std::vector<PortRecord> ports;
    uint32_t expected;
  };
  // The result 0 stands both for no Diag port and for more than one. Ports whose name is not a
  // valid COM number are dropped before counting, which is why COMx beside COM9 still gives 9.
  const Case cases[] = {
      {"Diag", {Port("COM3", "K4 Diag")}, 3},
      {"DIAG", {Port("COM3", "QUALCOMM DIAG PORT")}, 3},
      {"diag", {Port("COM3", "k4 diagnostics")}, 3},
      {"three ports of one device",
       {Port("COM4", "K4 Modem"), Port("COM5", "K4 NMEA"), Port("COM6", "K4 Diag")},
       6},
      {"COM10", {Port("COM10", "K4 Diag")}, 10},
      {"lower-case name", {Port("com12", "K4 Diag")}, 12},
      {"two devices", {Port("COM3", "K4 Diag"), Port("COM8", "K4 Diag")}, 0},
      {"no Diag", {Port("COM3", "K4 Modem")}, 0},
      {"no ports", {}, 0},
      {"COM alone skipped", {Port("COM", "K4 Diag")}, 0},
      {"COMx skipped", {Port("COMx", "K4 Diag")}, 0},
      {"LPT1 skipped", {Port("LPT1", "K4 Diag")}, 0},
      {"too-long digits skipped", {Port("COM99999999999", "K4 Diag")}, 0},
      {"a skipped twin leaves one", {Port("COMx", "K4 Diag"), Port("COM9", "K4 Diag")}, 9},
      {"description of 256 characters unreadable", {Port("COM3", longDiag)}, 0},
      {"description of 255 characters read", {Port("COM3", fullDiag)}, 3},
      {"non-ASCII capital I does not fold", {Port("COM3", "D" + kDottedCapitalI + "AG")}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DiagOf(c.ports), c.expected) << c.what;
}

// The four lists start with old contents to show what happens to them: numbers, descriptions and
// flags are replaced, while instance ids are appended after "old-id". The ids list therefore does
// not line up by index with the others unless it starts empty.
TEST(PortDiscovery, EnumerateFillsFourListsAndKeepsOldInstanceIds) {
  FakePortSource usb(
      {Port("COM3", "K4 Modem"), Port("LPT1", "printer"), Port("COM4", std::string(300, 'd'))});
  FakePortSource virt({Port("COM100", "K4 Diag", false)});
  PortSource* sources[] = {&usb, &virt};
  std::vector<uint32_t> numbers{77};
  std::vector<std::string> descriptions{"old"};
  std::vector<std::string> ids{"old-id"};
  std::vector<uint32_t> flags{9};
  ASSERT_TRUE(EnumeratePorts(sources, numbers, descriptions, ids, flags));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 4, 100}));
  // LPT1 is missing because it has no COM number. COM4 stays in the list with an empty
  // description, since its 300 characters are too long to read; an unreadable text does not remove
  // the port.
  EXPECT_EQ(descriptions, (std::vector<std::string>{"K4 Modem", "", "K4 Diag"}));
  EXPECT_EQ(flags, (std::vector<uint32_t>{1, 1, 0}));
  EXPECT_EQ(ids, (std::vector<std::string>{"old-id", "USB\\COM3", "USB\\COM4", "USB\\COM100"}));
}

TEST(PortDiscovery, FailsOnlyWhenNoSourceCanBeRead) {
  FakePortSource broken({Port("COM3", "K4 Diag")}, /*readable=*/false);
  FakePortSource empty;
  std::vector<uint32_t> numbers;
  std::vector<std::string> descriptions, ids;
  std::vector<uint32_t> flags;
  // With no readable source the call fails, and the count of 5 set below must come back as 0
  // rather than keep its old value.
  PortSource* none[] = {&broken};
  EXPECT_FALSE(EnumeratePorts(none, numbers, descriptions, ids, flags));
  uint32_t count = 5;
  EXPECT_FALSE(FindPortsByName(none, "Diag", numbers, count));
  EXPECT_EQ(count, 0u);
  // One source that can be read is enough for success, even though it has no ports and the other
  // one fails. An empty result is thus distinct from a failed one.
  PortSource* one[] = {&broken, &empty};
  EXPECT_TRUE(EnumeratePorts(one, numbers, descriptions, ids, flags));
  EXPECT_TRUE(numbers.empty());
}

// Unlike FindDiagPort, a search by name accepts several matches and returns all their numbers. No
// match gives false with the count at 0 and the list emptied, so earlier results do not linger.
TEST(PortDiscovery, FindPortsByNameCountsEveryMatch) {
  FakePortSource source({Port("COM3", "K4 Diag"), Port("COM4", "modem"), Port("COM8", "DIAG")});
  PortSource* sources[] = {&source};
  std::vector<uint32_t> numbers{1, 2};
  uint32_t count = 0;
  EXPECT_TRUE(FindPortsByName(sources, "dIaG", numbers, count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 8}));
  EXPECT_FALSE(FindPortsByName(sources, "NMEA", numbers, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(numbers.empty());
}

TEST(PortDiscovery, TextHelpers) {
  EXPECT_EQ(CutText(std::string(300, 'a')), std::string(255, 'a'));
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // é, two bytes each
  // The limit counts characters, not bytes: 255 two-byte letters take 510 bytes, and the cut does
  // not split one of them.
  EXPECT_EQ(CutText(accents).size(), 510u);
  EXPECT_EQ(CutText("short"), "short");
  EXPECT_EQ(ReadableDescription(accents.substr(0, 510)), accents.substr(0, 510));  // 255 characters
  // 512 bytes are 256 characters here. ReadableDescription then returns nothing at all, where
  // CutText would keep the first 255 characters.
  EXPECT_EQ(ReadableDescription(accents.substr(0, 512)), "");
  EXPECT_TRUE(ContainsNoCase("Qualcomm HS-USB Diagnostics", "DIAG"));
  EXPECT_FALSE(ContainsNoCase("d" + kDotlessSmallI + "ag", "DIAG"));  // dotless i is not ASCII
}

// A registry and a fake udev source together, as a real run merges them.
struct Bench {
  // The order of members matters: `scratch` and `lister` must be built before the sources that use
  // them. `sources` holds the addresses of this object's own members, so a copied Bench would
  // still point into the first one.
  ScratchDir scratch;
  FakeUsbTtyLister lister;
  RegistryPortSource registry{scratch.File("ports")};
  UsbPortSource usb{lister, scratch.File("state/k4-upgrade/com-ports")};
  // The USB source comes first, and snapshots list its ports ahead of those from the registry.
  PortSource* sources[2] = {&usb, &registry};

  // The lister is consulted again on each discovery call, so a port plugged after the sources were
  // built is seen by the next one. `identity` is what the number map remembers; the "/devices/x/"
  // path is reported as the instance id.
  void Plug(const std::string& tty, const std::string& identity, const std::string& desc) {
    lister.ttys.push_back(UsbTty{"/dev/" + tty, identity, desc, "/devices/x/" + tty, {}, {}, {}});
  }
};

TEST(PortDiscovery, RegistryAndUsbMerged) {
  Bench bench;
  PortAnnouncement sim = *PortAnnouncement::Announce(bench.scratch.File("ports"), 100, "/dev/pts/4",
                                                     "K4 simulated Diag");
  EXPECT_EQ(FindDiagPort(bench.sources), 100u);

  std::vector<uint32_t> numbers, flags;
  std::vector<std::string> descriptions, ids;
  bench.Plug("ttyACM0", "/devices/usb1/1-2/1-2:1.0", "K4 Modem");
  ASSERT_TRUE(EnumeratePorts(bench.sources, numbers, descriptions, ids, flags));
  // The USB port gets 1 from the empty number map, while the announced port brings its own 100.
  // The flags below tell the two kinds apart: 1 for USB and 0 for virtual.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 100}));
  EXPECT_EQ(flags, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(ids, (std::vector<std::string>{"/devices/x/ttyACM0", "K4SIM\\COM100"}));
  EXPECT_EQ(ResolvePortPath(bench.sources, 1), "/dev/ttyACM0");
  EXPECT_EQ(ResolvePortPath(bench.sources, 100), "/dev/pts/4");
  EXPECT_EQ(ResolvePortPath(bench.sources, 2), std::nullopt);
  // 0 means "no port" in the results of FindDiagPort, so resolving it gives no path.
  EXPECT_EQ(ResolvePortPath(bench.sources, 0), std::nullopt);

  bench.Plug("ttyACM1", "/devices/usb1/1-2/1-2:1.1", "K4 Diag");
  EXPECT_EQ(FindDiagPort(bench.sources), 0u);  // a tablet and the simulator: two
  sim.Withdraw();
  // ttyACM1 became number 2 because ttyACM0 holds 1. With the simulator withdrawn it is the sole
  // Diag port left, so the answer is no longer ambiguous.
  EXPECT_EQ(FindDiagPort(bench.sources), 2u);
}

// A snapshot of Diag ports at locations; "" for a port without one.
std::vector<PortRecord> At(const std::vector<std::pair<std::string, std::string>>& ports) {
  // COM9 is the one name that becomes a modem, so a case can place a port without "Diag" in its
  // description at a location.
  std::vector<PortRecord> records;
  for (const auto& [name, location] : ports) {
    PortRecord port = Port(name, name == "COM9" ? "K4 Modem" : "K4 Diag");
    port.location = location;
    records.push_back(std::move(port));
  }
  return records;
}

TEST(PortDiscovery, DiagPortChosenByLocation) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> ports;
    std::string location;
    std::string chosen;  // "" for none
    std::vector<std::string> places;
  };
  // `places` is the expected list of where Diag ports are: sorted, with each location given once,
  // and with the port name standing in where there is no location. Two ports at 1-1.2 therefore
  // give the single entry "1-1.2", although neither of them can be chosen.
  const Case cases[] = {
      {"one tablet, no location asked", {{"COM101", "1-1.2"}}, "", "COM101", {"1-1.2"}},
      {"one tablet without a location", {{"COM101", ""}}, "", "COM101", {"COM101"}},
      {"two tablets, none asked: neither",
       {{"COM102", "1-1.3"}, {"COM101", "1-1.2"}}, "", "", {"1-1.2", "1-1.3"}},
      {"two tablets, one asked", {{"COM101", "1-1.2"}, {"COM102", "1-1.3"}}, "1-1.3", "COM102",
       {"1-1.2", "1-1.3"}},
      {"asked where no tablet is", {{"COM101", "1-1.2"}}, "2-1", "", {"1-1.2"}},
      {"a port without a location is never at one", {{"COM101", ""}}, "1-1.2", "", {"COM101"}},
      {"a tablet at a location and one without", {{"COM101", ""}, {"COM102", "1-1.2"}}, "1-1.2",
       "COM102", {"COM101", "1-1.2"}},
      {"two Diag ports at one location: neither",
       {{"COM101", "1-1.2"}, {"COM102", "1-1.2"}}, "1-1.2", "", {"1-1.2"}},
      {"a port that is not Diag at the location is passed over",
       {{"COM9", "1-1.2"}, {"COM101", "1-1.2"}}, "1-1.2", "COM101", {"1-1.2"}},
      {"locations are not prefixes", {{"COM101", "1-1.2"}, {"COM102", "1-1.20"}}, "1-1.2",
       "COM101", {"1-1.2", "1-1.20"}},
      {"nothing attached", {}, "1-1.2", "", {}},
  };
  for (const Case& c : cases) {
    const std::vector<PortRecord> ports = At(c.ports);
    const PortRecord* chosen = PickDiagPort(ports, c.location);
    // PickDiagPort returns a null pointer both when nothing fits and when several ports do; it is
    // turned into "" here to compare with the table.
    EXPECT_EQ(chosen ? chosen->name : std::string(), c.chosen) << c.what;
    EXPECT_EQ(DiagPortPlaces(ports), c.places) << c.what;
    FakePortSource source(ports);
    PortSource* sources[] = {&source};
    // The same snapshot read through a source must lead to the same choice, given as a number:
    // "COM101" becomes 101 and an empty choice becomes 0.
    EXPECT_EQ(FindDiagPort(sources, c.location), c.chosen.empty() ? 0 : *ComPortNumber(c.chosen))
        << c.what;
  }
  // Ports at one location keep their snapshot order within the group, so COM102 comes before
  // COM103. Ports without a location are grouped under the empty key.
  const std::vector<PortRecord> ports = At({{"COM102", "1-1.3"}, {"COM101", ""}, {"COM103", "1-1.3"}});
  const auto groups = DiagPortsByLocation(ports);
  ASSERT_EQ(groups.size(), 2U);
  ASSERT_EQ(groups.at("1-1.3").size(), 2U);
  EXPECT_EQ(groups.at("1-1.3")[0]->name, "COM102");
  EXPECT_EQ(groups.at("1-1.3")[1]->name, "COM103");
  EXPECT_EQ(groups.at("").front()->name, "COM101");
}

TEST(PortDiscovery, LocationAndSerialReachTheSnapshotFromBothSources) {
  Bench bench;
  PortAnnouncement sim = *PortAnnouncement::Announce(bench.scratch.File("ports"), 100, "/dev/pts/4",
                                                     "K4 simulated Diag", nullptr, "3-1.4", "SIM0042");
  PortAnnouncement plain = *PortAnnouncement::Announce(bench.scratch.File("ports"), 100,
                                                       "/dev/pts/5", "K4 simulated Diag");
  bench.lister.ttys.push_back(
      UsbTty{"/dev/ttyACM0", "/devices/usb1/1-2/1-2:1.1", "K4 Diag", "/devices/x/ttyACM0", "1-2", "K4SN0042", "05c6:9002"});
  std::vector<PortRecord> ports;
  // Both announcements asked for 100, so the second one was given 101. The expected order is the
  // USB port first, then the registry entries by number.
  ASSERT_TRUE(ReadPortSnapshot(bench.sources, ports));
  ASSERT_EQ(ports.size(), 3U);
  EXPECT_EQ(ports[0].name, "COM1");
  EXPECT_EQ(ports[0].location, "1-2");
  EXPECT_EQ(ports[0].serial, "K4SN0042");
  EXPECT_EQ(ports[1].name, "COM100");
  EXPECT_EQ(ports[1].location, "3-1.4");
  EXPECT_EQ(ports[1].serial, "SIM0042");
  EXPECT_EQ(ports[2].name, "COM101");
  EXPECT_EQ(ports[2].location, "") << "a port announced without a location has none";
  EXPECT_EQ(ports[2].serial, "");
  // All three descriptions contain "Diag", so without a location the search finds no single port.
  // Naming a location narrows it to one.
  EXPECT_EQ(FindDiagPort(bench.sources), 0U);
  EXPECT_EQ(FindDiagPort(bench.sources, "3-1.4"), 100U);
  EXPECT_EQ(FindDiagPort(bench.sources, "1-2"), 1U);
}

TEST(PortDiscovery, StaleRegistryEntryDoesNotHideARealTablet) {
  Bench bench;
  std::filesystem::create_directory(bench.scratch.File("ports"));
  WriteDeadEntry(bench.scratch.File("ports"), 100, "/dev/pts/4", "K4 Diag");
  // Nobody holds the lock of this entry, so it does not count as a port. If it did, the real
  // tablet plugged below would be the second Diag port and the result would be 0.
  EXPECT_EQ(FindDiagPort(bench.sources), 0u);
  bench.Plug("ttyUSB0", "/devices/usb1/1-1/1-1:1.2", "K4 Diag");
  EXPECT_EQ(FindDiagPort(bench.sources), 1u);
}

TEST(PortDiscovery, DefaultSourcesFollowTheEnvironment) {
  // The production path: K4_PORTS_DIR for the registry, XDG_STATE_HOME for the map.
  ScratchDir scratch;
  const std::string dir = scratch.File("ports");
  ::setenv("K4_PORTS_DIR", dir.c_str(), 1);
  ::setenv("XDG_STATE_HOME", scratch.Path().c_str(), 1);
  std::vector<UsbTty> ttys;
  // The calls below also look at the machine's real USB ports. An attached Diag port would be a
  // second match beside the simulated one and turn the expected 140 into 0, hence the skip.
  UdevTtyLister().ListUsbTtys(ttys);
  for (const UsbTty& tty : ttys) {
    if (ContainsNoCase(tty.description, "Diag")) GTEST_SKIP() << "a real Diag port is attached";
  }
  {
    // The block limits the lifetime of the announcement: its destructor withdraws the entry, and
    // the search after the block must find nothing.
    PortAnnouncement sim = *PortAnnouncement::Announce(dir, 140, "/dev/pts/8", "Sim Diag");
    // Without a source list the function uses the default sources, which take their locations from
    // the two variables set above.
    EXPECT_EQ(FindDiagPort(), 140u);
    EXPECT_EQ(ResolvePortPath(140), "/dev/pts/8");
    EXPECT_EQ(ResolvePortPath(141), std::nullopt);
  }
  EXPECT_EQ(FindDiagPort(), 0u);
  ::unsetenv("K4_PORTS_DIR");
  ::unsetenv("XDG_STATE_HOME");
}

TEST(PortNumbers, SameIdentityKeepsItsNumberAndNewOnesTakeTheFirstFree) {
  Bench bench;
  const std::string tablet = "/devices/usb1/1-2/1-2:1.2";
  bench.Plug("ttyACM0", "/devices/usb1/1-2/1-2:1.0", "K4 Modem");
  bench.Plug("ttyACM1", tablet, "K4 Diag");
  // Numbers are given in listing order, so the modem takes 1 and the Diag port 2, and both are
  // saved under their identities.
  EXPECT_EQ(FindDiagPort(bench.sources), 2u);

  // Re-enumerated under another tty name, alone: keeps 2.
  bench.lister.ttys.clear();
  bench.Plug("ttyACM5", tablet, "K4 Diag");
  EXPECT_EQ(FindDiagPort(bench.sources), 2u);
  EXPECT_EQ(ResolvePortPath(bench.sources, 2), "/dev/ttyACM5");

  // Another device while the first is away: 1 and 2 stay reserved, it takes 3.
  bench.lister.ttys.clear();
  bench.Plug("ttyUSB0", "/devices/usb1/1-3/1-3:1.0", "Other Diag");
  EXPECT_EQ(FindDiagPort(bench.sources), 3u);

  // A fresh map object reads the same file.
  PortNumberMap map(bench.scratch.File("state/k4-upgrade/com-ports"));
  // Results follow the order of the arguments, not of the numbers. The new device gets 4 because 1
  // is still reserved for the absent modem interface.
  EXPECT_EQ(map.Assign({"/devices/usb1/1-3/1-3:1.0", tablet, "/devices/new"}),
            (std::vector<uint32_t>{3, 2, 4}));
}

TEST(PortNumbers, FirstFreeNumberFillsAGap) {
  ScratchDir scratch;
  const std::string file = scratch.File("com-ports");
  std::ofstream(file) << "1 a\n3 c\n";
  PortNumberMap map(file);
  // "c" keeps its saved 3. "new" takes the gap at 2, and "newer" must go on to 4, since 1 stays
  // reserved for "a" although that port is not in the call.
  EXPECT_EQ(map.Assign({"c", "new", "newer"}), (std::vector<uint32_t>{3, 2, 4}));
  EXPECT_EQ(map.Load(),
            (std::map<uint32_t, std::string>{{1, "a"}, {2, "new"}, {3, "c"}, {4, "newer"}}));
}

TEST(PortNumbers, CorruptFileIsToleratedAndRewrittenClean) {
  ScratchDir scratch;
  const std::string file = scratch.File("com-ports");
  // Two lines survive. 0 and 100 lie outside the range 1 to 99, "7" and "8 " name no identity, and
  // "x9" does not start with a number. For a repeated number or a repeated identity the first line
  // wins, so "5 again" and "6 five" are dropped. A tab separates as well as a space, and the
  // identity may itself contain spaces.
  std::ofstream(file) << "# comment\n"
                         "garbage\n"
                         "0 zero\n"
                         "100 too-big\n"
                         "7\n"
                         "8 \n"
                         "x9 letters\n"
                         "5 five\n"
                         "5 again\n"
                         "6 five\n"
                         "12\tdevice with spaces\n"
                         "\x01\xff\xfe\n"
                         "99999999999999999999 huge\n";
  PortNumberMap map(file);
  EXPECT_EQ(map.Load(), (std::map<uint32_t, std::string>{{5, "five"}, {12, "device with spaces"}}));
  // Assigning a new identity is what rewrites the file. "five" keeps 5, and "new" gets 1, the
  // lowest number that no accepted line uses.
  EXPECT_EQ(map.Assign({"five", "new"}), (std::vector<uint32_t>{5, 1}));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The rewritten file has one header line and the entries in number order, with the tab replaced
  // by a space and the rejected lines gone.
  EXPECT_EQ(text.str(),
            "# k4-upgrade: COM port numbers of USB serial ports, by physical identity\n"
            "1 new\n5 five\n12 device with spaces\n");
  // Written by rename: no temporary files are left beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the map and its lock file
}

TEST(PortNumbers, FullMapReusesTheLowestNumberOfAnAbsentPort) {
  ScratchDir scratch;
  const std::string file = scratch.File("com-ports");
  {
    std::ofstream out(file);
    // Fills the numbers 1 to 99, the whole range of the map, so a new port can get a number only
    // by taking over another's.
    for (int n = 1; n <= 99; ++n) out << n << " old" << n << "\n";
  }
  PortNumberMap map(file);
  // "old1" and "old2" are in the call and so count as present, which protects 1 and 2. "fresh"
  // takes 3, the lowest number of an absent port, and "old3" loses its reservation.
  EXPECT_EQ(map.Assign({"old1", "old2", "fresh"}), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(map.Load().at(3), "fresh");
}

// Failing to save must not stop discovery: numbers are still handed out from 1, though nothing can
// be remembered for later. An empty path behaves the same way.
TEST(PortNumbers, UnwritableMapStillNamesThePorts) {
  PortNumberMap map("/proc/no-such-dir/com-ports");
  EXPECT_EQ(map.Assign({"a", "b"}), (std::vector<uint32_t>{1, 2}));
  PortNumberMap none("");
  EXPECT_EQ(none.Assign({"a"}), (std::vector<uint32_t>{1}));
}

TEST(PortNumbers, UsbDescription) {
  struct Case {
    const char* property;
    bool tablet;  // the device has one of the tablet's USB ids
    const char* interfaceName;
    const char* product;
    const char* manufacturer;
    const char* expected;
  };
  // The order of preference is the property, then the interface name with its outer white space
  // trimmed, then manufacturer and product joined by a space. The property is used for any device;
  // the others need `tablet` to be true.
  const Case cases[] = {
      {"K4 Diag", true, "Modem", "MSM", "Qualcomm", "K4 Diag"},
      {"", true, " Diagnostic Interface \n", "MSM", "Qualcomm", "Diagnostic Interface"},
      {"", true, "", "CDMA MSM", "Qualcomm", "Qualcomm CDMA MSM"},
      {"", true, "", "CDMA MSM", "", "CDMA MSM"},
      {"", true, "", "", "", ""},
      // Another vendor's strings never name a port, a "Diag" interface least of all.
      {"", false, "Modem Diag Interface", "Modem", "Acme", ""},
      {"K4 Diag Port (normal mode)", false, "", "", "", "K4 Diag Port (normal mode)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsbPortDescription(c.property, c.tablet, c.interfaceName, c.product, c.manufacturer),
              c.expected);
  }
}

TEST(PortNumbers, UdevListerRunsOnThisMachine) {
  // Whatever ttys the machine has, listing them must work and name only USB ones.
  UdevTtyLister lister;
  std::vector<UsbTty> ttys;
  ASSERT_TRUE(lister.ListUsbTtys(ttys));
  // The checks below need a USB serial port; the rules of the listing have their own tests.
  if (ttys.empty()) GTEST_SKIP() << "no USB serial tty on this machine: nothing listed to check";
  for (const UsbTty& tty : ttys) {
    EXPECT_FALSE(tty.devnode.empty());
    // In Linux device paths the colon separates the device from its interface, as in "1-2:1.0".
    // The identity must go down to the interface, or two ports of one device would share a number.
    EXPECT_NE(tty.identity.find(':'), std::string::npos) << tty.identity;  // interface
  }
}

}  // namespace
}  // namespace k4
