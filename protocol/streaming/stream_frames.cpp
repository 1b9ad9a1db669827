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

// True when the staged bytes hold a frame's end: a flag after their first byte.
bool HoldsFrameEnd(std::span<const uint8_t> staged) {
  return staged.size() > 1 && std::find(staged.begin() + 1, staged.end(), kFlag) != staged.end();
}

}  // namespace

bool CPacket::StreamExchange(uint32_t timeoutMs) {
  if (EncodeFrame() == 0 || !SendBytes({m_txBuffer.data(), m_txLength})) {
    m_strLastError = texts::kCannotSend;
    return false;
  }
  const uint64_t t0 = clock::TickMs();
  size_t frameEnd = 0;
  const Arrival arrival = ReceiveFrame(timeoutMs, frameEnd);
  if (arrival == Arrival::Whole) {
    // Frames that came with the first one (an acknowledgement behind a status record)
    // are taken too, without waiting for more; what lies beyond the buffer stays in the
    // port and is purged by the next send.
    m_rxCount = static_cast<uint16_t>(std::min<size_t>(m_rxCount, kRxBufferSize));
    while (m_rxCount < kRxBufferSize && BytesWaiting() > 0) {
      const size_t got = CSerial::Read(m_rxBuffer.data() + m_rxCount, kRxBufferSize - m_rxCount);
      if (got == 0) break;
      m_rxCount = static_cast<uint16_t>(m_rxCount + got);
    }
  }
  TraceAnswer();
  m_strLastError = Format(stream::kTimeIs, static_cast<int>(clock::TickMs() - t0));
  switch (arrival) {
    case Arrival::Whole: return ScanStreamFrames();
    case Arrival::Nothing: m_strLastError = texts::kCannotReceive; return false;
    case Arrival::Part: m_strLastError = texts::kNoEndFlag; return false;
    case Arrival::TooLarge: m_strLastError = texts::kTooLarge; return false;
  }
  return false;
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
  // Flags alternately open and close a frame; a frame that never closes is ignored.
  bool allGood = true;
  bool open = false;
  size_t openFlag = 0;
  for (size_t i = 0; i < n; ++i) {
    if (m_rxBuffer[i] != kFlag) continue;
    if (!open) {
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
  std::array<uint8_t, kRxBufferSize + 1> unstuffed{};
  size_t m = 0;
  for (size_t i = openFlag + 1; i < closeFlag; ++i) {
    if (m_rxBuffer[i] == kEscape && i + 1 < closeFlag) {
      unstuffed[m++] = static_cast<uint8_t>(m_rxBuffer[++i] ^ kEscapeMask);
    } else {
      unstuffed[m++] = m_rxBuffer[i];
    }
  }
  const std::span<const uint8_t> body(unstuffed.data(), m);
  if (!Crc16BodyIntact(body)) {
    m_strLastError = stream::kCrcWrong;
    return false;
  }
  switch (static_cast<stream::Answer>(body[0])) {
    case stream::Answer::Ack:
      // More than a full list in one read is not expected; the surplus is dropped.
      if (m_ackCount < kMaxAcks) m_ackAddress[m_ackCount++] = bytes::Le32(body, 1);
      return true;
    case stream::Answer::Error:
      m_strLastError = stream::StreamErrorText(bytes::Le32(body, 1));
      return false;
    case stream::Answer::Status:
      m_rsp.code = body[0];
      for (size_t i = 0; i < m_rsp.stream.size(); ++i) m_rsp.stream[i] = bytes::At(body, 1 + i);
      return true;
    default: return true;
  }
}

bool CPacket::SendStreamBytes(std::span<const uint8_t> data) {
  m_rsp.code = 0;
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
  while (m_stagePos < m_stageCount) {
    const uint8_t byte = m_stageBuffer[m_stagePos++];
    m_rxBuffer[m_rxCount++] = byte;
    if (byte == kFlag && m_rxCount > 1) break;
  }
  if (m_stagePos == m_stageCount) {
    m_stageCount = 0;
    m_stagePos = 0;
  }
  TraceAnswer();  // one frame, however many reads brought it
  return ScanStreamFrames();
}

}  // namespace k4
