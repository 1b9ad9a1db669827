// k4-upgrade-cli finds, opens and upgrades k4-sim tablets through libudev and a mocked
// kernel device tree, as on a bench: the simulator takes each enumeration's port from
// the test, which adds the USB device of that mode at the tablet's port path and
// removes it when the tablet leaves the bus. Nothing goes through the port registry.
//
// Runs with libumockdev-preload in place from the start (ctest sets LD_PRELOAD); the
// programs started here inherit it and the testbed's folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/options.h"
#include "support/cli_process.h"
#include "support/nv_fixture.h"
#include "support/package_images.h"
#include "support/udev_testbed.h"

namespace k4::test {
namespace {

using namespace udev_test;

constexpr int kRunMs = 300000;  // an upper bound for the run, never a pace

// Plays the USB stack for one simulated tablet at `port`: serves the simulator's bench
// socket (sim/bench_ports.h), plugging the device of each mode into the testbed.
class UsbSocket {
 public:
  UsbSocket(Testbed& bed, std::string port, std::string serial)
      : m_bed(bed), m_port(std::move(port)), m_serial(std::move(serial)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    m_ours = fds[0];
    m_theirs = fds[1];
    m_thread = std::thread([this] { Serve(); });
  }
  ~UsbSocket() {
    ::shutdown(m_ours, SHUT_RDWR);
    m_thread.join();
    ::close(m_ours);
    if (m_theirs >= 0) ::close(m_theirs);
  }
  UsbSocket(const UsbSocket&) = delete;
  UsbSocket& operator=(const UsbSocket&) = delete;

  // Starts the simulator on this socket; its state in `world`'s folder `name`.
  std::unique_ptr<SimProcess> StartSim(CliWorld& world, const std::string& name) {
    std::filesystem::create_directories(world.Path(name));
    auto sim = std::make_unique<SimProcess>(K4_SIM_BINARY, world.Path(name), world.Path("ports"),
                                            std::vector<std::string>{"--usb-bench", "3"}, 0.02, m_theirs);
    ::close(m_theirs);
    m_theirs = -1;
    if (!sim->WaitAttached()) throw std::runtime_error("k4-sim did not attach");
    return sim;
  }

  // "attach MODE DEVNODE" and "detach", in order.
  std::vector<std::string> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  void Serve() {
    std::string line;
    char byte = 0;
    while (::recv(m_ours, &byte, 1, 0) == 1) {
      if (byte != '\n') {
        line += byte;
        continue;
      }
      if (line.rfind("attach ", 0) == 0) {
        const std::string mode = line.substr(7);
        const auto nodes = m_bed.Plug(mode == "diag" ? NormalTablet(m_port, m_serial) : DownloadTablet(m_port));
        const std::string node = nodes.at(0);  // the diagnostic interface is the first
        Answer("ok " + node, {m_bed.MasterFd(node), m_bed.SlaveFd(node)});
        Record("attach " + mode + " " + node);
      } else if (line == "detach") {
        m_bed.UnplugDevice(m_port);
        Answer("ok", {});
        Record("detach");
      } else {
        Answer("error unknown request", {});
      }
      line.clear();
    }
  }

  void Answer(const std::string& text, std::vector<int> fds) {
    const std::string bytes = text + "\n";
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (!fds.empty()) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    ::sendmsg(m_ours, &message, MSG_NOSIGNAL);
  }

  void Record(const std::string& event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
  }

  Testbed& m_bed;
  const std::string m_port, m_serial;
  int m_ours = -1, m_theirs = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};

class CliUdev : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PreloadActive()) << "ctest sets LD_PRELOAD";
    // The mocked tree has no sound card; ALSA's search of every card's nodes would each
    // leave an entry in the preload's table of open nodes, which holds only a few dozen.
    std::ofstream(m_alsa.Path() + "/alsa.conf") << "pcm.!default { type null }\n";
    ::setenv("ALSA_CONFIG_PATH", (m_alsa.Path() + "/alsa.conf").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ALSA_CONFIG_PATH"); }

  SimTempDir m_alsa;
};

TEST_F(CliUdev, ATabletFoundThroughUdevIsUpgradedToPass) {
  CliWorld world;
  Testbed bed;
  UsbSocket socket(bed, "1-1.2", "K4SN0001");
  auto sim = socket.StartSim(world, "sim");
  const auto nvBefore = SimNvItemsWithoutFlag(world.Path("sim/nv.txt"));

  const auto r = world.Run({"--no"}, kRunMs);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(FlashEqualsPackage(world.Path("sim/flash"), SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(world.Path("sim/nv.txt")), nvBefore);

  // The tablet left the bus at the switch and came back in download mode at the same port
  // path; the tool followed it through udev alone. (Its restart after the restore may
  // still be under way when the program ends: the events after that are not looked at.)
  const auto events = socket.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].rfind("attach diag /dev/ttyUSB", 0), 0u) << events[0];
  EXPECT_EQ(events[1], "detach");
  EXPECT_EQ(events[2].rfind("attach dload /dev/ttyUSB", 0), 0u) << events[2];
  EXPECT_NE(events[2].substr(13), events[0].substr(12)) << "a new tty name";
  EXPECT_TRUE(Contains(r.out, "Port: COM")) << r.out;
}

// Two tablets at two port paths behind a hub, each switching and coming back under new
// tty names: the station follows each by its location alone.
TEST_F(CliUdev, AStationUpgradesTwoTabletsFoundThroughUdevEachWithItsOwnNvItems) {
  CliWorld world;
  Testbed bed;
  UsbSocket left(bed, "1-1.2", "K4SN0001");
  UsbSocket right(bed, "1-1.3", "K4SN0002");
  world.WriteSettings("slot=left 1-1.2");
  auto leftSim = left.StartSim(world, "sim");
  std::filesystem::create_directories(world.Path("sim2"));
  std::ofstream(world.Path("sim2/identity.txt")) << "imei=" << kOtherImei << "\n";
  auto rightSim = right.StartSim(world, "sim2");
  const auto leftNv = SimNvItemsWithoutFlag(world.Path("sim/nv.txt"));
  const auto rightNv = SimNvItemsWithoutFlag(world.Path("sim2/nv.txt"));
  ASSERT_NE(leftNv, rightNv);

  const auto r = world.Run({"--no", "--station", "--count", "2"}, kRunMs);
  ASSERT_EQ(r.code, cli::kExitPassed) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "[left] Succeed!")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[1-1.3] Succeed!")) << r.out;
  EXPECT_TRUE(FlashEqualsPackage(world.Path("sim/flash"), SmallPackageDir()));
  EXPECT_TRUE(FlashEqualsPackage(world.Path("sim2/flash"), SmallPackageDir()));
  EXPECT_EQ(SimNvItemsWithoutFlag(world.Path("sim/nv.txt")), leftNv);
  EXPECT_EQ(SimNvItemsWithoutFlag(world.Path("sim2/nv.txt")), rightNv);
}

}  // namespace
}  // namespace k4::test
