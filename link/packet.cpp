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

bool CPacket::Exchange(uint8_t tries, uint32_t timeoutMs) {
  if (EncodeFrame() == 0) {
    m_strLastError = texts::kCannotSend;
    return false;
  }
  const std::span<const uint8_t> frame(m_txBuffer.data(), m_txLength);
  // NV reads and writes answer 133 bytes and get a longer settling time.
  const bool nvRequest =
      m_nMode == ModeDiag && m_txLength > 0 && (m_txBuffer[0] == 0x26 || m_txBuffer[0] == 0x27);
  const uint32_t sampleSleepMs = nvRequest ? 30 : 10;

  bool result = true;
  for (unsigned attempt = 0; attempt < tries; ++attempt) {
    if (!SendBytes(frame)) {
      m_strLastError = texts::kCannotSend;
      result = false;
      continue;
    }
    // Wait until the answer has stopped growing: two samples one sleep apart agree.
    const uint64_t t0 = clock::TickMs();
    uint32_t first = 0;
    for (;;) {
      first = BytesWaiting();
      clock::SleepExact(sampleSleepMs);
      const uint32_t second = BytesWaiting();
      if (first >= 1 && second == first) break;
      if (clock::Expired(t0, timeoutMs)) break;
    }
    if (first == 0) {
      m_strLastError = texts::kCannotReceive;
      result = false;
      continue;
    }
    if (first > kRxBufferSize) {
      m_strLastError = texts::kTooLarge;
      result = false;
      continue;
    }
    m_rxCount = static_cast<uint16_t>(Read(m_rxBuffer.data(), first));
    if (m_nMode == ModeRaw) return result;
    if (m_rxCount == 0) {
      m_strLastError = texts::kCannotReceive;
      result = false;
      continue;
    }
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
