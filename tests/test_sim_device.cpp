// The simulated tablet's own decoding and answer building, in process (no pty): the
// version-strings layouts read back by the tool's decoder, the raw-transfer
// checksums, requests cut into odd pieces, the fault syntax, and the NV items that
// writing cefs.mbn replaces.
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
      {"nv:550:inactive:write:keep:once", true, FaultKind::Nv, kAnyCommand, 0, 1},
      {"nv:22:corrupt:write", false, FaultKind::Nv, 0, 0, 0},
      {"invalidesn:once", true, FaultKind::InvalidEsn, kAnyCommand, 0, 1},
      {"invalidesn:dload", false, FaultKind::InvalidEsn, 0, 0, 0},
      {"noserial:dload", true, FaultKind::NoSerial, kAnyCommand, 0, -1},
      {"renumber:port=120", true, FaultKind::Renumber, kAnyCommand, 120, -1},
      {"hold:diag:0x27:at=250", true, FaultKind::Hold, 0x27, 0, 1},
      {"hold:block:system.img", true, FaultKind::Hold, kRawBlock, 0, 1},
      {"hold:0x27:system.img", false, FaultKind::Hold, 0, 0, 0},
      {"hold:at=0", false, FaultKind::Hold, 0, 0, 0},
      {"drop:at=2", false, FaultKind::Drop, 0, 0, 0},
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

// A hold stops before the at-th matching request: that request and everything after it
// wait, unanswered, until the release answers them in order.
TEST(SimDevice, AHeldTabletAnswersNothingUntilReleased) {
  Rig rig(VersionLayout::Long291, Mode::Dload);
  rig.faults.Add(*ParseFault("hold:dload:0x06:at=2", nullptr));
  const Bytes nop = test::Hex("7E 06 4E 95 7E");
  const std::string ack = "7E 02 6A D3 7E";
  Bytes two = nop;
  two.insert(two.end(), nop.begin(), nop.end());
  EXPECT_EQ(ToHex(rig.Feed(two)), ack);
  EXPECT_TRUE(rig.device.Holding());
  EXPECT_EQ(ToHex(rig.Feed(nop)), "");
  Outcome out;
  rig.device.Release(2000, out);
  EXPECT_FALSE(rig.device.Holding());
  Bytes answers;
  for (const Reply& r : out.replies) answers.insert(answers.end(), r.bytes.begin(), r.bytes.end());
  EXPECT_EQ(ToHex(answers), ack + " " + ack);
  EXPECT_EQ(ToHex(rig.Feed(nop)), ack) << "a hold happens once";
  EXPECT_TRUE(rig.faults.Empty());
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
  EXPECT_EQ(faults.TakeNv(23, false), std::nullopt);
  const auto taken = faults.TakeNv(22, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->nv, NvFault::Fail);
  EXPECT_EQ(faults.TakeNv(22, true), std::nullopt);
  EXPECT_TRUE(faults.Empty());
}

// Writing cefs.mbn (open multi-image type 9) wipes the read-write items of the backup
// list, item 550 too; the read-only and not-active ones, 453 and the other images' opens
// leave them alone, and so does a tablet told to keep its NV items.
TEST(SimDevice, WritingCefsReplacesTheNvItems) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "replaced");
    Rig rig(VersionLayout::Long291, Mode::Streaming);
    rig.state.SetFlashKeepsNv(keep);
    const auto before = rig.state.FindNv(22)->data;
    EXPECT_EQ(ToHex(rig.Feed(Framed({0x17, 0x00}, true))), ToHex(Framed({0x18}, true)));
    EXPECT_EQ(ToHex(rig.Feed(Framed({0x1B, 0x03}, true))), ToHex(Framed({0x1C, 0x00}, true)));
    EXPECT_EQ(rig.state.FindNv(22)->flag, NvFlag::ReadWrite) << "qcsbl.mbn keeps them";
    EXPECT_EQ(ToHex(rig.Feed(Framed({0x1B, 0x09}, true))), ToHex(Framed({0x1C, 0x00}, true)));
    const struct {
      uint16_t item;
      NvFlag after;
    } cases[] = {
        {22, NvFlag::Wiped},       {88, NvFlag::Wiped},        {550, NvFlag::Wiped},
        {4994, NvFlag::Wiped},     {453, NvFlag::ReadWrite},   {571, NvFlag::ReadOnly},
        {1323, NvFlag::ReadOnly},  {2521, NvFlag::Inactive},   {4990, NvFlag::Inactive},
    };
    for (const auto& c : cases) {
      const NvItem* nv = rig.state.FindNv(c.item);
      ASSERT_NE(nv, nullptr) << c.item;
      EXPECT_EQ(nv->flag, keep && c.after == NvFlag::Wiped ? NvFlag::ReadWrite : c.after) << c.item;
    }
    EXPECT_EQ(rig.state.FindNv(22)->data, keep ? before : decltype(before){});
  }
}

// A wiped item reads as not active until a write brings it back; item 550 takes one
// write while wiped and keeps it; armed NV faults come before the wipe.
TEST(SimDevice, WipedNvItemsReadNotActiveUntilWritten) {
  using Data = std::array<uint8_t, kNvItemSize>;
  Rig rig;
  auto nv = [&rig](uint8_t code, uint16_t item, const Data& data) {
    Bytes request = {code, static_cast<uint8_t>(item), static_cast<uint8_t>(item >> 8)};
    request.insert(request.end(), data.begin(), data.end());
    request.insert(request.end(), {0, 0});
    CPacket packet;
    packet.m_req.code = code;
    packet.m_req.diag.itemOrMode = item;
    EXPECT_TRUE(test::DecodeAnswer(packet, ModeDiag, rig.Feed(Framed(request)))) << packet.m_strLastError;
    return std::make_pair(packet.m_rsp.nvStatus, Data(packet.m_rsp.nvData));
  };
  constexpr uint8_t R = 0x26;
  constexpr uint8_t W = 0x27;
  const Data zero{};
  Data mark{};
  mark.fill(0x5A);
  const Data label = EncodeImei(rig.state.identity().imei);
  const Data other = EncodeImei("490154203237518");
  const Data readOnlyData = rig.state.FindNv(571)->data;
  ASSERT_TRUE(rig.state.ReplaceNvByFlash());
  rig.Feed(Framed({0x41, '2', '7', '1', '8', '2', '8'}));  // the SPC unlocks writes
  const struct {
    uint8_t code;
    uint16_t item;
    Data sent;
    const char* fault;  // armed just before, once
    uint16_t status;
    Data answered;
  } steps[] = {
      {R, 22, zero, nullptr, 5, zero},          {W, 22, mark, nullptr, 0, mark},
      {R, 22, zero, nullptr, 0, mark},          {R, 88, zero, nullptr, 5, zero},
      {R, 571, zero, nullptr, 0, readOnlyData}, {W, 571, mark, nullptr, 7, mark},
      {W, 2521, mark, nullptr, 5, mark},        {R, 550, zero, nullptr, 5, zero},
      {W, 550, other, nullptr, 0, other},       {R, 550, zero, nullptr, 0, other},
      {W, 550, label, nullptr, 7, label},       {W, 23, mark, "nv:23:fail:once", 4, mark},
      {W, 90, mark, "nv:90:readonly:once", 7, mark}, {R, 90, zero, nullptr, 5, zero},
      {W, 131, mark, "nv:131:inactive:once", 5, mark}, {W, 131, mark, nullptr, 0, mark},
      // Faults of writes only: a read passes by, the next write is refused, kept or not.
      {R, 131, zero, "nv:131:readonly:write:once", 0, mark}, {W, 131, other, nullptr, 7, other},
      {R, 131, zero, nullptr, 0, mark},         {W, 131, other, "nv:131:inactive:keep:once", 5, other},
      {R, 131, zero, nullptr, 0, other},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.code == R ? "read " : "write ") + std::to_string(s.item));
    if (s.fault != nullptr) rig.faults.Add(*ParseFault(s.fault, nullptr));
    const auto [status, data] = nv(s.code, s.item, s.sent);
    EXPECT_EQ(status, s.status);
    EXPECT_EQ(data, s.answered);
  }
  EXPECT_EQ(rig.state.identity().imei, "356938035643809") << "the label stays";
  // Flashed again, then given the label's IMEI back: item 550 reads the label again.
  ASSERT_TRUE(rig.state.ReplaceNvByFlash());
  EXPECT_EQ(nv(R, 550, zero).first, 5);
  EXPECT_EQ(nv(W, 550, label).first, 0);
  EXPECT_EQ(rig.state.FindNv(550)->flag, NvFlag::ReadWrite);
  EXPECT_EQ(nv(R, 550, zero), std::make_pair(uint16_t{0}, label));
}

}  // namespace
}  // namespace k4::sim
