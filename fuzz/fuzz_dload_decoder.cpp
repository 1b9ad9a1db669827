// Any answer body through the DLOAD decoder, directly and as a well-framed answer
// through the frame decoder, checking the limits of the parameter record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/crc16.h"
#include "link/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static k4::CPacket packet;
  if (size < 1) return 0;
  packet.Reset();
  packet.m_nMode = k4::ModeDload;
  if (data[0] & 1) {
    // A body as the frame decoder leaves it, CRC or not.
    const size_t n = std::min(size - 1, k4::kRxBufferSize);
    std::copy_n(data + 1, n, packet.m_rxBuffer.begin());
    packet.m_rxBodyLength = static_cast<uint32_t>(n);
    packet.m_rsp.code = n > 0 ? data[1] : 0;
    packet.DecodeDloadAnswer();
  } else {
    // A leading flag, the payload with its CRC appended, no stuffing needed when the
    // payload avoids 0x7D/0x7E: anything else is rejected before the decoder anyway.
    const size_t n = std::min(size - 1, k4::kRxBufferSize / 2 - 4);
    packet.m_rxBuffer[0] = 0x7E;
    std::copy_n(data + 1, n, packet.m_rxBuffer.begin() + 1);
    const size_t body = k4::AppendCrc16(packet.m_rxBuffer.data() + 1, n);
    packet.m_rxBuffer[1 + body] = 0x7E;
    packet.m_rxCount = static_cast<uint16_t>(body + 2);
    packet.DecodeFrame();
  }
  const k4::FlashInfo& info = packet.m_rsp.flashInfo;
  if (info.deviceIndex >= 35 || info.sizeCode >= 7 ||
      std::memchr(info.makerName.data(), 0, info.makerName.size()) == nullptr ||
      std::memchr(info.deviceName.data(), 0, info.deviceName.size()) == nullptr) {
    __builtin_trap();
  }
  return 0;
}
