// DIAG requests and the command exchange, against a scripted device on a real pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "link/crc16.h"
#include "link/link_texts.h"
#include "link/packet.h"
#include "protocol/diag/diag_texts.h"
#include "support/pty_peer.h"
#include "support/stream_peer.h"

namespace k4 {
namespace {

using test::Answer;
using test::Bytes;
using test::Framed;
using test::Hex;
using test::PtyPeer;
using test::ToHex;
using test::operator+;

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(packet.OpenPath(peer.SlavePath())); }

  clock::ScopedTimeScale fast{0.01};
  PtyPeer peer;
  CPacket packet;
};

// The device's NV answer: the request echoed with the data and status filled in.
Bytes NvAnswer(const Bytes& request, uint16_t status, uint8_t fill) {
  Bytes payload(request.begin(), request.begin() + 3);
  payload.resize(3 + 128, fill);
  payload.push_back(static_cast<uint8_t>(status));
  payload.push_back(static_cast<uint8_t>(status >> 8));
  return Framed(payload);
}

Bytes BrokenCrc(Bytes frame) {
  frame[frame.size() - 2] ^= 0x01;  // the CRC's high byte, just before the flag
  return frame;
}

TEST_F(DiagTest, ResetRequestBytesAndFailureSentences) {
  struct Case {
    const char* name;
    std::optional<Bytes> answer;
    bool ok;
    std::string error;
  } cases[] = {
      {"echo", Framed(Hex("29 02 00")), true, ""},
      {"silent", std::nullopt, false,
       "Cannot Reset the Phone, Since Port Cannot Receive Desired Data from the Phone"},
      {"bad command", Framed(Hex("13 29 02 00")), false,
       "Cannot Reset the Phone, Since Bad command"},
      // The code is judged before the CRC: a damaged error answer still names its error.
      {"bad command, broken CRC", BrokenCrc(Framed(Hex("13 29 02 00"))), false,
       "Cannot Reset the Phone, Since Bad command"},
      {"SPC locked", Framed(Hex("42 29 02 00")), false,
       "Cannot Reset the Phone, Since the correct SPC has not yet been entered to unlock service "
       "programming"},
      {"unknown error", Framed(Hex("55")), false, "Cannot Reset the Phone, Since unknow reason"},
  };
  for (const auto& c : cases) {
    peer.Serve([c](const Bytes&) -> std::optional<Answer> {
      if (!c.answer) return std::nullopt;
      return Answer(*c.answer);
    });
    const size_t before = peer.Requests().size();
    EXPECT_EQ(packet.DiagReset(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(packet.m_strLastError, c.error) << c.name;
    }
    ASSERT_TRUE(peer.WaitForRequests(before + 1, 2000));
    EXPECT_EQ(ToHex(peer.Requests().back()), "29 02 00 59 6A 7E") << c.name;
  }
}

TEST_F(DiagTest, NvReadRetriesAfterBadCrcAndKeepsTheAnswer) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  peer.Serve([calls](const Bytes& request) -> std::optional<Answer> {
    Bytes answer = NvAnswer(request, 0, 0xA5);
    if ((*calls)++ == 0) answer[10] ^= 0x01;  // first answer arrives damaged
    return Answer(answer);
  });
  std::array<uint8_t, 128> data{};
  data[0] = 3;  // sent as it is
  uint16_t status = 0xEEEE;
  ASSERT_TRUE(packet.DiagNvRead(22, data, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data[0], 0xA5);
  EXPECT_EQ(data[127], 0xA5);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0], requests[1]);  // the same frame on every try
  EXPECT_EQ(ToHex(Bytes(requests[0].begin(), requests[0].begin() + 4)), "26 16 00 03");
}

TEST_F(DiagTest, NvStatusAndLinkFailures) {
  struct Case {
    const char* name;
    bool write;
    std::optional<uint16_t> status;  // nothing: the device stays silent
    uint16_t expectStatus;
    std::string error;
  } cases[] = {
      {"write inactive", true, 5, 5, "Cannot Write #453 NVItem, Since Variable was not active"},
      {"write unknown status", true, 11, 11, "Cannot Write #453 NVItem, Since "},
      {"write silent", true, std::nullopt, 0xFFFF,
       "Cannot write #453 NVItem, Since Port Cannot Receive Desired Data from the Phone"},
      {"read read-only", false, 7, 7,
       "cannot read #453 NV Item, since Parameter is write-protected and thus read only"},
      {"read allocation", false, 10, 10,
       "cannot read #453 NV Item, since address is not a valid allocation "},
      {"read silent", false, std::nullopt, 0xFFFF,
       "cannot read #453 NVItem, since Port Cannot Receive Desired Data from the Phone"},
  };
  for (const auto& c : cases) {
    peer.Serve([c](const Bytes& request) -> std::optional<Answer> {
      if (!c.status) return std::nullopt;
      return Answer(NvAnswer(request, *c.status, 0x5A));
    });
    const size_t before = peer.Requests().size();
    uint16_t status = 0;
    std::array<uint8_t, 128> data{};
    data.fill(0x77);
    const bool ok =
        c.write ? packet.DiagNvWrite(453, data, status) : packet.DiagNvRead(453, data, status);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(status, c.expectStatus) << c.name;
    EXPECT_EQ(packet.m_strLastError, c.error) << c.name;
    if (!c.write) {
      EXPECT_EQ(data, (std::array<uint8_t, 128>{})) << c.name << ": buffer zeroed";
    }
    // Status answers are not retried; a silent device gets all three tries.
    EXPECT_EQ(peer.Requests().size() - before, c.status ? 1U : 3U) << c.name;
  }
}

// An NV answer counts only when it is whole and names the item that was asked for: a late
// answer of an earlier request, or a short one, fails its try like a damaged one.
TEST_F(DiagTest, NvAnswerMustNameTheRequestedItemAndBeWhole) {
  // The answer to a try, built from the request that the peer received.
  using Shape = Bytes (*)(const Bytes& request);
  const Shape right = [](const Bytes& request) { return NvAnswer(request, 0, 0xC3); };
  const Shape otherItem = [](const Bytes& request) {
    Bytes item22 = request;
    item22[1] = 22;  // item 22 where 23 was asked for: the answer of an earlier read
    item22[2] = 0;
    return NvAnswer(item22, 0, 0x22);
  };
  const Shape shortAnswer = [](const Bytes& request) {
    Bytes payload(request.begin(), request.begin() + 3);
    payload.resize(40, 0x11);  // CRC-valid, but 40 bytes instead of 133
    return Framed(payload);
  };
  struct Case {
    const char* name;
    bool write;
    std::vector<Shape> tries;  // the last one repeats
    bool ok;
    uint16_t status;
    size_t requests;
  } cases[] = {
      {"read, another item every time", false, {otherItem}, false, 0xFFFF, 3},
      {"read, short every time", false, {shortAnswer}, false, 0xFFFF, 3},
      {"read, late answer then the right one", false, {otherItem, shortAnswer, right}, true, 0, 3},
      {"write, another item every time", true, {otherItem}, false, 0xFFFF, 3},
      {"write, short every time", true, {shortAnswer}, false, 0xFFFF, 3},
      {"write, late answer then the right one", true, {otherItem, right}, true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    peer.Serve([c, calls](const Bytes& request) -> std::optional<Answer> {
      const size_t n = (*calls)++;
      return Answer(c.tries[std::min(n, c.tries.size() - 1)](request));
    });
    const size_t before = peer.Requests().size();
    std::array<uint8_t, 128> data{};
    data.fill(0x77);
    uint16_t status = 0x1234;
    const bool ok =
        c.write ? packet.DiagNvWrite(23, data, status) : packet.DiagNvRead(23, data, status);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(peer.Requests().size() - before, c.requests);
    if (!c.write) {
      std::array<uint8_t, 128> expected{};
      if (c.ok) expected.fill(0xC3);
      EXPECT_EQ(data, expected) << "no byte of another item's answer is handed back";
    }
    if (!c.ok) {
      EXPECT_TRUE(packet.m_strLastError.starts_with(c.write ? "Cannot write #23 NVItem, Since "
                                                            : "cannot read #23 NVItem, since "))
          << packet.m_strLastError;
    }
  }
}

TEST_F(DiagTest, NvWritePayloadForItem453) {
  peer.Serve([](const Bytes& request) -> std::optional<Answer> {
    return Answer(NvAnswer(request, 0, 0));
  });
  std::array<uint8_t, 128> data{};
  data[0] = 1;
  uint16_t status = 0xFFFF;
  ASSERT_TRUE(packet.DiagNvWrite(453, data, status));
  EXPECT_EQ(status, 0);
  Bytes payload = Hex("27 C5 01");
  payload.insert(payload.end(), data.begin(), data.end());
  payload.push_back(0);
  payload.push_back(0);
  EXPECT_EQ(peer.Requests().back(), Framed(payload));
}

TEST_F(DiagTest, EsnAndItsFailureValue) {
  peer.Serve(
      [](const Bytes&) -> std::optional<Answer> { return Answer(Framed(Hex("01 0A 01 00 00"))); });
  uint32_t esn = 0;
  ASSERT_TRUE(packet.DiagGetEsn(esn));
  EXPECT_EQ(esn, 266U);
  peer.Serve(nullptr);
  EXPECT_FALSE(packet.DiagGetEsn(esn));
  EXPECT_EQ(esn, 0xFFFFFFFFU);
  EXPECT_EQ(packet.m_strLastError,
            "Cannot Get the ESN Number of the Phone, Since Port Cannot Receive Desired Data from "
            "the Phone");
}

// Seen by the trace: one line per answer, however many reads brought it.
struct AnswerTrace : PacketTrace {
  void Sent(PacketMode, std::span<const uint8_t>) override {}
  void Received(PacketMode, std::span<const uint8_t> bytes) override {
    answers.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<Bytes> answers;
};

// An answer is read as it arrives and taken when its frame is whole, at its first raw
// flag: a pause in the middle does not cut it, and nothing waits for more once it is.
// An answer in two halves, `pauseMs` apart.
Answer Halves(const Bytes& whole, int pauseMs) {
  const auto half = whole.begin() + static_cast<long>(whole.size() / 2);
  return Answer({Bytes(whole.begin(), half), Bytes(half, whole.end())}, pauseMs);
}

TEST_F(DiagTest, AnswerIsTakenWhenItsFrameIsWhole) {
  const clock::ScopedTimeScale realTime(1.0);  // the pauses must fit well inside the time-out
  struct Case {
    const char* name;
    bool nv;  // an NV read of item 22, else the offline request
    std::function<Answer(const Bytes& request)> answer;
    bool ok;
    std::string error;
    uint8_t lastData = 0;  // the NV read's last data byte
  } cases[] = {
      {"NV answer at once", true, [](const Bytes& r) { return Answer(NvAnswer(r, 0, 0x5A)); }, true,
       "", 0x5A},
      {"NV answer paused 50 ms midway", true,
       [](const Bytes& r) { return Halves(NvAnswer(r, 0, 0x5A), 50); }, true, "", 0x5A},
      // 7D 5E is an escaped 0x7E in the data, never the end of the frame.
      {"NV data of flags and escapes", true,
       [](const Bytes& r) {
         Bytes payload(r.begin(), r.begin() + 3);
         for (int i = 0; i < 64; ++i) payload.insert(payload.end(), {0x7E, 0x7D});
         payload.insert(payload.end(), {0, 0});
         return Halves(Framed(payload), 50);
       },
       true, "", 0x7D},
      {"offline answer paused 50 ms midway", false,
       [](const Bytes&) { return Halves(Framed(Hex("29 01 00")), 50); }, true, ""},
      // The frame ends at the first raw flag, even behind an escape byte.
      {"flag behind an escape", false,
       [](const Bytes&) { return Answer({Hex("29 7D 7E"), Hex("01 00 7E")}, 50); }, false,
       "Cannot Put the Phone Offline, Since the Received Data is Wrong without End Flag(0x7e)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's thread owns a copy: it may still answer after the case is gone.
    peer.Serve([c](const Bytes& request) -> std::optional<Answer> { return c.answer(request); });
    const size_t before = peer.Requests().size();
    AnswerTrace trace;
    packet.SetTrace(&trace);
    std::array<uint8_t, 128> data{};
    uint16_t status = 0xEEEE;
    const bool ok = c.nv ? packet.DiagNvRead(22, data, status) : packet.DiagOffline();
    packet.SetTrace(nullptr);
    EXPECT_EQ(ok, c.ok) << packet.m_strLastError;
    EXPECT_EQ(peer.Requests().size() - before, 1U) << "one try";
    if (!c.ok) {
      EXPECT_EQ(packet.m_strLastError, c.error);
      continue;
    }
    ASSERT_EQ(trace.answers.size(), 1U);
    EXPECT_EQ(trace.answers[0].back(), 0x7E);
    EXPECT_EQ(packet.m_rxRawLength, trace.answers[0].size()) << "counted to the closing flag";
    if (c.nv) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(data[127], c.lastData);
    }
  }
}

// An answer that never closes its frame fails when the try's time is up, with the
// end-flag text; nothing at all gives the receive text.
TEST_F(DiagTest, FrameWithoutItsClosingFlagFailsAtTheTimeOut) {
  struct Case {
    std::optional<Bytes> answer;
    std::string error;
  } cases[] = {
      {Hex("29 01 00 AA BB"),
       "Cannot Put the Phone Offline, Since the Received Data is Wrong without End Flag(0x7e)"},
      {Hex("7E 7E"),  // flags alone are no frame
       "Cannot Put the Phone Offline, Since the Received Data is Wrong without End Flag(0x7e)"},
      {std::nullopt,
       "Cannot Put the Phone Offline, Since Port Cannot Receive Desired Data from the Phone"},
  };
  for (const auto& c : cases) {
    peer.Serve([c](const Bytes&) -> std::optional<Answer> {
      if (!c.answer) return std::nullopt;
      return Answer(*c.answer);
    });
    EXPECT_FALSE(packet.DiagOffline());
    EXPECT_EQ(packet.m_strLastError, c.error);
  }
}

TEST_F(DiagTest, AnswerTooLargeIsNotRead) {
  peer.Serve([](const Bytes&) -> std::optional<Answer> {
    Bytes big(2049, 0x29);
    return Answer(big);
  });
  EXPECT_FALSE(packet.DiagOffline());
  EXPECT_EQ(packet.m_strLastError,
            "Cannot Put the Phone Offline, Since The Received Data from the Phone is Too Large");
}

TEST_F(DiagTest, RawProbeAcceptsAnythingAndSendsTheFramedByte) {
  peer.Serve([](const Bytes&) -> std::optional<Answer> { return Answer(Hex("99 98")); });
  EXPECT_TRUE(packet.ProbeRaw());
  EXPECT_EQ(ToHex(peer.Requests().back()), "0C 14 3A 7E");
  peer.Serve(nullptr);
  const size_t before = peer.Requests().size();
  EXPECT_FALSE(packet.ProbeRaw());
  ASSERT_TRUE(peer.WaitForRequests(before + 3, 2000));
  for (size_t i = before; i < before + 3; ++i) EXPECT_EQ(ToHex(peer.Requests()[i]), "0C 14 3A 7E");
}

TEST_F(DiagTest, ModemCommandNeedsTheWholeEcho) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {"AT$QCDMG\r\r\nOK\r\n", true},
      {"at$qcdmg\r\r\nok\r\n", true},
      {"OK\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    peer.Serve([c](const Bytes&) -> std::optional<Answer> {
      if (std::strlen(c.reply) == 0) return std::nullopt;
      return Answer(Bytes(c.reply, c.reply + std::strlen(c.reply)));
    });
    EXPECT_EQ(packet.AtSwitchToDiag(), c.ok) << c.reply;
    EXPECT_EQ(peer.Requests().back(), Bytes({'A', 'T', '$', 'Q', 'C', 'D', 'M', 'G', '\r'}));
  }
}

TEST_F(DiagTest, CommunicateStopsWhenTheModemCommandSucceeds) {
  peer.Serve([](const Bytes& request) -> std::optional<Answer> {
    if (request[0] == 'A')
      return Answer(
          Bytes({'A', 'T', '$', 'Q', 'C', 'D', 'M', 'G', '\r', '\r', '\n', 'O', 'K', '\r', '\n'}));
    return std::nullopt;  // the ESN request goes unanswered
  });
  EXPECT_TRUE(packet.DiagCommunicate());
  EXPECT_EQ(peer.Requests().size(), 2U);

  peer.Serve(nullptr);
  EXPECT_FALSE(packet.DiagCommunicate());
  EXPECT_EQ(
      packet.m_strLastError,
      "Cannot communicate with the mobile, Since Cannot Get the ESN Number of the Phone, Since "
      "Port Cannot Receive Desired Data from the Phone");
  EXPECT_EQ(peer.Requests().size(), 5U);
}

TEST_F(DiagTest, SpcAndSubsystemRequestsAreOneLineForCallers) {
  peer.Serve([](const Bytes& request) -> std::optional<Answer> {
    if (request[0] == 0x41) return Answer(Framed(Hex("41 01")));
    return Answer(Framed(Hex("4B 04 0E 00 07 00")));
  });
  packet.SetSpc({'1', '2', '3', '4', '5', '6'});
  packet.PrepareDiag(0x41);
  EXPECT_TRUE(packet.Exchange(3, 15000));
  EXPECT_EQ(peer.Requests().back(), Framed(Hex("41 31 32 33 34 35 36")));
  packet.PrepareDiag(0x4B);
  EXPECT_TRUE(packet.Exchange(1, 5000));
  EXPECT_EQ(peer.Requests().back(), Framed(Hex("4B 04 0E 00")));
  EXPECT_EQ(packet.m_rsp.subsystemStatus, 7);
}

// ---- the version-strings decoder, fed directly ----

// A version-strings answer whose raw length (flags and escapes counted) is `rawLength`.
Bytes VersionsFrame(const Bytes& textBytes, size_t rawLength) {
  Bytes payload(rawLength - 3, 0x00);
  payload[0] = 0x39;
  std::copy(textBytes.begin(), textBytes.end(),
            payload.begin() + 1);  // body + 2 CRC + trailing flag
  Bytes frame = Framed(payload);
  // A CRC that needs escaping lengthens the frame: vary the last (unread) byte until not.
  for (uint8_t pad = 1; frame.size() != rawLength && pad < 16; ++pad) {
    payload.back() = pad;
    frame = Framed(payload);
  }
  EXPECT_EQ(frame.size(), rawLength);
  return frame;
}

bool DecodeVersions(CPacket& packet, const Bytes& textBytes, size_t rawLength) {
  const Bytes frame = VersionsFrame(textBytes, rawLength);
  packet.Reset();
  packet.m_nMode = ModeDiag;
  packet.m_req.code = 0x39;
  std::copy(frame.begin(), frame.end(), packet.m_rxBuffer.begin());
  packet.m_rxCount = static_cast<uint16_t>(frame.size());
  return packet.DecodeFrame();
}

std::string Slot(const CPacket& packet, int i) { return packet.m_rsp.versions.t[i].data(); }

Bytes Letters(size_t count, char first) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i % 26));
  return out;
}

TEST(DiagVersionStrings, LayoutChosenByRawLength) {
  CPacket packet;
  // 300 raw bytes: T0, T1, T2 back to back, so T1 is body bytes 31..60.
  Bytes texts = Letters(90, 'A');
  ASSERT_TRUE(DecodeVersions(packet, texts, 300));
  EXPECT_EQ(Slot(packet, 0), std::string(texts.begin(), texts.begin() + 30));
  EXPECT_EQ(Slot(packet, 1), std::string(texts.begin() + 30, texts.begin() + 60));

  // 250 raw bytes: a blank at byte 31 is skipped, a letter there starts T1.
  Bytes blank = Letters(30, 'a');
  blank.push_back(' ');
  for (uint8_t c : Letters(30, 'K')) blank.push_back(c);
  ASSERT_TRUE(DecodeVersions(packet, blank, 250));
  EXPECT_EQ(Slot(packet, 1), std::string(blank.begin() + 31, blank.begin() + 61));
  Bytes letter = blank;
  letter[30] = 'Z';
  ASSERT_TRUE(DecodeVersions(packet, letter, 250));
  EXPECT_EQ(Slot(packet, 1), std::string(letter.begin() + 30, letter.begin() + 60));

  // 100 raw bytes: T0 and T1 of 22 characters, T4..T8 keep what they held.
  std::strcpy(packet.m_rsp.versions.t[4].data(), "KEEP");
  Bytes shortTexts = Letters(44, 'A');
  ASSERT_TRUE(DecodeVersions(packet, shortTexts, 100));
  EXPECT_EQ(Slot(packet, 0), std::string(shortTexts.begin(), shortTexts.begin() + 22));
  EXPECT_EQ(Slot(packet, 1), std::string(shortTexts.begin() + 22, shortTexts.begin() + 44));
  EXPECT_EQ(Slot(packet, 4), "KEEP");
}

TEST(DiagVersionStrings, LayoutBoundariesAndSeparators) {
  // Letters everywhere except one separator position; the raw lengths on both sides of
  // each layout boundary.
  struct Case {
    size_t rawLength;
    size_t sepAt;  // body offset of the separator byte
    char sep;
    int slot;
    size_t from;  // body offset where the slot's text starts; 0: the slot keeps "KEEP"
    size_t width;
  };
  const Case cases[] = {
      {291, 31, ' ', 1, 31, 30},   // no separator step after T0: the blank is text
      {290, 31, ' ', 1, 32, 30},   // a blank separator is skipped
      {290, 31, '-', 1, 31, 30},   // a hyphen is text
      {241, 31, '-', 4, 121, 30},  // T4 is written
      {240, 31, '-', 4, 0, 0},     // T4 is not
      {240, 31, ' ', 1, 32, 30},
      {131, 31, '-', 1, 31, 30},
      {130, 70, '-', 3, 71, 25},   // the shortest layout skips a hyphen too
      {130, 70, ' ', 3, 71, 25},
      {130, 70, 'q', 3, 70, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rawLength << " '" << c.sep << "' at " << c.sepAt);
    CPacket packet;
    std::strcpy(packet.m_rsp.versions.t[4].data(), "KEEP");
    Bytes texts = Letters(c.rawLength - 5, 'A');  // body offsets 1 .. rawLength-5
    texts[c.sepAt - 1] = static_cast<uint8_t>(c.sep);
    ASSERT_TRUE(DecodeVersions(packet, texts, c.rawLength));
    const std::string expected =
        c.from == 0 ? "KEEP" : std::string(texts.begin() + static_cast<long>(c.from - 1),
                                           texts.begin() + static_cast<long>(c.from - 1 + c.width));
    EXPECT_EQ(Slot(packet, c.slot), expected);
  }
}

// The layout is chosen by the answer's own length: a flag behind its frame, in the same
// read or a moment later, does not count.
TEST(DiagVersionStrings, TrailingFlagDoesNotChangeTheLayout) {
  const clock::ScopedTimeScale realTime(1.0);
  // 290 raw bytes: the blank at body byte 31 is skipped (at 291 it would be text).
  Bytes texts = Letters(285, 'A');
  texts[30] = ' ';
  const Bytes frame = VersionsFrame(texts, 290);
  const std::string t1(texts.begin() + 31, texts.begin() + 61);
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"alone", Answer(frame)},
      {"flag in the same read", Answer(frame + Hex("7E"))},
      {"flag 50 ms later", Answer({frame, Hex("7E")}, 50)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPeer peer;
    CPacket packet;
    ASSERT_TRUE(packet.OpenPath(peer.SlavePath()));
    peer.Serve([answer = c.answer](const Bytes&) -> std::optional<Answer> { return answer; });
    VersionStrings versions;
    ASSERT_TRUE(packet.DiagGetVersionStrings(versions)) << packet.m_strLastError;
    EXPECT_EQ(packet.m_rxRawLength, 290);
    EXPECT_EQ(versions.text[1].data(), t1);
  }
}

TEST(DiagVersionStrings, HandedBackAndZeroedOnFailure) {
  clock::ScopedTimeScale fast(0.01);
  PtyPeer peer;
  CPacket packet;
  ASSERT_TRUE(packet.OpenPath(peer.SlavePath()));
  Bytes payload = {0x39};
  auto field = [&](const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) payload.push_back(i < text.size() ? text[i] : 0);
  };
  field("K4_PREPAID_1.0", 30);
  field("NORLA", 30);
  field("T2", 30);
  for (int i = 3; i < 9; ++i) {
    payload.push_back(0);
    field("T" + std::to_string(i), 30);
  }
  payload.push_back(0);
  field("T9", 12);
  payload.push_back(0);
  field("", 10);
  peer.Serve([payload](const Bytes&) -> std::optional<Answer> { return Answer(Framed(payload)); });
  VersionStrings versions;
  ASSERT_TRUE(packet.DiagGetVersionStrings(versions));
  EXPECT_STREQ(versions.text[0].data(), "K4_PREPAID_1.0");
  EXPECT_STREQ(versions.text[1].data(), "NORLA");
  EXPECT_STREQ(versions.text[8].data(), "T8");
  EXPECT_EQ(versions.lead, 0);

  peer.Serve(nullptr);
  EXPECT_FALSE(packet.DiagGetVersionStrings(versions));
  EXPECT_STREQ(versions.text[0].data(), "");
  EXPECT_EQ(packet.m_strLastError,
            "Cannot get 9 software version from the mobile, Since Port Cannot Receive Desired Data "
            "from the Phone");
}

}  // namespace
}  // namespace k4
