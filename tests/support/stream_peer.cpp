/*
 * Helpers that set a packet's buffers directly to test its encoder and decoders, and a scripted
 * peer that answers it over a pty. The buffer helpers need no open port; ScriptedDevice opens one
 * on construction.
 */
#include "support/stream_peer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace k4::test {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes DeviceFrame(const Bytes& payload) { return Framed(payload, true); }

Bytes EncodedRequest(CPacket& packet) {
  packet.EncodeFrame();
  return Bytes(packet.m_txBuffer.begin(), packet.m_txBuffer.begin() + packet.m_txLength);
}

bool DecodeAnswer(CPacket& packet, PacketMode mode, const Bytes& received) {
  packet.m_nMode = mode;
  // The copy has no bounds check: received must fit m_rxBuffer, and its size must fit 16 bits.
  std::copy(received.begin(), received.end(), packet.m_rxBuffer.begin());
  packet.m_rxCount = static_cast<uint16_t>(received.size());
  return packet.DecodeFrame();
}

bool ScanReceived(CPacket& packet, const Bytes& received) {
  // Clears what an earlier scan left behind the new bytes.
  packet.m_rxBuffer.fill(0);
  std::copy(received.begin(), received.end(), packet.m_rxBuffer.begin());
  packet.m_rxCount = static_cast<uint16_t>(received.size());
  return packet.ScanStreamFrames();
}

Bytes ImageHeader40() {
  Bytes header(40);
  // Runs from 0x30 to 0x57, so no header byte needs stuffing.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(0x30 + i);
  return header;
}

ScriptedDevice::ScriptedDevice() { EXPECT_TRUE(packet.OpenPath(peer.SlavePath())); }

void ScriptedDevice::AnswerAll(const std::optional<Bytes>& answer) {
  // The lambda holds its own copy of the answer, so the caller's may go away.
  peer.Serve([answer](const Bytes&) -> std::optional<Answer> {
    if (!answer) return std::nullopt;
    return Answer(*answer);
  });
}

bool ScriptedDevice::Arrived(uint32_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (packet.BytesWaiting() >= count) return true;
    clock::SleepExact(2);
  }
  return false;
}

}  // namespace k4::test
