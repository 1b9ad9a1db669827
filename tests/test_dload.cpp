// DLOAD requests and answers: byte-exact frames, the answer decoder with its reason texts
// and parameter record, and the operations' tries and sentences against a scripted
// loader on a real pty.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "link/packet.h"
#include "protocol/dload/dload_commands.h"
#include "protocol/dload/dload_texts.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"

namespace k4 {
namespace {

using test::Answer;
using test::Bytes;
using test::DecodeAnswer;
using test::DeviceFrame;
using test::Hex;
using test::ScriptedDevice;
using test::ToHex;
using test::operator+;

// Upper limit for the peer to see a request. It is spent in full only when the frame never
// arrives, so it can be generous.
constexpr int kWaitMs = 5000;

// 1017 data bytes that need no stuffing, so the frame shows the payload as it is.
Bytes BlockData() {
  // As many bytes as the largest block a single write may carry: 1017, or 03 F9 in the request's
  // length field.
  Bytes data(kDloadMaxBlock);
  // The remainder stays within 00 to 7C, so neither 7D nor 7E, the bytes that framing escapes,
  // ever occurs: index 124 gives 7C and index 125 starts again at 00.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 0x7D);
  return data;
}

// A NAK is code 03 followed by a two-byte reason. 1 to 12 have a text; 0, 13 and 0x0700 lie
// outside the table, and for them the decoder still reports the number but leaves the text empty.
TEST(DloadDecoder, NakReasonsMostSignificantByteFirst) {
  struct Case {
    const char* payload;
    uint16_t reason;
    const char* text;
  } cases[] = {
      {"03 00 01", 1, "invalid frame check sequence"},
      {"03 00 02", 2, "destination address is invalid"},
      {"03 00 03", 3, "operation length is invalid"},
      {"03 00 04", 4, "packet was too short for this cmd"},
      {"03 00 05", 5, "packet was too long for phone's buffer"},
      {"03 00 06", 6, "packet command code was unknown"},
      {"03 00 07", 7, "operation did not succeed"},
      {"03 00 08", 8, "intelligent ID code was wrong"},
      {"03 00 09", 9, "programming voltage out of spec"},
      {"03 00 0A", 10, "readback verify did not match"},
      {"03 00 0B", 11, "not permitted without unlock"},
      {"03 00 0C", 12, "invalid security code"},
      {"03 00 00", 0, ""},
      {"03 00 0D", 13, ""},
      {"03 07 00", 0x0700, ""},  // byte order: this is not reason 7
  };
  for (const auto& c : cases) {
    CPacket packet;
    // Seeded so that the rows with an empty text prove that the decoder overwrites an old reason
    // instead of leaving it in place.
    packet.m_strLastError = "earlier";
    EXPECT_FALSE(DecodeAnswer(packet, ModeDload, DeviceFrame(c.payload))) << c.payload;
    EXPECT_EQ(packet.m_rsp.nakReason, c.reason) << c.payload;
    EXPECT_EQ(packet.m_strLastError, c.text) << c.payload;
  }
}

TEST(DloadDecoder, OtherAnswersAreAccepted) {
  // Only 03 is a refusal to the decoder; whether another code suits the request is left to the
  // operation. 7E is also the frame delimiter, so that row passes only if the byte is escaped and
  // restored.
  for (const char* payload : {"02", "04", "0F 01 02", "7E"}) {
    CPacket packet;
    EXPECT_TRUE(DecodeAnswer(packet, ModeDload, DeviceFrame(payload))) << payload;
    EXPECT_EQ(packet.m_rsp.code, Hex(payload)[0]);
  }
}

TEST(DloadDecoder, FlashInfoRecord) {
  // Size codes 1 to 6 give a flash size, and 2 and 3 give the same one; 0, 7 and 9 are kept as 0
  // with size 0. Device indexes up to 34 are kept, while 35 and 200 become 0. The two are judged
  // separately: code 9 with index 5 keeps the 5.
  struct Case {
    uint8_t sizeCode;
    uint8_t deviceIndex;
    uint8_t sizeCodeKept;
    uint8_t deviceIndexKept;
    uint32_t flashSize;
  } cases[] = {
      {3, 5, 3, 5, 0x100000},   {9, 5, 0, 5, 0},         {1, 0, 1, 0, 0x80000},
      {2, 34, 2, 34, 0x100000}, {4, 35, 4, 0, 0x200000}, {5, 200, 5, 0, 0x400000},
      {6, 1, 6, 1, 0x800000},   {7, 1, 0, 1, 0},         {0, 1, 0, 1, 0},
  };
  for (const auto& c : cases) {
    // 08, params 1 and 2, param 3 as 11 22 33 44, param 4, size code, device index.
    const Bytes answer = Hex("08 A1 A2 11 22 33 44 A4") + Bytes{c.sizeCode, c.deviceIndex};
    CPacket packet;
    // Stops the test on a refusal, since the checks below would then read a record that was not
    // filled from this answer.
    ASSERT_TRUE(DecodeAnswer(packet, ModeDload, DeviceFrame(answer)));
    const FlashInfo& info = packet.m_rsp.flashInfo;
    // The cast makes the code print as a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "size code " << int{c.sizeCode});
    EXPECT_EQ(info.code, 0x08);
    EXPECT_EQ(info.param1, 0xA1);
    EXPECT_EQ(info.param2, 0xA2);
    EXPECT_EQ(info.param3, 0x44332211U);  // the one little-endian value on this wire
    EXPECT_EQ(info.param4, 0xA4);
    // The raw code survives here even when sizeCode is reset: an answer with 9 leaves 9 in this
    // field and 0 in the other.
    EXPECT_EQ(info.sizeCodeReceived, c.sizeCode);
    EXPECT_EQ(info.flashSize, c.flashSize);
    EXPECT_EQ(info.sizeCode, c.sizeCodeKept);
    EXPECT_EQ(info.deviceIndex, c.deviceIndexKept);
    EXPECT_STREQ(info.makerName.data(), "Unknown");
    EXPECT_STREQ(info.deviceName.data(), "Unknown");
  }
}

// Each operation's request as it goes out, and its result on an acknowledgement.
TEST(DloadOperations, RequestsGoOutByteExact) {
  // Declared before the table because the write lambdas capture it by reference and run later, in
  // the loop.
  const Bytes data = BlockData();
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    // The no-op and go frames are spelled out with their check bytes, so they do not depend on the
    // DeviceFrame helper. A write is 0F, a four-byte address and a two-byte length, both high byte
    // first, then the data: 466 goes out as 01 D2, and only the first 466 of the 1017 bytes
    // follow.
    Bytes request;
  } cases[] = {
      {"no-op", [](CPacket& p) { return p.DloadNop(); }, Hex("7E 06 4E 95 7E")},
      {"go", [](CPacket& p) { return p.DloadGo(); }, Hex("7E 05 00 50 00 00 C0 6A 7E")},
      {"reset", [](CPacket& p) { return p.DloadReset(); }, DeviceFrame("0A")},
      {"parameters",
       [](CPacket& p) {
         FlashInfo info;
         return p.DloadGetFlashInfo(info);
       },
       DeviceFrame("07")},
      {"write block",
       [&](CPacket& p) { return p.DloadWrite32(data, dload::kProgrammerAddress, 1017); },
       DeviceFrame(Hex("0F 00 50 00 00 03 F9") + data)},
      {"short write block", [&](CPacket& p) { return p.DloadWrite32(data, 0x005007F2, 466); },
       DeviceFrame(Hex("0F 00 50 07 F2 01 D2") + Bytes(data.begin(), data.begin() + 466))},
  };
  for (const auto& c : cases) {
    ScriptedDevice loader;
    // A bare acknowledgement, code 02 and its check sequence. It counts as success for each
    // operation here, the parameters request included.
    loader.AnswerAll(Hex("7E 02 6A D3 7E"));
    EXPECT_TRUE(c.run(loader.packet)) << c.name << ": " << loader.packet.m_strLastError;
    const auto requests = loader.peer.Requests();
    // Must hold before requests[0] is read; it also shows that an acknowledged request is not
    // repeated.
    ASSERT_EQ(requests.size(), 1U) << c.name;
    EXPECT_EQ(ToHex(requests[0]), ToHex(c.request)) << c.name;
  }
}

// Refusals: tries used, frames identical on every try, and the wrapped sentence.
TEST(DloadOperations, FailuresAreRetriedAndWrapped) {
  const Bytes data = BlockData();
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    const char* answer;  // payload of the loader's answer
    // Block writes and reset are tried three times, go and no-op once.
    size_t sends;
    // The operation's own sentence, then ", Since ", then the last error. NAK 13 has no text, so
    // the reset sentence ends right after "Since ".
    const char* text;
  } cases[] = {
      {"write block NAK 7",
       [&](CPacket& p) { return p.DloadWrite32(data, dload::kProgrammerAddress, 1017); },
       "03 00 07", 3, "Write a Block of Data to Memory Failed, Since operation did not succeed"},
      {"reset NAK outside the table", [](CPacket& p) { return p.DloadReset(); }, "03 00 0D", 3,
       "Cannot Reset the Phone, Since "},
      {"go NAK", [](CPacket& p) { return p.DloadGo(); }, "03 00 02", 1,
       "Cannot begin execution at an address, Since destination address is invalid"},
      {"no-op NAK", [](CPacket& p) { return p.DloadNop(); }, "03 00 06", 1,
       "Cannot Do No Operation, Since packet command code was unknown"},
      // Accepted by the decoder, refused by the no-op itself: the earlier text is wrapped.
      {"no-op other code", [](CPacket& p) { return p.DloadNop(); }, "08 00", 1,
       "Cannot Do No Operation, Since earlier reason"},
  };
  for (const auto& c : cases) {
    ScriptedDevice loader;
    loader.AnswerAll(DeviceFrame(c.answer));
    // A decoded NAK replaces this text; only the last row, where the decoder accepts the answer,
    // still finds it to wrap.
    loader.packet.m_strLastError = "earlier reason";
    EXPECT_FALSE(c.run(loader.packet)) << c.name;
    EXPECT_EQ(loader.packet.m_strLastError, c.text) << c.name;
    const auto requests = loader.peer.Requests();
    ASSERT_EQ(requests.size(), c.sends) << c.name;
    for (const Bytes& r : requests) EXPECT_EQ(ToHex(r), ToHex(requests[0])) << c.name;
  }
}

TEST(DloadOperations, NakIsResentWhileTriesRemain) {
  // The handler holds its own reference, so the counter lives as long as the handler does, and it
  // is atomic in case requests are served on another thread.
  auto answered = std::make_shared<std::atomic<int>>(0);
  ScriptedDevice loader;
  loader.peer.Serve([answered](const Bytes&) -> std::optional<Answer> {
    // The increment comes first: request 1 sees 1 and gets the NAK, and each later one is
    // acknowledged.
    return ++*answered == 1 ? DeviceFrame("03 00 07") : DeviceFrame("02");
  });
  const Bytes data = BlockData();
  EXPECT_TRUE(loader.packet.DloadWrite32(data, 0x005003F9, 1017));
  // One refusal and one resend; the acknowledgement ends the tries, so the third is not used.
  EXPECT_EQ(loader.peer.Requests().size(), 2U);
}

TEST(DloadOperations, FlashInfoHandedBackAndZeroOnFailure) {
  ScriptedDevice loader;
  // Size code 03 and device index 09 are the last two bytes; 03 stands for the 0x100000 checked
  // below.
  loader.AnswerAll(DeviceFrame("08 01 02 03 04 05 06 07 03 09"));
  FlashInfo info;
  ASSERT_TRUE(loader.packet.DloadGetFlashInfo(info));
  EXPECT_EQ(info.code, 0x08);
  EXPECT_EQ(info.flashSize, 0x100000U);
  EXPECT_EQ(info.deviceIndex, 9);

  // The same info object is passed again on purpose, still holding the first answer, so the zeros
  // below must come from the failing call.
  loader.AnswerAll(DeviceFrame("03 00 0C"));
  EXPECT_FALSE(loader.packet.DloadGetFlashInfo(info));
  EXPECT_EQ(loader.packet.m_strLastError,
            "Cannot Get flash Information, Since invalid security code");
  // All zero: the failure leaves nothing of the earlier answer behind.
  EXPECT_EQ(info.code, 0);
  // The OR is zero only if each of the fields is zero.
  EXPECT_EQ(info.param1 | info.param2 | info.param4, 0);
  EXPECT_EQ(info.param3, 0U);
  EXPECT_EQ(info.sizeCodeReceived | info.sizeCode | info.deviceIndex, 0);
  EXPECT_EQ(info.flashSize, 0U);
  // Empty after a failure, unlike the "Unknown" that a decoded answer puts there.
  EXPECT_EQ(info.makerName[0], '\0');
  EXPECT_EQ(info.deviceName[0], '\0');
}

TEST(DloadOperations, SilentLoader) {
  // The no-op has to run out its wait for an answer here, so time is scaled down to keep the test
  // short.
  clock::ScopedTimeScale fast(0.01);
  ScriptedDevice loader;
  EXPECT_FALSE(loader.packet.DloadNop());
  EXPECT_EQ(loader.packet.m_strLastError,
            "Cannot Do No Operation, Since Port Cannot Receive Desired Data from the Phone");
  // With no answer to show that the peer has read the request, the frame may arrive after the call
  // has returned, hence a wait instead of a direct look at Requests().
  EXPECT_TRUE(loader.peer.WaitForRequests(1, kWaitMs));
}

TEST(DloadOperations, OversizedBlockIsRefusedUnsent) {
  ScriptedDevice loader;
  // The loader would acknowledge anything sent, so a false result has to come from the check made
  // before sending.
  loader.AnswerAll(DeviceFrame("02"));
  const Bytes data(kDloadMaxBlock + 1, 0x11);
  EXPECT_FALSE(loader.packet.DloadWrite32(data, dload::kProgrammerAddress, 1018));
  EXPECT_EQ(loader.packet.m_strLastError,
            "Write a Block of Data to Memory Failed, Since the block of 1018 bytes is longer "
            "than 1017 bytes");
  // The length may not exceed the data handed over either: 11 bytes asked of a 10-byte span are
  // refused, though 11 is far below the block limit.
  EXPECT_FALSE(loader.packet.DloadWrite32(std::span(data).first(10), 0, 11));
  EXPECT_TRUE(loader.peer.Requests().empty());
}

}  // namespace
}  // namespace k4
