// Any bytes from the port through the frame decoder of each mode, and the DIAG decoder
// with every raw length that selects a version-strings layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "link/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static k4::CPacket packet;
  if (size < 1) return 0;
  const auto mode = static_cast<k4::PacketMode>(data[0] % 4);
  const uint8_t requestCode = size > 1 ? data[1] : 0;
  const size_t n = std::min(size - 1, k4::kRxBufferSize);
  packet.Reset();
  packet.m_nMode = mode;
  packet.m_req.code = requestCode;
  std::copy_n(data + 1, n, packet.m_rxBuffer.begin());
  packet.m_rxCount = static_cast<uint16_t>(n);
  packet.DecodeFrame();
  return 0;
}
