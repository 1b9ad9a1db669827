// CRC-16/X.25 (the HDLC/PPP frame check sequence), shared by every framed protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace k4 {

// Entry i is the reflected CRC of the single byte i (polynomial 0x8408).
extern const std::array<uint16_t, 256> kCrc16Table;

inline constexpr uint16_t kCrc16Init = 0xFFFF;
// Register value (before the final complement) over an intact body, CRC bytes included.
inline constexpr uint16_t kCrc16Residue = 0xF0B8;

// The CRC register after feeding `data` into `crc`; no final complement.
uint16_t Crc16Update(uint16_t crc, std::span<const uint8_t> data);

// The frame check sequence of `data`: initial 0xFFFF, complemented result.
inline uint16_t Crc16(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(Crc16Update(kCrc16Init, data) ^ 0xFFFF);
}

// True when `body` (payload followed by its two CRC bytes) is intact.
inline bool Crc16BodyIntact(std::span<const uint8_t> body) {
  return !body.empty() && Crc16Update(kCrc16Init, body) == kCrc16Residue;
}

// Computes the CRC over the first `length` bytes of `buffer`, writes it low byte first at
// index `length` and returns length + 2. The buffer must have room for the two bytes.
size_t AppendCrc16(uint8_t* buffer, size_t length);

}  // namespace k4
