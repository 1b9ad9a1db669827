// The streaming transfer of the tool: one send and one read that may bring several
// frames, the scan that splits a read at its flags, and the frame-by-frame reader used
// while raw blocks are written.
#include <algorithm>

#include "base/clock.h"
#include "base/bytes.h"
#include "link/crc16.h"
#include "link/link_texts.h"
#include "link/packet.h"
#include "protocol/streaming/stream_commands.h"
#include "protocol/streaming/stream_texts.h"

namespace k4 {
namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeMask = 0x20;

// True when the staged bytes hold a frame's end: a flag after a byte that is not a flag.
bool HoldsFrameEnd(std::span<const uint8_t> staged) {
  bool inFrame = false;
  for (const uint8_t byte : staged) {
    if (byte != kFlag) {
      inFrame = true;
    } else if (inFrame) {
      return true;
    }
  }
  return false;
}

// Where the stuffed bytes of the frame that ends in `bytes` start: past its leading flags.
size_t BodyStart(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at < bytes.size() && bytes[at] == kFlag) ++at;
  return at;
}

}  // namespace

bool CPacket::StreamExchange(uint32_t timeoutMs) {
  if (EncodeFrame() == 0 || !SendBytes({m_txBuffer.data(), m_txLength})) {
    m_strLastError = texts::kCannotSend;
    return false;
  }
  return AwaitStreamAnswer(timeoutMs, false);
}

bool CPacket::AwaitStreamAnswer(uint32_t timeoutMs, bool asExchange) {
  const std::optional<stream::Answer> answer = stream::AnswerOf(m_req.code);
  const uint64_t t0 = clock::TickMs();
  const uint64_t limit = clock::AnswerTimeout(timeoutMs);
  m_rxCount = 0;
  m_ackCount = 0;
  for (;;) {
    size_t frameEnd = 0;
    const Arrival arrival = AwaitFrame(t0, limit, frameEnd);
    if (arrival != Arrival::Whole) {
      TraceAnswer();
      m_strLastError = ArrivalReason(arrival);
      return false;
    }
    const size_t bodyAt = BodyStart({m_rxBuffer.data(), frameEnd});
    const std::optional<uint8_t> code =
        TakeStreamFrame({m_rxBuffer.data() + bodyAt, frameEnd - 1 - bodyAt});
    if (code && (!answer || *code != stream::ToByte(*answer))) {
      // A status record, or the answer of another request: not this request's answer.
      ConsumeReceived(frameEnd);
      continue;
    }
    // The try ends with this frame. Those that came with it are judged too (an error
    // among them fails the try), without waiting for more.
    bool result = code.has_value();
    ReadWaiting();
    for (size_t at = frameEnd; at < m_rxCount;) {
      const std::span<const uint8_t> rest(m_rxBuffer.data() + at, m_rxCount - at);
      if (!HoldsFrameEnd(rest)) break;
      const size_t body = BodyStart(rest);
      size_t end = body;
      while (rest[end] != kFlag) ++end;
      if (!TakeStreamFrame(rest.subspan(body, end - body))) result = false;
      at += end + 1;
    }
    TraceAnswer();
    if (asExchange) {
      // The single-frame decoder judges the frame by its own rules (the partition table's
      // status, its own texts for a damaged frame), from its last leading flag on.
      const std::string reason = m_strLastError;
      const size_t from = bodyAt == 0 ? 0 : bodyAt - 1;
      std::copy(m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(from),
                m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(frameEnd), m_rxBuffer.begin());
      m_rxCount = static_cast<uint16_t>(frameEnd - from);
      const bool decoded = DecodeFrame();
      if (code && !result) m_strLastError = reason;  // a bad frame came with the answer
      return decoded && result;
    }
    if (result) m_strLastError = Format(stream::kTimeIs, static_cast<int>(clock::TickMs() - t0));
    return result;
  }
}

bool CPacket::ScanStreamFrames() {
  m_ackCount = 0;
  size_t n = std::min<size_t>(m_rxCount, kRxBufferSize);
  if (m_rxBuffer[0] != kFlag) {
    // The buffer has one byte of room beyond the most that is ever read into it.
    std::copy_backward(m_rxBuffer.begin(), m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(n),
                       m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(n) + 1);
    m_rxBuffer[0] = kFlag;
    ++n;
  }
  m_rxCount = static_cast<uint16_t>(n);
  // Flags alternately open and close a frame; a frame that never closes is ignored. A
  // flag right behind an opening one is fill: it opens the frame instead.
  bool allGood = true;
  bool open = false;
  size_t openFlag = 0;
  for (size_t i = 0; i < n; ++i) {
    if (m_rxBuffer[i] != kFlag) continue;
    if (!open || i == openFlag + 1) {
      openFlag = i;
      open = true;
    } else {
      if (!DecodeStreamFrame(openFlag, i)) allGood = false;
      open = false;
    }
  }
  return allGood;
}

bool CPacket::DecodeStreamFrame(size_t openFlag, size_t closeFlag) {
  closeFlag = std::min(closeFlag, m_rxBuffer.size());
  if (closeFlag <= openFlag) return TakeStreamFrame({}).has_value();
  return TakeStreamFrame({m_rxBuffer.data() + openFlag + 1, closeFlag - openFlag - 1}).has_value();
}

std::optional<uint8_t> CPacket::TakeStreamFrame(std::span<const uint8_t> stuffed) {
  std::array<uint8_t, kRxBufferSize + 1> unstuffed;
  size_t m = 0;
  for (size_t i = 0; i < stuffed.size() && m < unstuffed.size(); ++i) {
    if (stuffed[i] == kEscape && i + 1 < stuffed.size()) {
      unstuffed[m++] = static_cast<uint8_t>(stuffed[++i] ^ kEscapeMask);
    } else {
      unstuffed[m++] = stuffed[i];
    }
  }
  const std::span<const uint8_t> body(unstuffed.data(), m);
  if (!Crc16BodyIntact(body)) {
    m_strLastError = stream::kCrcWrong;
    return std::nullopt;
  }
  switch (static_cast<stream::Answer>(body[0])) {
    case stream::Answer::Ack:
      // More than a full list in one read is not expected; the surplus is dropped.
      if (m_ackCount < kMaxAcks) m_ackAddress[m_ackCount++] = bytes::Le32(body, 1);
      break;
    case stream::Answer::Error:
      m_strLastError = stream::StreamErrorText(bytes::Le32(body, 1));
      return std::nullopt;
    case stream::Answer::Status:
      m_rsp.code = body[0];
      for (size_t i = 0; i < m_rsp.stream.size(); ++i) m_rsp.stream[i] = bytes::At(body, 1 + i);
      break;
    default: break;
  }
  return body[0];
}

bool CPacket::SendStreamBytes(std::span<const uint8_t> data) {
  m_rsp.code = 0;
  // Read but never handed out: the trace still shows them.
  if (m_pTrace != nullptr && m_stagePos < m_stageCount && m_stageCount <= m_stageBuffer.size()) {
    m_pTrace->Received(m_nMode, {m_stageBuffer.data() + m_stagePos, m_stageCount - m_stagePos});
  }
  m_stageCount = 0;
  m_stagePos = 0;
  return SendBytes(data);
}

bool CPacket::ReadStreamFrame() {
  m_rxCount = 0;
  m_stageCount = std::min<uint32_t>(m_stageCount, m_stageBuffer.size());
  m_stagePos = std::min(m_stagePos, m_stageCount);
  auto staged = [this] {
    return std::span<const uint8_t>(m_stageBuffer.data() + m_stagePos, m_stageCount - m_stagePos);
  };
  if (!HoldsFrameEnd(staged())) {
    // Reads return what has arrived, so an answer may come in pieces: keep the start of
    // a frame at the front of the stage and add what has arrived behind it.
    std::copy(m_stageBuffer.begin() + m_stagePos, m_stageBuffer.begin() + m_stageCount,
              m_stageBuffer.begin());
    m_stageCount -= m_stagePos;
    m_stagePos = 0;
    m_stageCount += static_cast<uint32_t>(
        CSerial::Read(m_stageBuffer.data() + m_stageCount, m_stageBuffer.size() - m_stageCount));
    const bool full = m_stageCount == m_stageBuffer.size();
    if (m_stageCount == 0 || (!HoldsFrameEnd(staged()) && !full)) {
      m_ackCount = 0;
      return true;
    }
  }
  // Up to the flag that closes a frame; flags before its first byte are fill.
  bool inFrame = false;
  while (m_stagePos < m_stageCount) {
    const uint8_t byte = m_stageBuffer[m_stagePos++];
    m_rxBuffer[m_rxCount++] = byte;
    if (byte != kFlag) {
      inFrame = true;
    } else if (inFrame) {
      break;
    }
  }
  if (m_stagePos == m_stageCount) {
    m_stageCount = 0;
    m_stagePos = 0;
  }
  TraceAnswer();  // one frame, however many reads brought it
  return ScanStreamFrames();
}

}  // namespace k4
