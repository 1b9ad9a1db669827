#include "link/packet.h"

#include <algorithm>

#include "base/clock.h"
#include "link/link_texts.h"

namespace k4 {

const char* texts::DiagErrorText(uint8_t answerCode) {
  switch (answerCode) {
    case 0x13: return "Bad command";
    case 0x14: return "The Request packet has invalid or inconsistent parameters";
    case 0x15: return "The Request packet has an invalid length";
    case 0x18: return "the DMSS isn't in a particular mode";
    case 0x42: return "the correct SPC has not yet been entered to unlock service programming";
    case 0x47: return "the correct Security Password has not yet been entered to unlock the phone";
    default: return "unknow reason";
  }
}

CPacket::CPacket() { Reset(); }

CPacket::~CPacket() = default;

void CPacket::Reset() {
  m_strMessage.clear();
  m_streamPayloadLength = 0;
  m_streamPayload.fill(0);
  m_rxCount = 0;
  m_rxBuffer.fill(0);
  m_txLength = 0;
  m_txBuffer.fill(0);
}

void CPacket::WrapLastError(const char* sentence) {
  m_strMessage = Format(sentence, m_strLastError.c_str());
  m_strLastError = m_strMessage;
}

size_t CPacket::Read(uint8_t* buffer, size_t size) {
  const size_t count = CSerial::Read(buffer, size);
  if (m_pTrace != nullptr && count > 0) m_pTrace->Received(m_nMode, std::span(buffer, count));
  return count;
}

size_t CPacket::Write(std::span<const uint8_t> data) {
  const size_t count = CSerial::Write(data);
  if (m_pTrace != nullptr) m_pTrace->Sent(m_nMode, data.first(count));
  return count;
}

bool CPacket::SendBytes(std::span<const uint8_t> data) {
  Purge();
  return Write(data) == data.size();
}

CPacket::Arrival CPacket::ReceiveFrame(uint32_t timeoutMs, size_t& frameEnd) {
  m_rxCount = 0;
  return AwaitFrame(clock::TickMs(), clock::AnswerTimeout(timeoutMs), frameEnd);
}

CPacket::Arrival CPacket::AwaitFrame(uint64_t t0, uint64_t limitMs, size_t& frameEnd) {
  constexpr uint8_t kFlag = 0x7E;
  frameEnd = 0;
  if (!IsOpen()) return Arrival::Nothing;
  const size_t before = m_rxCount;
  bool inFrame = false;
  size_t scanned = 0;
  for (;;) {
    for (; scanned < m_rxCount; ++scanned) {
      if (m_rxBuffer[scanned] != kFlag) {
        inFrame = true;
      } else if (inFrame) {
        frameEnd = scanned + 1;
        return frameEnd > kRxBufferSize ? Arrival::TooLarge : Arrival::Whole;
      }
    }
    if (m_rxCount > kRxBufferSize) return Arrival::TooLarge;
    const uint64_t elapsed = clock::TickMs() - t0;
    // A wait that fails ends like one whose time is up, never as a spin to the deadline.
    if (elapsed > limitMs || !WaitForInput(static_cast<int>(limitMs - elapsed + 1))) {
      // Part of a frame: bytes that came during this wait, or the start of one before it.
      return m_rxCount == before && !inFrame ? Arrival::Nothing : Arrival::Part;
    }
    // One byte of room past the limit: it tells a whole frame of the limit's size from
    // an answer that is too large.
    const size_t got = CSerial::Read(m_rxBuffer.data() + m_rxCount, kRxBufferSize + 1 - m_rxCount);
    if (got == 0) {
      // Woken without data: a hung-up port keeps waking the wait, so it pauses as long as
      // one read window instead of spinning until the time-out.
      clock::SleepExact(kReadWindowMs);
      continue;
    }
    m_rxCount = static_cast<uint16_t>(m_rxCount + got);
  }
}

const char* CPacket::ArrivalReason(Arrival arrival) {
  switch (arrival) {
    case Arrival::Nothing: return texts::kCannotReceive;
    case Arrival::Part: return texts::kNoEndFlag;
    case Arrival::TooLarge: return texts::kTooLarge;
    case Arrival::Whole: break;
  }
  return "";
}

void CPacket::ReadWaiting() {
  while (m_rxCount < kRxBufferSize && BytesWaiting() > 0) {
    const size_t got = CSerial::Read(m_rxBuffer.data() + m_rxCount, kRxBufferSize - m_rxCount);
    if (got == 0) break;
    m_rxCount = static_cast<uint16_t>(m_rxCount + got);
  }
}

void CPacket::ConsumeReceived(size_t count) {
  count = std::min<size_t>(count, m_rxCount);
  if (m_pTrace != nullptr && count > 0) m_pTrace->Received(m_nMode, {m_rxBuffer.data(), count});
  std::copy(m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(count),
            m_rxBuffer.begin() + m_rxCount, m_rxBuffer.begin());
  m_rxCount = static_cast<uint16_t>(m_rxCount - count);
}

void CPacket::TraceAnswer() {
  if (m_pTrace != nullptr && m_rxCount > 0) m_pTrace->Received(m_nMode, {m_rxBuffer.data(), m_rxCount});
}

// Answers without a frame (the raw probe) have no end of their own: the wait ends when
// two samples one sleep apart agree.
bool CPacket::ReceiveUnframed(uint32_t timeoutMs) {
  const uint64_t t0 = clock::TickMs();
  uint32_t first = 0;
  for (;;) {
    first = BytesWaiting();
    clock::SleepExact(kUnframedSampleMs);
    const uint32_t second = BytesWaiting();
    if (first >= 1 && second == first) break;
    if (clock::AnswerExpired(t0, timeoutMs)) break;
  }
  if (first == 0) {
    m_strLastError = texts::kCannotReceive;
    return false;
  }
  if (first > kRxBufferSize) {
    m_strLastError = texts::kTooLarge;
    return false;
  }
  m_rxCount = static_cast<uint16_t>(Read(m_rxBuffer.data(), first));
  return true;
}

bool CPacket::Exchange(uint8_t tries, uint32_t timeoutMs) {
  if (EncodeFrame() == 0) {
    m_strLastError = texts::kCannotSend;
    return false;
  }
  const std::span<const uint8_t> frame(m_txBuffer.data(), m_txLength);
  bool result = true;
  for (unsigned attempt = 0; attempt < tries; ++attempt) {
    if (!SendBytes(frame)) {
      m_strLastError = texts::kCannotSend;
      result = false;
      continue;
    }
    if (m_nMode == ModeRaw) {
      if (!ReceiveUnframed(timeoutMs)) {
        result = false;
        continue;
      }
      return result;
    }
    if (m_nMode == ModeStreaming) {
      if (AwaitStreamAnswer(timeoutMs, true)) return true;
      result = false;
      continue;
    }
    size_t frameEnd = 0;
    const Arrival arrival = ReceiveFrame(timeoutMs, frameEnd);
    // Every byte read is traced; those past the first whole frame are then dropped, as
    // the next try's purge would drop them.
    TraceAnswer();
    if (arrival != Arrival::Whole) {
      m_strLastError = ArrivalReason(arrival);
      result = false;
      continue;
    }
    m_rxCount = static_cast<uint16_t>(frameEnd);
    if (m_nMode == ModeDiag && m_rxBuffer[0] != m_req.code) {
      // Error answers are told by their first byte, before any unstuffing or CRC test.
      m_strLastError = texts::DiagErrorText(m_rxBuffer[0]);
      result = false;
      continue;
    }
    if (DecodeFrame()) return true;
    result = false;
  }
  return result;
}

}  // namespace k4
