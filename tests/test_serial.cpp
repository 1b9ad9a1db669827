// CSerial over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace k4
