// The streaming operations against a scripted flash programmer on a real pty: the
// requests they send, their transfers, retries and sentences, and the frame-by-frame
// reader that the image writer polls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "link/packet.h"
#include "protocol/streaming/stream_commands.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"

namespace k4 {
namespace {

using test::Answer;
using test::Bytes;
using test::DeviceFrame;
using test::Hex;
using test::ImageHeader40;
using test::ScriptedDevice;
using test::ToHex;
using test::operator+;

constexpr int kWaitMs = 5000;
const Bytes kAck21000 = Hex("7E 08 00 10 02 00 72 23 7E");

Bytes PartitionTable() {
  Bytes table(464);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7);
  return table;
}

TEST(StreamOperations, RequestsGoOutByteExact) {
  const Bytes header = ImageHeader40();
  const Bytes table = PartitionTable();
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    Bytes request;
    Bytes answer;
  } cases[] = {
      {"security mode", [](CPacket& p) { return p.EnterSecurityMode(); }, Hex("7E 17 01 57 C6 7E"),
       DeviceFrame("18")},
      {"close", [](CPacket& p) { return p.ClosePacket(); }, Hex("7E 15 54 B7 7E"),
       DeviceFrame("16")},
      {"stream write", [](CPacket& p) { return p.StreamWrite(0x400, Hex("AA")); },
       Hex("7E 07 00 04 00 00 AA E2 93 7E"), DeviceFrame("08 01 04 00 00")},
      // Worst-case stuffing: every data byte is a flag.
      {"stream write of 1024 flags",
       [](CPacket& p) { return p.StreamWrite(0x1000, Bytes(1024, 0x7E)); },
       DeviceFrame(Hex("07 00 10 00 00") + Bytes(1024, 0x7E)), DeviceFrame("08 00 14 00 00")},
      {"open type 2", [](CPacket& p) { return p.OpenMultiImage(2, {}); }, Hex("7E 1B 02 6C 5D 7E"),
       DeviceFrame("1C")},
      {"open type 9", [](CPacket& p) { return p.OpenMultiImage(9, {}); }, Hex("7E 1B 09 BF E3 7E"),
       DeviceFrame("1C")},
      {"open type 5 with header", [&](CPacket& p) { return p.OpenMultiImage(5, header); },
       DeviceFrame(Hex("1B 05") + header), DeviceFrame("1C")},
      {"partition table", [&](CPacket& p) { return p.SendPartitionTable(table); },
       DeviceFrame(Hex("19 00") + table), Hex("7E 1A 00 A6 67 7E")},
  };
  for (const auto& c : cases) {
    ScriptedDevice programmer;
    programmer.AnswerAll(c.answer);
    EXPECT_TRUE(c.run(programmer.packet)) << c.name << ": " << programmer.packet.m_strLastError;
    const auto requests = programmer.peer.Requests();
    ASSERT_EQ(requests.size(), 1U) << c.name;
    EXPECT_EQ(ToHex(requests[0]), ToHex(c.request)) << c.name;
  }
}

TEST(StreamOperations, ImageSizeIsOnlyWritten) {
  ScriptedDevice programmer;
  programmer.AnswerAll(std::nullopt);
  programmer.packet.m_imageSizeFlag = 2;
  EXPECT_TRUE(programmer.packet.SendImageSize(3407872));
  ASSERT_TRUE(programmer.peer.WaitForRequests(1, kWaitMs));
  EXPECT_EQ(ToHex(programmer.peer.Requests()[0]), "7E 1D 00 60 00 00 00 34 00 00 01 2E B8 7E");
  EXPECT_EQ(
      ToHex(Bytes(programmer.packet.m_imageSize.begin(), programmer.packet.m_imageSize.end())),
      "00 34 00 00");
}

TEST(StreamOperations, SuccessLeavesTheTimeText) {
  ScriptedDevice programmer;
  // The security mode's own answer, with an acknowledgement in the same read.
  programmer.AnswerAll(DeviceFrame("18") + kAck21000);
  ASSERT_TRUE(programmer.packet.EnterSecurityMode());
  // "time is N(ms)"; std::regex trips GCC 12's uninitialised-use warning under ASan.
  const std::string& text = programmer.packet.m_strLastError;
  const std::string digits = text.size() > 12 ? text.substr(8, text.size() - 12) : "";
  EXPECT_TRUE(text.starts_with("time is ") && text.ends_with("(ms)") && !digits.empty() &&
              digits.find_first_not_of("0123456789") == std::string::npos)
      << text;
  EXPECT_EQ(programmer.packet.m_ackCount, 1);
  EXPECT_EQ(programmer.packet.m_ackAddress[0], 0x21000U);
}

TEST(StreamOperations, StreamWriteFiveAttemptsWithPauses) {
  clock::ScopedTimeScale scale(0.01);
  // When each attempt reached the programmer, noted on the peer's thread.
  struct Arrivals {
    std::mutex mutex;
    std::vector<uint64_t> ticks;
  };
  auto arrivals = std::make_shared<Arrivals>();
  ScriptedDevice programmer;
  programmer.peer.Serve([arrivals](const Bytes&) -> std::optional<Answer> {
    std::lock_guard lock(arrivals->mutex);
    arrivals->ticks.push_back(clock::TickMs());
    return Hex("7E 0D 07 00 00 00 22 E4 7E");
  });
  EXPECT_FALSE(programmer.packet.StreamWrite(0x400, Hex("AA")));
  const uint64_t returned = clock::TickMs();
  EXPECT_EQ(programmer.packet.m_strLastError,
            "Write a Block of Data to Memory Failed, Since Operation failed");
  const auto requests = programmer.peer.Requests();
  ASSERT_EQ(requests.size(), 5U);
  for (const Bytes& r : requests) EXPECT_EQ(ToHex(r), "7E 07 00 04 00 00 AA E2 93 7E");
  // A pause follows every failed attempt, the fifth included.
  std::lock_guard lock(arrivals->mutex);
  ASSERT_EQ(arrivals->ticks.size(), 5U);
  arrivals->ticks.push_back(returned);
  for (size_t i = 1; i < arrivals->ticks.size(); ++i) {
    EXPECT_GE(arrivals->ticks[i] - arrivals->ticks[i - 1], clock::Scaled(1000)) << i;
  }
}

TEST(StreamOperations, StreamWriteRecoversOnALaterAttempt) {
  clock::ScopedTimeScale scale(0.01);
  auto answered = std::make_shared<std::atomic<int>>(0);
  ScriptedDevice programmer;
  programmer.peer.Serve([answered](const Bytes&) -> std::optional<Answer> {
    return ++*answered < 3 ? DeviceFrame("0D 0A 00 00 00") : DeviceFrame("08 01 04 00 00");
  });
  EXPECT_TRUE(programmer.packet.StreamWrite(0x400, Hex("AA")));
  EXPECT_EQ(programmer.peer.Requests().size(), 3U);
}

TEST(StreamOperations, PartitionOverrideSequence) {
  const Bytes table = PartitionTable();
  const Bytes plain = DeviceFrame(Hex("19 00") + table);
  const Bytes forced = DeviceFrame(Hex("19 01") + table);
  ScriptedDevice programmer;
  programmer.peer.Serve([forced](const Bytes& request) -> std::optional<Answer> {
    return request == forced ? Hex("7E 1A 00 A6 67 7E") : Hex("7E 1A 01 2F 76 7E");
  });
  programmer.packet.m_bOverride = false;
  EXPECT_TRUE(programmer.packet.SendPartitionTable(table));
  EXPECT_TRUE(programmer.packet.m_bOverride);
  const auto requests = programmer.peer.Requests();
  ASSERT_EQ(requests.size(), 4U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ToHex(requests[i]), ToHex(plain)) << i;
  EXPECT_EQ(ToHex(requests[3]), ToHex(forced));
}

TEST(StreamOperations, FailuresTriesAndSentences) {
  clock::ScopedTimeScale scale(0.01);
  const Bytes table = PartitionTable();
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    std::optional<Bytes> answer;
    bool result;
    size_t sends;
    const char* text;
  } cases[] = {
      {"security, silent", [](CPacket& p) { return p.EnterSecurityMode(); }, std::nullopt, false, 1,
       "Cannot go into security, Since Port Cannot Receive Desired Data from the Phone"},
      {"security, error answer", [](CPacket& p) { return p.EnterSecurityMode(); },
       DeviceFrame("0D 0C 00 00 00"), false, 1,
       "Cannot go into security, Since Incorrect security code"},
      {"close, silent", [](CPacket& p) { return p.ClosePacket(); }, std::nullopt, false, 1,
       "Port Cannot Receive Desired Data from the Phone"},
      {"close, bad CRC", [](CPacket& p) { return p.ClosePacket(); }, Hex("7E 16 00 00 7E"), false,
       1, "the Received Data is Wrong with CRC Checksum"},
      // Through CPacket::Exchange too an error answer fails the try with its text.
      {"open, error answer", [](CPacket& p) { return p.OpenMultiImage(2, {}); },
       DeviceFrame("0D 07 00 00 00"), false, 3, "Cannot open multi-image, Since Operation failed"},
      {"open, silent", [](CPacket& p) { return p.OpenMultiImage(9, {}); }, std::nullopt, false, 3,
       "Cannot open multi-image, Since Port Cannot Receive Desired Data from the Phone"},
      // A partition table never answered counts as sent, after three tries of 20 s.
      {"partition, silent", [&](CPacket& p) { return p.SendPartitionTable(table); }, std::nullopt,
       true, 3, "Port Cannot Receive Desired Data from the Phone"},
      // Refused without an override request: counts as sent too.
      {"partition, error answer", [&](CPacket& p) { return p.SendPartitionTable(table); },
       DeviceFrame("0D 07 00 00 00"), true, 3, "Operation failed"},
      {"partition, override asked for and still refused",
       [&](CPacket& p) { return p.SendPartitionTable(table); }, Hex("7E 1A 01 2F 76 7E"), false, 6,
       "Cannot download partition, Since earlier"},
  };
  for (const auto& c : cases) {
    ScriptedDevice programmer;
    programmer.AnswerAll(c.answer);
    programmer.packet.m_strLastError = "earlier";
    EXPECT_EQ(c.run(programmer.packet), c.result) << c.name;
    EXPECT_EQ(programmer.packet.m_strLastError, c.text) << c.name;
    EXPECT_TRUE(programmer.peer.WaitForRequests(c.sends, kWaitMs)) << c.name;
    EXPECT_EQ(programmer.peer.Requests().size(), c.sends) << c.name;
  }
}

TEST(StreamOperations, OversizedDataIsRefusedUnsent) {
  ScriptedDevice programmer;
  programmer.AnswerAll(DeviceFrame("1C"));
  const Bytes big(kStreamPayloadSize + 1, 0x11);
  EXPECT_FALSE(programmer.packet.StreamWrite(0, big));
  EXPECT_EQ(programmer.packet.m_strLastError,
            "Write a Block of Data to Memory Failed, Since the data of 1025 bytes is larger "
            "than 1024 bytes");
  EXPECT_FALSE(programmer.packet.SendPartitionTable(big));
  EXPECT_EQ(programmer.packet.m_strLastError,
            "Cannot download partition, Since the data of 1025 bytes is larger than 1024 bytes");
  EXPECT_FALSE(programmer.packet.OpenMultiImage(5, big));
  EXPECT_TRUE(programmer.peer.Requests().empty());
}

// The wait ends with the request's own answer; the frames that came with it are taken as
// far as the buffer goes, never past it. Bytes without a whole frame in the buffer's size
// are refused at once.
TEST(StreamExchange, AnswerLargerThanTheBufferIsCutOrRefused) {
  Bytes flood;
  while (flood.size() < 3000) flood = flood + kAck21000;
  ScriptedDevice programmer;
  CPacket& p = programmer.packet;
  programmer.AnswerAll(DeviceFrame("16") + flood);
  EXPECT_TRUE(p.ClosePacket()) << p.m_strLastError;
  EXPECT_GE(p.m_ackCount, 1);
  EXPECT_LE(p.m_ackCount, kMaxAcks);
  EXPECT_LE(p.m_rxCount, kRxBufferSize + 1);  // with the flag put in front by the scan
  EXPECT_EQ(p.m_ackAddress[0], 0x21000U);


  ScriptedDevice chatterer;
  chatterer.AnswerAll(Bytes(3000, 0x55));
  EXPECT_FALSE(chatterer.packet.ClosePacket());
  EXPECT_EQ(chatterer.packet.m_strLastError, "The Received Data from the Phone is Too Large");
}

// A pause in the middle of an answer does not cut it; an acknowledgement that came with a
// status record is decoded too.
TEST(StreamExchange, AnswerSplitByAPauseIsReadWhole) {
  const clock::ScopedTimeScale realTime(1.0);  // the pause must fit well inside the time-out
  const Bytes answer = DeviceFrame("1E 00 05 00 00") + kAck21000;
  ScriptedDevice programmer;
  CPacket& p = programmer.packet;
  programmer.peer.Serve([&answer](const Bytes&) -> std::optional<Answer> {
    return Answer({Bytes(answer.begin(), answer.begin() + 4), Bytes(answer.begin() + 4, answer.end())},
                  50);
  });
  p.m_rsp.code = 0;
  EXPECT_TRUE(p.StreamWrite(0x20000, Bytes(0x1000 / 4, 0xAB))) << p.m_strLastError;
  EXPECT_EQ(programmer.peer.Requests().size(), 1U);
  EXPECT_EQ(p.m_rsp.code, 0x1E);
  EXPECT_EQ(p.m_ackCount, 1);
}

// The image writer's reader: one frame per call, and frames that arrive in pieces.
TEST(ReadStreamFrame, AnswersThatArriveTogetherOnePerCall) {
  struct Case {
    const char* name;
    Bytes together;
  } cases[] = {
      {"flags of their own", DeviceFrame("1E 01 00 00 00") + kAck21000},
      {"no flag between", Hex("02 6A D3 7E 08 00 10 02 00 72 23 7E")},
  };
  for (const auto& c : cases) {
    ScriptedDevice programmer;
    programmer.peer.Write(c.together);
    ASSERT_TRUE(programmer.Arrived(static_cast<uint32_t>(c.together.size()))) << c.name;
    CPacket& p = programmer.packet;
    EXPECT_TRUE(p.ReadStreamFrame()) << c.name;
    EXPECT_EQ(p.m_ackCount, 0) << c.name;
    EXPECT_TRUE(p.ReadStreamFrame()) << c.name;
    EXPECT_EQ(p.m_ackCount, 1) << c.name;
    EXPECT_EQ(p.m_ackAddress[0], 0x21000U) << c.name;
    EXPECT_TRUE(p.ReadStreamFrame()) << c.name;
    EXPECT_EQ(p.m_ackCount, 0) << c.name;
    EXPECT_EQ(p.m_rxCount, 0) << c.name;
  }
  ScriptedDevice programmer;
  programmer.peer.Write(DeviceFrame("1E 00 05 00 00"));
  ASSERT_TRUE(programmer.Arrived(1));
  // Read until the whole record has been handed out (a pty may deliver it in parts).
  for (int i = 0; i < 50 && programmer.packet.m_rsp.code != 0x1E; ++i) {
    programmer.packet.ReadStreamFrame();
  }
  EXPECT_EQ(programmer.packet.m_rsp.code, 0x1E);
  EXPECT_EQ(
      ToHex(Bytes(programmer.packet.m_rsp.stream.begin(), programmer.packet.m_rsp.stream.end())),
      "00 05 00 00");
}

TEST(ReadStreamFrame, AnswerInTwoPiecesIsKept) {
  ScriptedDevice programmer;
  CPacket& p = programmer.packet;
  // Every split point of an acknowledgement, with the next frame's start behind it.
  const Bytes next = DeviceFrame("08 00 20 02 00");
  for (size_t split = 1; split < kAck21000.size(); ++split) {
    SCOPED_TRACE(testing::Message() << "split at " << split);
    const Bytes head(kAck21000.begin(), kAck21000.begin() + static_cast<long>(split));
    const Bytes tail(kAck21000.begin() + static_cast<long>(split), kAck21000.end());
    programmer.peer.Write(head);
    ASSERT_TRUE(programmer.Arrived(static_cast<uint32_t>(head.size())));
    EXPECT_TRUE(p.ReadStreamFrame());
    EXPECT_EQ(p.m_ackCount, 0);
    EXPECT_EQ(p.BytesWaiting(), 0U);

    programmer.peer.Write(tail + next);
    ASSERT_TRUE(programmer.Arrived(static_cast<uint32_t>(tail.size() + next.size())));
    EXPECT_TRUE(p.ReadStreamFrame());
    ASSERT_EQ(p.m_ackCount, 1);
    EXPECT_EQ(p.m_ackAddress[0], 0x21000U);
    EXPECT_TRUE(p.ReadStreamFrame());
    ASSERT_EQ(p.m_ackCount, 1);
    EXPECT_EQ(p.m_ackAddress[0], 0x22000U);
    EXPECT_EQ(p.m_stageCount, 0U);
  }
}

TEST(ReadStreamFrame, FlaglessFloodIsHandedOutWhenTheStageIsFull) {
  ScriptedDevice programmer;
  CPacket& p = programmer.packet;
  const Bytes junk(1100, 0x55);
  programmer.peer.Write(junk);
  ASSERT_TRUE(programmer.Arrived(1100));
  EXPECT_TRUE(p.ReadStreamFrame());
  EXPECT_EQ(p.m_rxCount, p.m_stageBuffer.size() + 1);  // all 1,024 plus the flag put in front
  EXPECT_EQ(p.m_stageCount, 0U);
  // The rest is kept until its frame ends; the acknowledgement then closes a bad frame
  // and the next call starts clean.
  EXPECT_TRUE(p.ReadStreamFrame());
  EXPECT_EQ(p.m_rxCount, 0);
  EXPECT_EQ(p.m_stageCount, 76U);
}

struct ReceivedTrace : PacketTrace {
  void Sent(PacketMode, std::span<const uint8_t>) override {}
  void Received(PacketMode, std::span<const uint8_t> bytes) override {
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  Bytes received;
};

// A try ends with the request's own answer or an error: status records and answers of
// other requests are read past, runs of flags are fill, an error that came in the same
// read as the answer fails the try. Every byte read is traced.
TEST(StreamAnswers, EachTryEndsWithItsOwnAnswer) {
  // Long enough for the 50 ms pauses inside an answer, short enough for five attempts.
  const clock::ScopedTimeScale scale(0.1);
  const Bytes status = DeviceFrame("1E 00 05 00 00");
  const Bytes ack = DeviceFrame("08 01 04 00 00");
  const Bytes error = DeviceFrame("0D 02 00 00 00");
  const auto write = [](CPacket& p) { return p.StreamWrite(0x400, Hex("AA")); };
  const auto open = [](CPacket& p) { return p.OpenMultiImage(2, {}); };
  // The image writer's read: a raw send, then frame by frame until an acknowledgement.
  const auto read = [](CPacket& p) {
    if (!p.SendStreamBytes(Hex("00 7E"))) return false;
    for (int poll = 0; poll < 500; ++poll) {
      p.ReadStreamFrame();
      if (p.m_ackCount > 0) return p.m_ackAddress[0] == 0x401;
      p.WaitForInput(10);
    }
    return false;
  };
  const char* const writeFailed = "Write a Block of Data to Memory Failed, Since Invalid destination address";
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    Answer answer;
    bool result;
    size_t sends;
    const char* text;  // nullptr: not checked
  } cases[] = {
      {"write: status record, then an error 50 ms later", write, Answer({status, error}, 50), false, 5,
       writeFailed},
      {"write: status record, then its acknowledgement", write, Answer({status, ack}, 50), true, 1, nullptr},
      {"write: another request's answer, then its acknowledgement", write,
       Answer({DeviceFrame("1A 00"), ack}, 50), true, 1, nullptr},
      {"write: fill before its acknowledgement", write, Hex("7E 7E") + ack, true, 1, nullptr},
      {"open: fill before its answer", open, Hex("7E 7E") + DeviceFrame("1C"), true, 1, nullptr},
      {"stream read: fill before an acknowledgement", read, Hex("7E 7E") + ack, true, 1, nullptr},
      {"write: an error in the read behind its acknowledgement", write, ack + error, false, 5, writeFailed},
      {"write: an error in the read before its acknowledgement", write, error + ack, false, 5, writeFailed},
      {"open: an error in the read behind its answer", open, DeviceFrame("1C") + error, false, 3,
       "Cannot open multi-image, Since Invalid destination address"},
      {"security mode: an acknowledgement is no answer to it", [](CPacket& p) { return p.EnterSecurityMode(); },
       ack, false, 1, "Cannot go into security, Since Port Cannot Receive Desired Data from the Phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice programmer;
    programmer.peer.Serve([answer = c.answer](const Bytes&) -> std::optional<Answer> { return answer; });
    ReceivedTrace trace;
    programmer.packet.SetTrace(&trace);
    EXPECT_EQ(c.run(programmer.packet), c.result) << programmer.packet.m_strLastError;
    programmer.packet.SetTrace(nullptr);
    if (c.text != nullptr) {
      EXPECT_EQ(programmer.packet.m_strLastError, c.text);
    }
    EXPECT_EQ(programmer.peer.Requests().size(), c.sends);
    // Each answer was read whole, and the trace shows all of it.
    Bytes sent;
    for (size_t i = 0; i < c.sends; ++i) {
      for (const Bytes& piece : c.answer.pieces) sent = sent + piece;
    }
    EXPECT_EQ(test::ToHex(trace.received), test::ToHex(sent));
  }
}

}  // namespace
}  // namespace k4

namespace k4 {
namespace {

using test::DeviceFrame;
using test::ScriptedDevice;

// Bytes counted as waiting that a read then does not get must not pass for an answer.
TEST(StreamExchange, WaitingBytesThatCannotBeReadFailTheExchange) {
  clock::ScopedTimeScale fast(0.01);
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
    size_t sends;
  } cases[] = {
      {"security mode", [](CPacket& p) { return p.EnterSecurityMode(); }, 1},
      {"close", [](CPacket& p) { return p.ClosePacket(); }, 1},
      {"stream write", [](CPacket& p) { return p.StreamWrite(0, test::Hex("AA")); }, 5},
  };
  for (const auto& c : cases) {
    ScriptedDevice programmer;
    ASSERT_TRUE(programmer.peer.WithholdInput());
    programmer.AnswerAll(DeviceFrame("16"));
    EXPECT_FALSE(c.run(programmer.packet)) << c.name;
    EXPECT_NE(programmer.packet.m_strLastError.find(
                  "Port Cannot Receive Desired Data from the Phone"),
              std::string::npos)
        << c.name << ": " << programmer.packet.m_strLastError;
    EXPECT_EQ(programmer.peer.Requests().size(), c.sends) << c.name;
  }
}

// A payload longer than the frame can carry is refused whole, never cut or overwritten.
TEST(StreamExchange, OverlongFrameIsRefusedUnsent) {
  const uint32_t longest = (kTxBufferSize - 2) / 2 - 2;
  struct Case {
    const char* name;
    std::function<bool(CPacket&)> run;
  } cases[] = {
      {"exchange", [](CPacket& p) { return p.Exchange(3, 1000); }},
      {"stream exchange", [](CPacket& p) { return p.StreamExchange(1000); }},
  };
  for (const auto& c : cases) {
    ScriptedDevice programmer;
    programmer.AnswerAll(DeviceFrame("16"));
    CPacket& p = programmer.packet;
    p.Reset();
    p.m_nMode = ModeRaw;
    std::fill_n(p.m_txBuffer.begin(), longest + 1, 0x11);
    p.m_txLength = longest + 1;
    EXPECT_FALSE(c.run(p)) << c.name;
    EXPECT_EQ(p.m_strLastError, "Port Cannot Send desired data to the Phone") << c.name;
    EXPECT_TRUE(programmer.peer.Requests().empty()) << c.name;
    // The longest payload that fits still goes out whole.
    p.Reset();
    p.m_nMode = ModeRaw;
    std::fill_n(p.m_txBuffer.begin(), longest, 0x11);
    p.m_txLength = longest;
    EXPECT_EQ(p.EncodeFrame(), longest + 3) << c.name;
  }
}

}  // namespace
}  // namespace k4
