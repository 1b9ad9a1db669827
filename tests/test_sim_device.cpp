// The simulated tablet's own decoding and answer building, in process (no pty): the
// version-strings layouts read back by the tool's decoder, the raw-transfer
// checksums, requests cut into odd pieces, and the fault syntax.
#include <gtest/gtest.h>

#include "link/packet.h"
#include "sim/device.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"

namespace k4::sim {
namespace {

using test::Framed;
using test::ToHex;

struct Rig {
  State state = std::move(*State::Open("", nullptr));
  FaultSet faults;
  Device device;
  explicit Rig(VersionLayout layout = VersionLayout::Long291, Mode mode = Mode::Diag) : device(state, faults, layout) {
    Outcome out;
    device.Start(mode, out);
  }
  // Everything the device writes for `bytes`, fed in pieces of `piece` bytes.
  Bytes Feed(const Bytes& bytes, size_t piece = 1 << 20, uint64_t nowMs = 1000) {
    Outcome out;
    for (size_t i = 0; i < bytes.size(); i += piece) {
      device.Feed(std::span(bytes).subspan(i, std::min(piece, bytes.size() - i)), nowMs, out);
    }
    Bytes all;
    for (const Reply& r : out.replies) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
    return all;
  }
};

TEST(SimDevice, EveryVersionLayoutDecodesIntoItsSlots) {
  struct Case {
    VersionLayout layout;
    size_t minRaw, maxRaw;
    size_t lastSlot;  // T8 is sent only in the longest layout, T4..T7 down to 241
  };
  const Case cases[] = {
      {VersionLayout::Long291, 291, 2048, 8},
      {VersionLayout::Medium241, 241, 290, 7},
      {VersionLayout::Short131, 131, 240, 3},
      {VersionLayout::Tiny130, 1, 130, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    Rig rig(c.layout);
    const Bytes answer = rig.Feed(Framed({0x39}));
    EXPECT_GE(answer.size(), c.minRaw);
    EXPECT_LE(answer.size(), c.maxRaw);
    CPacket packet;
    packet.m_rsp.versions = {};
    ASSERT_TRUE(test::DecodeAnswer(packet, ModeDiag, answer)) << packet.m_strLastError;
    const Identity& id = rig.state.identity();
    for (size_t slot = 0; slot <= c.lastSlot; ++slot) {
      const size_t width = c.layout == VersionLayout::Tiny130 ? (slot < 2 ? 22 : 25) : 30;
      EXPECT_EQ(std::string(packet.m_rsp.versions.t[slot].data()), id.versions[slot].substr(0, width)) << slot;
    }
    for (size_t slot = c.lastSlot + 1; slot < 9; ++slot) EXPECT_EQ(packet.m_rsp.versions.t[slot][0], 0) << slot;
    EXPECT_EQ(std::string(packet.m_rsp.versions.t9.data()), id.versions[9]);
    EXPECT_EQ(std::string(packet.m_rsp.versions.t10.begin(), packet.m_rsp.versions.t10.end()), id.versions[10]);
  }
}

TEST(SimDevice, BlockChecksumSignExtendsTheTail) {
  EXPECT_EQ(BlockChecksum(test::Hex("01 02 03 04 05")), 0x04030206U);
  EXPECT_EQ(BlockChecksum(test::Hex("FF")), 0xFFFFFFFFU);
  EXPECT_EQ(BlockChecksum(test::Hex("61 62 63")), 0x00636261U);
  EXPECT_EQ(BlockChecksum(test::Hex("00 00 80")), 0xFF800000U);
  EXPECT_EQ(BlockChecksum({}), 0U);
}

TEST(SimDevice, RequestsInPiecesAndInOneWriteAreAnsweredAlike) {
  // A DLOAD write whose address needs escaping, fed byte by byte, then two requests at once.
  Rig rig(VersionLayout::Long291, Mode::Dload);
  const Bytes write = Framed({0x0F, 0x00, 0x50, 0x00, 0x7E, 0x00, 0x02, 0x7D, 0x7E}, true);
  EXPECT_EQ(ToHex(rig.Feed(write, 1)), "7E 02 6A D3 7E");
  EXPECT_EQ(ToHex(rig.Feed(test::Hex("7E 06 4E 95 7E 7E 06 4E 95 7E"))), "7E 02 6A D3 7E 7E 02 6A D3 7E");
  // A frame cut short and abandoned long ago does not spoil the next request...
  EXPECT_EQ(ToHex(rig.Feed(test::Hex("7E 06 4E"), 1 << 20, 1000)), "");
  EXPECT_EQ(ToHex(rig.Feed(test::Hex("7E 06 4E 95 7E"), 1 << 20, 5000)), "7E 02 6A D3 7E");
  // ...while a damaged frame that arrives whole is refused with the boot ROM's NAK.
  EXPECT_EQ(ToHex(rig.Feed(test::Hex("7E 06 4E 7E"), 1 << 20, 5000)), ToHex(Framed({0x03, 0x00, 0x01}, true)));
}

TEST(SimDevice, FaultSyntax) {
  struct Case {
    const char* faultText;
    bool ok;
    FaultKind kind;
    int command;
    int value;
    int remaining;
  };
  const Case cases[] = {
      {"drop:diag:0x26:n=3", true, FaultKind::Drop, 0x26, 0, 3},
      {"nak:0x0F:reason=7:once", true, FaultKind::DloadNak, 0x0F, 7, 1},
      {"status:block:detail=5", true, FaultKind::Status, kRawBlock, 5, -1},
      {"delay:stream:pblock:ms=250", true, FaultKind::Delay, kPartitionBlock, 250, -1},
      {"split", true, FaultKind::Split, kAnyCommand, 100, -1},
      {"nv:22,1000-1010:readonly", true, FaultKind::Nv, kAnyCommand, 0, -1},
      {"renumber:port=120", true, FaultKind::Renumber, kAnyCommand, 120, -1},
      {"nak:0x0F", false, FaultKind::DloadNak, 0, 0, 0},
      {"nak:diag:0x01:reason=1", false, FaultKind::DloadNak, 0, 0, 0},
      {"drop:n=0", false, FaultKind::Drop, 0, 0, 0},
      {"nv:10-5:fail", false, FaultKind::Nv, 0, 0, 0},
      {"carrier", false, FaultKind::Carrier, 0, 0, 0},
      {"drop:0x100", false, FaultKind::Drop, 0, 0, 0},
      {"jump", false, FaultKind::Drop, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faultText);
    std::string error;
    const auto fault = ParseFault(c.faultText, &error);
    ASSERT_EQ(fault.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->command, c.command);
    EXPECT_EQ(fault->value, c.value);
    EXPECT_EQ(fault->remaining, c.remaining);
  }
}

TEST(SimDevice, CountedFaultsWearOut) {
  FaultSet faults;
  faults.Add(*ParseFault("drop:diag:0x01:n=2", nullptr));
  faults.Add(*ParseFault("nv:22:fail:once", nullptr));
  EXPECT_FALSE(faults.Take(FaultKind::Drop, Mode::Dload, 0x01));
  EXPECT_FALSE(faults.Take(FaultKind::Drop, Mode::Diag, 0x02));
  EXPECT_TRUE(faults.Take(FaultKind::Drop, Mode::Diag, 0x01));
  EXPECT_TRUE(faults.Take(FaultKind::Drop, Mode::Diag, 0x01));
  EXPECT_FALSE(faults.Take(FaultKind::Drop, Mode::Diag, 0x01));
  EXPECT_EQ(faults.TakeNv(23), std::nullopt);
  EXPECT_EQ(faults.TakeNv(22), NvFault::Fail);
  EXPECT_EQ(faults.TakeNv(22), std::nullopt);
  EXPECT_TRUE(faults.Empty());
}

}  // namespace
}  // namespace k4::sim
