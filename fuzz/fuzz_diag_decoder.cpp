// The DIAG answer decoder on any intact body: the first two input bytes pick the raw
// length that chooses the version-strings layout, the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "link/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static k4::CPacket packet;
  if (size < 3) return 0;
  const auto rawLength = static_cast<uint16_t>((data[0] | data[1] << 8) % (k4::kRxBufferSize + 1));
  const size_t n = std::min(size - 2, k4::kRxBufferSize);
  std::copy_n(data + 2, n, packet.m_rxBuffer.begin());
  packet.m_rxBodyLength = static_cast<uint32_t>(n);
  packet.m_rxRawLength = rawLength;
  packet.m_rsp.code = packet.m_rxBuffer[0];
  packet.DecodeDiagAnswer();
  return 0;
}
