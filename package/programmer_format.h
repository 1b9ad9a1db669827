// The format of the flash programmer image ("armprgXQR.bin") that the build generates
// and that the simulated tablet accepts before it will run it.
//
//   offset 0   8 bytes   signature "K4ARMPRG"
//   offset 8   4 bytes   total file length, little-endian
//   offset 12  4 bytes   CRC-32 (IEEE 802.3, reflected 0xEDB88320) of the bytes from
//                        offset 16 to the end, little-endian
//   offset 16  ...       the programmer's code
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace k4::programmer {

inline constexpr std::array<uint8_t, 8> kSignature = {'K', '4', 'A', 'R', 'M', 'P', 'R', 'G'};
inline constexpr size_t kHeaderSize = 16;

inline uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFU;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
  }
  return ~crc;
}

inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Fills the header of `image` (at least kHeaderSize bytes) for the code that follows it.
inline void Seal(std::span<uint8_t> image) {
  for (size_t i = 0; i < kSignature.size(); ++i) image[i] = kSignature[i];
  const auto length = static_cast<uint32_t>(image.size());
  const uint32_t crc = Crc32(image.subspan(kHeaderSize));
  for (int i = 0; i < 4; ++i) {
    image[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    image[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
}

// True when `image` is a whole, intact programmer.
inline bool IsValid(std::span<const uint8_t> image) {
  if (image.size() < kHeaderSize) return false;
  for (size_t i = 0; i < kSignature.size(); ++i) {
    if (image[i] != kSignature[i]) return false;
  }
  return ReadLe32(image.data() + 8) == image.size() &&
         ReadLe32(image.data() + 12) == Crc32(image.subspan(kHeaderSize));
}

}  // namespace k4::programmer
