// Streaming frames without a port: the requests as the builder lays them out, the judge
// of single answers, and the scan that splits one read into frames.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/packet.h"
#include "protocol/streaming/stream_commands.h"
#include "protocol/streaming/stream_texts.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"

namespace k4 {
namespace {

using test::Bytes;
using test::DecodeAnswer;
using test::DeviceFrame;
using test::EncodedRequest;
using test::Hex;
using test::ImageHeader40;
using test::ScanReceived;
using test::ToHex;
using test::operator+;

// Least significant byte first, whatever the host's byte order: 0x1000 becomes 00 10 00 00. Each
// cast keeps the low eight bits of the shifted value.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// std::copy does not grow its target, so the payload has to fit in m_streamPayload. The length
// must be set with it, because the builder cannot tell staged bytes from leftovers.
void SetPayload(CPacket& p, const Bytes& payload) {
  std::copy(payload.begin(), payload.end(), p.m_streamPayload.begin());
  p.m_streamPayloadLength = static_cast<uint32_t>(payload.size());
}

// Requests the tool's operations do not cover, and the builder's edges.
TEST(StreamRequest, BuilderLayouts) {
  // These 32 characters travel without a terminating zero. In the expected frame 02 02 03 follows
  // them, then the two CRC bytes 98 DE and the closing flag.
  const std::string hello = "QCOM fast download protocol host";
  struct Case {
    const char* name;
    std::function<void(CPacket&)> fill;
    Bytes frame;
  } cases[] = {
      {"hello", [](CPacket& p) { p.m_req.code = 0x01; },
       Hex("7E 01") + Bytes(hello.begin(), hello.end()) + Hex("02 02 03 98 DE 7E")},
      {"no-op", [](CPacket& p) { p.m_req.code = 0x09; }, Hex("7E 09 11 57 D9 7E")},
      {"reset", [](CPacket& p) { p.m_req.code = 0x0B; }, Hex("7E 0B AB 4E 7E")},
      {"type without payload ignores the payload",
       [](CPacket& p) {
         // The payload is staged on purpose: the frame must still end after the type byte, so the
         // type decides and not m_streamPayloadLength.
         p.m_req.code = 0x1B;
         p.m_req.stream.p[0] = 3;
         SetPayload(p, ImageHeader40());
       },
       DeviceFrame("1B 03")},
      {"unknown type sends the code alone",
       [](CPacket& p) {
         p.m_req.code = 0x1B;
         // For a type the builder does not know, even the type byte stays out of the frame.
         p.m_req.stream.p[0] = 0x30;
         SetPayload(p, ImageHeader40());
       },
       DeviceFrame("1B")},
      {"type 18 carries the payload",
       [](CPacket& p) {
         p.m_req.code = 0x1B;
         // Decimal here, hex in the frame: 18 goes out as 12.
         p.m_req.stream.p[0] = 18;
         SetPayload(p, Hex("AA BB"));
       },
       DeviceFrame("1B 12 AA BB")},
      {"partition table with override",
       [](CPacket& p) {
         p.m_req.code = 0x19;
         // The override becomes the byte after the code, 01 here and 00 without it; the table
         // follows unchanged.
         p.m_bOverride = true;
         SetPayload(p, Hex("01 02 03"));
       },
       DeviceFrame("19 01 01 02 03")},
      {"image size without flag",
       [](CPacket& p) {
         p.m_req.code = 0x1D;
         // The size is stored most significant byte first, unlike the addresses: 00 34 00 00 is
         // 0x00340000, or 3407872. It goes out behind the fixed 00 60 00 00, and the flag is the
         // last byte before the CRC.
         p.m_imageSize = {0x00, 0x34, 0x00, 0x00};
         p.m_imageSizeFlag = 0;
       },
       DeviceFrame("1D 00 60 00 00 00 34 00 00 00")},
      {"write count capped at 1024",
       [](CPacket& p) {
         p.m_req.code = 0x07;
         // Address and count share this array, both little-endian: 0x400, then 0xFFFF. The count
         // itself is not sent; it only sets how many data bytes follow, so 65535 must be cut to
         // the 1024 expected below.
         p.m_req.stream.p = {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
         p.m_req.stream.data.fill(0x11);
       },
       DeviceFrame(Hex("07 00 04 00 00") + Bytes(1024, 0x11))},
  };
  for (const auto& c : cases) {
    // A new packet per case, so that no override, payload or size flag leaks into the next frame.
    CPacket packet;
    packet.m_nMode = ModeStreaming;
    c.fill(packet);
    EXPECT_EQ(ToHex(EncodedRequest(packet)), ToHex(c.frame)) << c.name;
  }
}

TEST(StreamAnswer, CheckedByCode) {
  // The status-dependent 1A and the error 0D are left out of both lists; they have tests of their
  // own below.
  for (uint8_t code : {0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x17, 0x18,
                       0x1C, 0x1E, 0x79}) {
    CPacket packet;
    EXPECT_TRUE(DecodeAnswer(packet, ModeStreaming, DeviceFrame(Bytes{code, 0x00}))) << int{code};
  }
  // Stricter than the scan of a whole read, which lets an unknown code such as 55 pass. Request
  // codes like 07 and 19 are refused as answers too.
  for (uint8_t code : {0x00, 0x01, 0x03, 0x07, 0x09, 0x19, 0x1B, 0x1D, 0x7A, 0xFF}) {
    CPacket packet;
    EXPECT_FALSE(DecodeAnswer(packet, ModeStreaming, DeviceFrame(Bytes{code, 0x00}))) << int{code};
  }
}

// Judging a single answer stores code and body but does not translate the reason. The scan does:
// the same frame there sets "Operation failed".
TEST(StreamAnswer, ErrorAnswerWritesNoText) {
  CPacket packet;
  packet.m_strLastError = "earlier";
  EXPECT_FALSE(DecodeAnswer(packet, ModeStreaming, DeviceFrame("0D 07 00 00 00")));
  EXPECT_EQ(packet.m_strLastError, "earlier");
  EXPECT_EQ(packet.m_rsp.code, 0x0D);
  EXPECT_EQ(ToHex(Bytes(packet.m_rsp.stream.begin(), packet.m_rsp.stream.end())), "07 00 00 00");
}

// Status 01 is a refusal that also asks for the override. The 0D row carries 01 as well, to show
// that the flag depends on the code and not just on that byte.
TEST(StreamAnswer, OverrideSetOnlyByStatusOne) {
  struct Case {
    const char* answer;
    bool accepted;
    bool override;
  } cases[] = {
      {"1A 00", true, false}, {"1A 01", false, true},           {"1A 02", false, false},
      {"02", true, false},    {"0D 01 00 00 00", false, false},
  };
  for (const auto& c : cases) {
    CPacket packet;
    EXPECT_EQ(DecodeAnswer(packet, ModeStreaming, DeviceFrame(c.answer)), c.accepted) << c.answer;
    EXPECT_EQ(packet.m_bOverride, c.override) << c.answer;
  }
  CPacket packet;
  ASSERT_FALSE(DecodeAnswer(packet, ModeStreaming, Hex("7E 1A 01 2F 76 7E")));
  ASSERT_TRUE(packet.m_bOverride);
  packet.Reset();
  // Reset must keep the flag, since the builder reads it when the partition table is sent again
  // with 19 01.
  EXPECT_TRUE(packet.m_bOverride);
  // A later acceptance leaves it for the session to clear.
  EXPECT_TRUE(DecodeAnswer(packet, ModeStreaming, Hex("7E 1A 00 A6 67 7E")));
  EXPECT_TRUE(packet.m_bOverride);
}

TEST(StreamScan, SplitsOneReadIntoFrames) {
  // The address bytes 00 10 02 00 read little-endian give 0x21000; 72 23 is the CRC.
  const Bytes ack = Hex("7E 08 00 10 02 00 72 23 7E");
  // Flags are paired here. In the shared-flag row the middle 7E closes the first frame, so the
  // last one opens a frame with no end and the acknowledgement is lost without an error.
  // ReadStreamFrame, by contrast, accepts a shared flag. The result turns false on a bad CRC or an
  // error answer, not because nothing was found.
  struct Case {
    const char* name;
    Bytes read;
    bool result;
    int acks;
    uint32_t firstAddress;
    const char* text;  // m_strLastError afterwards
  } cases[] = {
      {"one acknowledgement", ack, true, 1, 0x21000, "earlier"},
      {"two answers in one read", Hex("7E 02 6A D3 7E 7E 08 00 10 02 00 72 23 7E"), true, 1,
       0x21000, "earlier"},
      {"shared flag opens a frame that never closes", Hex("7E 02 6A D3 7E 08 00 10 02 00 72 23 7E"),
       true, 0, 0, "earlier"},
      {"missing leading flag", Hex("08 00 10 02 00 72 23 7E"), true, 1, 0x21000, "earlier"},
      {"unclosed frame", Hex("7E 08 00 10 02"), true, 0, 0, "earlier"},
      {"nothing but a flag", Hex("7E"), true, 0, 0, "earlier"},
      {"stuffed address", DeviceFrame("08 7E 7D 00 00"), true, 1, 0x7D7E, "earlier"},
      // Runs of flags are fill, never an empty frame.
      {"flags alone", Hex("7E 7E"), true, 0, 0, "earlier"},
      {"fill before a frame", Hex("7E 7E") + ack, true, 1, 0x21000, "earlier"},
      {"fill between frames", ack + Hex("7E 7E 7E") + DeviceFrame("08 00 20 02 00"), true, 2, 0x21000,
       "earlier"},
      {"bad CRC spoils the read, good acknowledgement kept",
       ack + Hex("7E 08 00 20 02 00 72 23 7E"), false, 1, 0x21000,
       "the Received Data is Wrong with CRC Checksum"},
      {"error answer", DeviceFrame("0D 07 00 00 00"), false, 0, 0, "Operation failed"},
      {"error after an acknowledgement", ack + DeviceFrame("0D 03 00 00 00"), false, 1, 0x21000,
       "Invalid length"},
      {"other codes accepted", DeviceFrame("02") + DeviceFrame("55 01"), true, 0, 0, "earlier"},
  };
  for (const auto& c : cases) {
    CPacket packet;
    // A marker: it must survive each successful scan, so any text written without a failure shows
    // up.
    packet.m_strLastError = "earlier";
    packet.m_ackCount = 9;  // a scan describes its own read only
    EXPECT_EQ(ScanReceived(packet, c.read), c.result) << c.name;
    EXPECT_EQ(packet.m_ackCount, c.acks) << c.name;
    // With no acknowledgement the address list has no meaning, and the 0 in those rows is just
    // filler.
    if (c.acks > 0) {
      EXPECT_EQ(packet.m_ackAddress[0], c.firstAddress) << c.name;
    }
    EXPECT_EQ(packet.m_strLastError, c.text) << c.name;
  }
}

TEST(StreamScan, StatusRecordStored) {
  CPacket packet;
  EXPECT_TRUE(ScanReceived(packet, DeviceFrame("1E 00 05 AB CD")));
  EXPECT_EQ(packet.m_rsp.code, 0x1E);
  // The body is kept without the code and without the CRC, so its size is exactly the four bytes
  // sent.
  EXPECT_EQ(ToHex(Bytes(packet.m_rsp.stream.begin(), packet.m_rsp.stream.end())), "00 05 AB CD");
}

// Codes in the gaps (6, 11), past the end (19) and 0 must fall back to the common text. 0x07000000
// travels as 00 00 00 07 and would pass for 7 if the bytes were read in the wrong order or only
// one were looked at.
TEST(StreamScan, ErrorCodeTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2, "Invalid destination address"},
      {3, "Invalid length"},
      {4, "Unexpected end of packet"},
      {5, "Invalid Command"},
      {7, "Operation failed"},
      {8, "Wrong Flash Intelligent ID"},
      {9, "Bad programming voltage"},
      {10, "Write-verify failed"},
      {12, "Incorrect security code"},
      {13, "Cannot power down phone"},
      {14, "NAND flash programming not supported"},
      {15, "Command out of sequence"},
      {16, "Close did not succeed"},
      {17, "Incompatible feature bits"},
      {18, "Out of space"},
      {6, "Illegal reason"},
      {11, "Illegal reason"},
      {19, "Illegal reason"},
      {0, "Illegal reason"},
      {0x07000000, "Illegal reason"},  // little-endian: not code 7
  };
  for (const auto& c : cases) {
    CPacket packet;
    EXPECT_FALSE(ScanReceived(packet, DeviceFrame(Hex("0D") + Le32(c.code)))) << c.code;
    EXPECT_EQ(packet.m_strLastError, c.text) << c.code;
  }
}

TEST(StreamScan, AtMost64AcknowledgementsStored) {
  Bytes read;
  // One more than the list holds. At about nine bytes a frame the read stays near 585 bytes, so
  // the list is the limit here and not the receive buffer.
  for (uint32_t i = 0; i < 65; ++i) read = read + DeviceFrame(Hex("08") + Le32(0x1000 + i));
  CPacket packet;
  packet.m_req.code = 0x5A;  // the request fields lie right behind the list
  // Too many acknowledgements are no failure: the last address, 0x1040, is dropped and the first
  // 64 stay in order.
  EXPECT_TRUE(ScanReceived(packet, read));
  EXPECT_EQ(packet.m_ackCount, kMaxAcks);
  for (uint32_t i = 0; i < kMaxAcks; ++i) EXPECT_EQ(packet.m_ackAddress[i], 0x1000 + i);
  EXPECT_EQ(packet.m_req.code, 0x5A);
  EXPECT_EQ(packet.m_req.diag.subsystem, 0);
}

TEST(StreamScan, FullBufferWithoutLeadingFlag) {
  // 2,048 bytes that need the flag put in front: the shift uses the spare byte, no more.
  Bytes read(kRxBufferSize - 1, 0x55);
  // The closing flag matters: without it the frame would count as unclosed and the scan would
  // return true.
  read.push_back(0x7E);
  CPacket packet;
  EXPECT_FALSE(ScanReceived(packet, read));  // one long frame with a wrong CRC
  // 2,048 bytes read plus the added flag make 2,049, so the last index in use is kRxBufferSize
  // itself and the buffer needs that one extra byte.
  EXPECT_EQ(packet.m_rxCount, kRxBufferSize + 1);
  EXPECT_EQ(packet.m_rxBuffer[0], 0x7E);
  EXPECT_EQ(packet.m_rxBuffer[kRxBufferSize], 0x7E);
}

}  // namespace
}  // namespace k4
