// Little helpers for reading and writing numbers in byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace k4::bytes {

// Appends to a fixed buffer at `pos`, advancing it; the caller sizes the buffer.
inline void PutLe16(uint8_t* out, uint32_t& pos, uint16_t v) {
  out[pos++] = static_cast<uint8_t>(v);
  out[pos++] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* out, uint32_t& pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos++] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutBe16(uint8_t* out, uint32_t& pos, uint16_t v) {
  out[pos++] = static_cast<uint8_t>(v >> 8);
  out[pos++] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* out, uint32_t& pos, uint32_t v) {
  for (int i = 3; i >= 0; --i) out[pos++] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads from a body whose bytes past its end count as 0.
inline uint8_t At(std::span<const uint8_t> body, size_t i) { return i < body.size() ? body[i] : 0; }
inline uint16_t Le16(std::span<const uint8_t> body, size_t i) {
  return static_cast<uint16_t>(At(body, i) | At(body, i + 1) << 8);
}
inline uint32_t Le32(std::span<const uint8_t> body, size_t i) {
  return static_cast<uint32_t>(At(body, i)) | static_cast<uint32_t>(At(body, i + 1)) << 8 |
         static_cast<uint32_t>(At(body, i + 2)) << 16 |
         static_cast<uint32_t>(At(body, i + 3)) << 24;
}
inline uint16_t Be16(std::span<const uint8_t> body, size_t i) {
  return static_cast<uint16_t>(At(body, i) << 8 | At(body, i + 1));
}
inline uint32_t Be32(std::span<const uint8_t> body, size_t i) {
  return static_cast<uint32_t>(At(body, i)) << 24 | static_cast<uint32_t>(At(body, i + 1)) << 16 |
         static_cast<uint32_t>(At(body, i + 2)) << 8 | static_cast<uint32_t>(At(body, i + 3));
}

}  // namespace k4::bytes
