// Byte-exact vectors of the frame codec: CRC, stuffing, and the decoder's flag rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/crc16.h"
#include "link/link_texts.h"
#include "link/packet.h"
#include "support/pty_peer.h"

namespace k4 {
namespace {

using test::Bytes;
// Takes `a` by value and appends to that copy, so neither operand changes. The decode cases use it
// to put a stray flag in front of a body.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
using test::Hex;
using test::ToHex;

// EncodeFrame works in place: it replaces the request in m_txBuffer with the frame and sets
// m_txLength to the new size. The mode and the request must therefore be set before this call.
Bytes Frame(CPacket& packet) {
  packet.EncodeFrame();
  return Bytes(packet.m_txBuffer.begin(), packet.m_txBuffer.begin() + packet.m_txLength);
}

// Raw mode frames whatever already lies in m_txBuffer, so the bytes and their count are set by
// hand. The copy checks no bounds: the payload must fit the buffer.
Bytes RawFrame(const Bytes& payload) {
  CPacket packet;
  packet.m_nMode = ModeRaw;
  std::copy(payload.begin(), payload.end(), packet.m_txBuffer.begin());
  packet.m_txLength = static_cast<uint32_t>(payload.size());
  return Frame(packet);
}

TEST(Crc16, CheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc16({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0x906E);
  // The two spare bytes are room for the CRC, which AppendCrc16 writes behind the payload, low
  // byte first: 0x9E25 becomes 25 9E.
  uint8_t abc[5] = {0x61, 0x62, 0x63, 0, 0};
  EXPECT_EQ(AppendCrc16(abc, 3), 5U);
  EXPECT_EQ(abc[3], 0x25);
  EXPECT_EQ(abc[4], 0x9E);
  EXPECT_TRUE(Crc16BodyIntact(abc));
  // The CRC bytes stay as they were, so a single changed payload bit must make the check fail.
  abc[1] ^= 0x01;
  EXPECT_FALSE(Crc16BodyIntact(abc));
  EXPECT_EQ(kCrc16Table[1], 0x1189);
  EXPECT_EQ(kCrc16Table[255], 0x0F78);
}

TEST(FrameEncode, Vectors) {
  struct Case {
    const char* payload;
    const char* frame;
  } cases[] = {
      {"06", "06 4E 95 7E"},  // DLOAD no-op body (no leading flag in raw mode)
      {"05 00 50 00 00", "05 00 50 00 00 C0 6A 7E"},  // DLOAD go body
      {"29 02 00", "29 02 00 59 6A 7E"},              // DIAG reset
      {"7E", "7D 5E"},                                // payload flag escaped (prefix checked)
      {"7D", "7D 5D"},
  };
  for (const auto& c : cases) {
    const Bytes frame = RawFrame(Hex(c.payload));
    const Bytes expected = Hex(c.frame);
    // Only the start of the frame is compared, since the 7E and 7D vectors leave out the CRC. This
    // check keeps the range below from running past a frame that is too short.
    ASSERT_GE(frame.size(), expected.size()) << c.payload;
    EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.begin() + static_cast<long>(expected.size()))),
              ToHex(expected))
        << c.payload;
  }
}

TEST(FrameEncode, LeadingFlagFramesComparedWhole) {
  struct Case {
    PacketMode mode;
    uint8_t code;
    uint32_t address;  // DLOAD go only
    std::string frame;
  } cases[] = {
      {ModeDload, 0x06, 0, "7E 06 4E 95 7E"},
      {ModeDload, 0x05, 0x00500000, "7E 05 00 50 00 00 C0 6A 7E"},
      {ModeStreaming, 0x01, 0,
       "7E 01 " + ToHex(Bytes(std::begin("QCOM fast download protocol host"),
                              std::end("QCOM fast download protocol host") - 1)) +
           " 02 02 03 98 DE 7E"},
  };
  for (const Case& c : cases) {
    CPacket packet;
    packet.Reset();
    packet.m_nMode = c.mode;
    packet.m_req.code = c.code;
    packet.m_req.dload.address = c.address;
    EXPECT_EQ(ToHex(Frame(packet)), c.frame) << static_cast<int>(c.code);
  }
  // An escaped payload byte, whole: the CRC and the closing flag follow the escape.
  uint8_t body[3] = {0x7E, 0, 0};
  // The CRC covers the byte before it is escaped: for 0x7E it is 0x6A81, so the whole frame is 7D
  // 5E 81 6A 7E.
  AppendCrc16(body, 1);
  EXPECT_EQ(RawFrame({0x7E}), (Bytes{0x7D, 0x5E, body[1], body[2], 0x7E}));
}

// The mode value 2 travels as two bytes, low byte first (02 00), whereas the address of the DLOAD
// go above travels high byte first.
TEST(FrameEncode, DiagResetHasNoLeadingFlag) {
  CPacket packet;
  packet.PrepareDiag(0x29);
  packet.m_req.diag.itemOrMode = 2;
  EXPECT_EQ(ToHex(Frame(packet)), "29 02 00 59 6A 7E");
}

// For example, payload F1 has the CRC 0x167E, sent as 7E 16, so its frame is F1 7D 5E 16 7E.
TEST(FrameEncode, CrcBytesAreStuffedToo) {
  // Find one-byte payloads whose CRC contains 0x7E or 0x7D and check those bytes travel escaped.
  int found = 0;
  for (int b = 0; b < 256; ++b) {
    uint8_t body[3] = {static_cast<uint8_t>(b), 0, 0};
    AppendCrc16(body, 1);
    // Payloads that are themselves 7E or 7D are skipped too, because the expected frame below
    // starts with the payload byte unescaped.
    if (b == 0x7E || b == 0x7D ||
        (body[1] != 0x7E && body[1] != 0x7D && body[2] != 0x7E && body[2] != 0x7D)) {
      continue;
    }
    ++found;
    Bytes expected = {body[0]};
    for (int i = 1; i < 3; ++i) {
      if (body[i] == 0x7E || body[i] == 0x7D) {
        expected.push_back(0x7D);
        expected.push_back(static_cast<uint8_t>(body[i] ^ 0x20));
      } else {
        expected.push_back(body[i]);
      }
    }
    expected.push_back(0x7E);
    EXPECT_EQ(ToHex(RawFrame({body[0]})), ToHex(expected));
  }
  // Without this the test would pass even if the loop had skipped every byte and compared nothing.
  EXPECT_GT(found, 0);
}

TEST(FrameEncode, WorstCaseStreamWriteFitsTheTransmitBuffer) {
  CPacket packet;
  packet.m_nMode = ModeRaw;
  packet.m_txBuffer.fill(0);
  std::fill_n(packet.m_txBuffer.begin(), 1029, 0x7E);  // a full stream write, all escaped
  packet.m_txLength = 1029;
  const Bytes payload(1029, 0x7E);
  const uint16_t crc = Crc16(payload);
  // Each CRC byte takes one or two places, depending on its value, so the expected length is
  // counted and not fixed: 2058 for the payload, 2 to 4 for the CRC and 1 for the closing flag, at
  // most 2063.
  size_t crcBytes = 0;
  for (uint8_t b : {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}) {
    crcBytes += (b == 0x7E || b == 0x7D) ? 2 : 1;
  }
  EXPECT_EQ(packet.EncodeFrame(), 2 * 1029 + crcBytes + 1);  // no leading flag in raw mode
  EXPECT_LE(packet.m_txLength, kTxBufferSize);
  EXPECT_EQ(packet.m_txBuffer[packet.m_txLength - 1], 0x7E);
}

// Puts `bytes` into the receive buffer as if they had just been read.
bool Decode(CPacket& packet, PacketMode mode, const Bytes& bytes, uint8_t requestCode = 0) {
  // Reset comes first so that the mode, request code and received bytes set after it are what
  // DecodeFrame works on.
  packet.Reset();
  packet.m_nMode = mode;
  packet.m_req.code = requestCode;
  std::copy(bytes.begin(), bytes.end(), packet.m_rxBuffer.begin());
  packet.m_rxCount = static_cast<uint16_t>(bytes.size());
  return packet.DecodeFrame();
}

// Adds the CRC but does no stuffing, so the result is a valid frame body only if neither the
// payload nor its CRC holds 7E or 7D. The old size is kept because the CRC starts there.
Bytes WithCrc(Bytes payload) {
  const size_t n = payload.size();
  payload.resize(n + 2);
  AppendCrc16(payload.data(), n);
  return payload;
}

TEST(FrameDecode, FlagRules) {
  const Bytes body = WithCrc(Hex("01 0A 01 00 00"));  // stuffs to itself: no 7E/7D inside
  auto with = [&](const char* tail, bool flipBit = false, bool dropLast = false) {
    Bytes b = body;
    // The CRC is already in place, so the changed byte no longer matches it.
    if (flipBit) b[3] ^= 0x01;
    if (dropLast) b.pop_back();
    for (uint8_t x : Hex(tail)) b.push_back(x);
    return b;
  };
  struct Case {
    const char* name;
    PacketMode mode;
    Bytes bytes;
    bool ok;
    const char* error;  // expected m_strLastError on failure
  } cases[] = {
      {"intact", ModeDiag, with("7E"), true, ""},
      {"double trailing flag", ModeDiag, with("7E 7E"), true, ""},
      {"missing end flag", ModeDiag, with(""), false, texts::kNoEndFlag},
      {"flipped bit", ModeDiag, with("7E", true), false, texts::kWrongCrc},
      {"leading flag in DIAG mode is data", ModeDiag, Hex("7E") + with("7E"), false,
       texts::kWrongCrc},
      {"single flag, DIAG", ModeDiag, Hex("7E"), false, texts::kWrongCrc},
      {"single flag, DLOAD", ModeDload, Hex("7E"), false, texts::kNoEndFlag},
      {"single flag, streaming", ModeStreaming, Hex("7E"), false, texts::kNoEndFlag},
      {"lone escape at the end", ModeDiag, with("7D", false, true), false, texts::kNoEndFlag},
  };
  for (const auto& c : cases) {
    CPacket packet;
    EXPECT_EQ(Decode(packet, c.mode, c.bytes, 0x01), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(packet.m_strLastError, c.error) << c.name;
    }
  }
}

TEST(FrameDecode, EsnAnswer) {
  CPacket packet;
  Bytes frame = WithCrc(Hex("01 0A 01 00 00"));
  frame.push_back(0x7E);
  ASSERT_TRUE(Decode(packet, ModeDiag, frame, 0x01));
  // The four bytes after the code are read low byte first: 0A 01 00 00 is 0x10A, or 266. The body
  // length of 7 counts the five payload bytes and the CRC, not the closing flag.
  EXPECT_EQ(packet.m_rsp.esn, 266U);
  EXPECT_EQ(packet.m_rxBodyLength, 7U);
}

TEST(FrameDecode, LeadingFlagOptionalInDloadMode) {
  for (const char* bytes : {"02 6A D3 7E", "7E 02 6A D3 7E"}) {
    CPacket packet;
    Decode(packet, ModeDload, Hex(bytes));
    // The code and two CRC bytes make three; a leading flag is not counted, and the code is found
    // in the same place with or without it.
    EXPECT_EQ(packet.m_rxBodyLength, 3U) << bytes;
    EXPECT_EQ(packet.m_rsp.code, 0x02) << bytes;
  }
}

TEST(FrameDecode, FullBufferWithoutLeadingFlagStaysInBounds) {
  // 2,048 bytes without a leading flag are shifted up by one; the buffer has the room.
  CPacket packet;
  Bytes bytes(kRxBufferSize, 0x11);
  // With a closing flag in the last place the decoder finds an end, so the failure expected is the
  // CRC and not a missing flag.
  bytes.back() = 0x7E;
  EXPECT_FALSE(Decode(packet, ModeStreaming, bytes));
  EXPECT_EQ(packet.m_rxRawLength, kRxBufferSize);
  EXPECT_EQ(packet.m_strLastError, texts::kWrongCrc);
}

}  // namespace
}  // namespace k4
