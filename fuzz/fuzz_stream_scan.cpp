// Any bytes from the port through the streaming frame scan, as one read and as staged
// bytes handed out frame by frame. The first input byte picks the path; one path frames
// the rest itself (valid CRC) so that the decoders behind the CRC are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/packet.h"

namespace {

// Splits `data` at 0x00 into payloads and frames each with a correct CRC and stuffing,
// using the tool's own encoder (raw mode frames the buffer as it stands).
std::vector<uint8_t> FrameEach(const uint8_t* data, size_t size) {
  static k4::CPacket encoder;
  std::vector<uint8_t> out;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0x00) continue;
    encoder.m_nMode = k4::ModeRaw;
    encoder.m_txLength = static_cast<uint32_t>(std::min<size_t>(i - start, 1024));
    std::copy_n(data + start, encoder.m_txLength, encoder.m_txBuffer.begin());
    encoder.EncodeFrame();
    out.push_back(0x7E);
    out.insert(out.end(), encoder.m_txBuffer.begin(),
               encoder.m_txBuffer.begin() + encoder.m_txLength);
    start = i + 1;
  }
  return out;
}

void Check(const k4::CPacket& packet) {
  if (packet.m_ackCount > k4::kMaxAcks || packet.m_rxCount > k4::kRxBufferSize + 1 ||
      packet.m_stageCount > packet.m_stageBuffer.size() ||
      packet.m_stagePos > packet.m_stageCount) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static k4::CPacket packet;  // never opened: reads bring nothing
  if (size < 1) return 0;
  const uint8_t path = data[0] % 3;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (path == 1) bytes = FrameEach(data + 1, size - 1);
  packet.Reset();
  if (path < 2) {
    const size_t n = std::min(bytes.size(), k4::kRxBufferSize);
    std::copy_n(bytes.begin(), n, packet.m_rxBuffer.begin());
    packet.m_rxCount = static_cast<uint16_t>(n);
    packet.ScanStreamFrames();
    Check(packet);
    return 0;
  }
  const size_t n = std::min(bytes.size(), packet.m_stageBuffer.size());
  std::copy_n(bytes.begin(), n, packet.m_stageBuffer.begin());
  packet.m_stageCount = static_cast<uint32_t>(n);
  packet.m_stagePos = 0;
  // Each call consumes at least one byte or keeps an unfinished frame: bounded.
  for (size_t i = 0; i <= n; ++i) {
    packet.ReadStreamFrame();
    Check(packet);
  }
  packet.m_stageCount = 0;
  packet.m_stagePos = 0;
  return 0;
}
