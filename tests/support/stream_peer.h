// The device's side of the DLOAD and streaming frames, for tests: answers framed the
// way a loader or programmer sends them (by the peer's own framer, not the tool's
// encoder), plus short ways to look at what the tool builds and decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/packet.h"
#include "support/pty_peer.h"

namespace k4::test {

Bytes operator+(Bytes a, const Bytes& b);

// 7E, payload and CRC-16 (low byte first) with 0x7D/0x20 stuffing, 7E.
Bytes DeviceFrame(const Bytes& payload);
inline Bytes DeviceFrame(const std::string& hexPayload) { return DeviceFrame(Hex(hexPayload)); }

// The frame the tool builds for the request now in the packet's fields.
Bytes EncodedRequest(CPacket& packet);

// Hands `received` to the single-frame decoder in `mode`, as the exchange would.
bool DecodeAnswer(CPacket& packet, PacketMode mode, const Bytes& received);

// Puts `received` into the receive buffer and runs the streaming frame scan.
bool ScanReceived(CPacket& packet, const Bytes& received);

// 40 distinct bytes standing in for an image header.
Bytes ImageHeader40();

// A packet whose port is the slave of a scripted peer.
struct ScriptedDevice {
  PtyPeer peer;
  CPacket packet;
  ScriptedDevice();
  // Answers every request with `answer`; stays silent when it is empty.
  void AnswerAll(const std::optional<Bytes>& answer);
  // Waits (bounded) until the packet's port has at least `count` bytes waiting.
  bool Arrived(uint32_t count);
};

}  // namespace k4::test
