// The HDLC-like frame shared by all three protocols: payload, CRC-16 low byte first,
// 0x7D/0x20 stuffing, trailing 0x7E; DLOAD and streaming frames also start with 0x7E.
#include <algorithm>

#include "link/crc16.h"
#include "link/link_texts.h"
#include "link/packet.h"

namespace k4 {
namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeMask = 0x20;

bool HasLeadingFlag(PacketMode mode) { return mode == ModeDload || mode == ModeStreaming; }

}  // namespace

uint32_t CPacket::EncodeFrame() {
  if (m_nMode != ModeRaw) {
    m_txLength = 0;
    switch (m_nMode) {
      case ModeDiag: BuildDiagRequest(); break;
      case ModeDload: BuildDloadRequest(); break;
      case ModeStreaming: BuildStreamRequest(); break;
      case ModeRaw: break;
    }
  }
  // The CRC and worst-case stuffing must fit: a longer payload is refused, not cut.
  if (m_txLength > kMaxFramePayload) {
    m_txLength = 0;
    return 0;
  }
  const size_t body = AppendCrc16(m_txBuffer.data(), m_txLength);

  std::array<uint8_t, kTxBufferSize> stuffed{};
  size_t n = 0;
  for (size_t i = 0; i < body; ++i) {
    const uint8_t byte = m_txBuffer[i];
    if (byte == kFlag || byte == kEscape) {
      stuffed[n++] = kEscape;
      stuffed[n++] = static_cast<uint8_t>(byte ^ kEscapeMask);
    } else {
      stuffed[n++] = byte;
    }
  }
  size_t out = 0;
  if (HasLeadingFlag(m_nMode)) m_txBuffer[out++] = kFlag;
  std::copy_n(stuffed.begin(), n, m_txBuffer.begin() + static_cast<std::ptrdiff_t>(out));
  out += n;
  m_txBuffer[out++] = kFlag;
  m_txLength = static_cast<uint32_t>(out);
  return m_txLength;
}

bool CPacket::DecodeFrame() {
  size_t n = std::min<size_t>(m_rxCount, kRxBufferSize);
  m_rxRawLength = static_cast<uint16_t>(n);
  size_t start = 0;
  if (HasLeadingFlag(m_nMode)) {
    if (n == 0 || m_rxBuffer[0] != kFlag) {
      // The receive buffer has one byte of room beyond the 2,048 that may arrive.
      std::copy_backward(m_rxBuffer.begin(), m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(n),
                         m_rxBuffer.begin() + static_cast<std::ptrdiff_t>(n) + 1);
      m_rxBuffer[0] = kFlag;
      ++n;
    }
    start = 1;
  }
  while (n >= 2 && m_rxBuffer[n - 2] == kFlag) --n;

  std::array<uint8_t, kRxBufferSize + 1> unstuffed{};
  size_t m = 0;
  for (size_t i = start; i < n; ++i) {
    if (m_rxBuffer[i] == kEscape && i + 1 < n) {
      unstuffed[m++] = static_cast<uint8_t>(m_rxBuffer[++i] ^ kEscapeMask);
    } else if (m_rxBuffer[i] == kEscape) {
      // A lone escape at the very end: keep it, so the frame fails the end-flag test.
      unstuffed[m++] = kEscape;
    } else {
      unstuffed[m++] = m_rxBuffer[i];
    }
  }
  if (m == 0 || unstuffed[m - 1] != kFlag) {
    m_strLastError = texts::kNoEndFlag;
    return false;
  }
  --m;
  std::copy_n(unstuffed.begin(), m, m_rxBuffer.begin());
  if (!Crc16BodyIntact({m_rxBuffer.data(), m})) {
    m_strLastError = texts::kWrongCrc;
    return false;
  }
  m_rxBodyLength = static_cast<uint32_t>(m);
  m_rxCount = 0;
  m_rsp.code = m_rxBuffer[0];
  switch (m_nMode) {
    case ModeDiag: return DecodeDiagAnswer();
    case ModeDload: return DecodeDloadAnswer();
    case ModeStreaming: return CheckStreamAnswer();
    case ModeRaw: return false;
  }
  return false;
}

}  // namespace k4
