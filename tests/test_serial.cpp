// CSerial over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "link/packet.h"
#include "link/serial.h"
#include "support/pty_peer.h"

namespace k4 {
namespace {

using test::Bytes;
using test::PtyPeer;

TEST(Serial, OpenCloseRules) {
  PtyPeer peer;
  PtyPeer other;
  CSerial port;
  EXPECT_FALSE(port.IsOpen());
  port.Close();  // closing a closed port does nothing
  EXPECT_FALSE(port.OpenPath("/dev/does-not-exist"));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Open(0));

  ASSERT_TRUE(port.OpenPath(peer.SlavePath()));
  // An open port stays on the tty it has: a caller that wants another closes first.
  EXPECT_TRUE(port.OpenPath(other.SlavePath()));
  EXPECT_EQ(port.DevicePath(), peer.SlavePath());
  port.Close();
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Read(nullptr, 0), 0U);
  EXPECT_EQ(port.BytesWaiting(), 0U);
}

TEST(Serial, SecondOpenerIsRefusedEvenAsRoot) {
  PtyPeer peer;
  CSerial first;
  CSerial second;
  ASSERT_TRUE(first.OpenPath(peer.SlavePath()));
  EXPECT_FALSE(second.OpenPath(peer.SlavePath()));
  first.Close();
  EXPECT_TRUE(second.OpenPath(peer.SlavePath()));
}

TEST(Serial, ReopenAfterCloseAsOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the tty to another user";
  PtyPeer peer;
  ASSERT_EQ(chown(peer.SlavePath().c_str(), 65534, 65534), 0);
  {
    CSerial port;
    ASSERT_TRUE(port.OpenPath(peer.SlavePath()));
  }
  // Exclusive mode must be cleared on close, or an ordinary user gets EBUSY here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = open(peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Serial, PurgeDropsWaitingBytes) {
  PtyPeer peer;
  CSerial port;
  ASSERT_TRUE(port.OpenPath(peer.SlavePath()));
  peer.Write({1, 2, 3, 4});
  for (int i = 0; i < 200 && port.BytesWaiting() < 4; ++i) usleep(5000);
  EXPECT_EQ(port.BytesWaiting(), 4U);
  port.Purge();
  EXPECT_EQ(port.BytesWaiting(), 0U);
  uint8_t buffer[8];
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0U);  // nothing arrives: returns after the window
}

TEST(Serial, LargeBlockGoesOutInPieces) {
  PtyPeer peer;
  CSerial port;
  ASSERT_TRUE(port.OpenPath(peer.SlavePath()));
  Bytes block(135176, 0x55);
  block.back() = 0x7E;  // the peer records it as one request when the flag arrives
  EXPECT_EQ(port.Write(block), block.size());
  ASSERT_TRUE(peer.WaitForRequests(1, 10000));
  EXPECT_EQ(peer.Requests().front(), block);
}

TEST(Serial, HungUpPeerGivesShortWritesAndNoBytes) {
  PtyPeer peer;
  CSerial port;
  ASSERT_TRUE(port.OpenPath(peer.SlavePath()));
  peer.HangUp();
  const Bytes data(64, 0x11);
  EXPECT_LT(port.Write(data), data.size());
  EXPECT_EQ(port.BytesWaiting(), 0U);
  uint8_t buffer[8];
  EXPECT_EQ(port.Read(buffer, sizeof buffer), 0U);
  port.Close();
  EXPECT_FALSE(port.IsOpen());
}

// A signal during a wait resumes it with the time left: a receive that a signal
// interrupts every 50 ms still ends at its own time-out (a wait that started afresh
// after each signal would never end while they come).
TEST(Serial, ReceiveInterruptedBySignalsEndsAtItsTimeOut) {
  const clock::ScopedTimeScale realTime(1.0);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);  // no SA_RESTART: the wait sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  PtyPeer peer;  // silent
  CPacket packet;
  ASSERT_TRUE(packet.OpenPath(peer.SlavePath()));
  const pthread_t receiver = pthread_self();
  std::atomic<bool> done{false};
  std::atomic<int> signals{0};
  // Bounded, so that a wait that never ends still lets the test report it.
  std::thread signaller([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      pthread_kill(receiver, SIGUSR2);
      ++signals;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  constexpr uint32_t kTimeoutMs = 1000;
  const uint64_t t0 = clock::TickMs();
  size_t frameEnd = 0;
  const CPacket::Arrival arrival = packet.ReceiveFrame(kTimeoutMs, frameEnd);
  const uint64_t took = clock::TickMs() - t0;
  done = true;
  signaller.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(arrival, CPacket::Arrival::Nothing);
  EXPECT_GE(signals.load(), 5) << "signals came during the wait";
  EXPECT_GE(took + 10, kTimeoutMs);
  EXPECT_LT(took, 3 * kTimeoutMs) << "the wait must end at its time-out, not after the signals stop";
}

}  // namespace
}  // namespace k4
