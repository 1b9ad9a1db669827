// Byte-level building blocks of the simulated tablet: little/big-endian field access
// and the HDLC-like frame codec (0x7E flag, 0x7D escape, CRC-16/X.25 low byte first).
// The device decodes what the tool sends on its own; only the CRC table is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace k4::sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFlag = 0x7E;
inline constexpr uint8_t kEscape = 0x7D;
inline constexpr uint8_t kEscapeMask = 0x20;

// Sequential reader over a payload; reads past the end fail instead of inventing bytes.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : m_data(data) {}
  size_t Remaining() const { return m_data.size() - m_pos; }
  bool U8(uint8_t& v);
  bool Le16(uint16_t& v);
  bool Le32(uint32_t& v);
  bool Be16(uint16_t& v);
  bool Be32(uint32_t& v);
  bool Take(size_t n, std::span<const uint8_t>& out);
  std::span<const uint8_t> Rest() const { return m_data.subspan(m_pos); }

 private:
  std::span<const uint8_t> m_data;
  size_t m_pos = 0;
};

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& Le16(uint16_t v);
  Writer& Le32(uint32_t v);
  Writer& Be16(uint16_t v);
  Writer& Be32(uint32_t v);
  Writer& Put(std::span<const uint8_t> data);
  // Exactly `width` bytes of `text`, cut or NUL-padded.
  Writer& Text(std::span<const uint8_t> text, size_t width);
  Bytes& bytes() { return m_bytes; }
  Bytes Take() { return std::move(m_bytes); }

 private:
  Bytes m_bytes;
};

uint32_t GetLe32(const uint8_t* p);

// A framed answer: optional leading flag, stuffed payload + CRC, trailing flag.
// `corruptCrc` flips the CRC so the tool's check must fail.
Bytes EncodeFrame(std::span<const uint8_t> payload, bool leadingFlag, bool corruptCrc = false);

// One request cut from the byte stream at a flag, unstuffed.
struct RawFrame {
  Bytes body;          // payload + 2 CRC bytes
  bool crcOk = false;  // body intact and at least 3 bytes long
  std::span<const uint8_t> Payload() const {
    return std::span<const uint8_t>(body).first(body.size() >= 2 ? body.size() - 2 : 0);
  }
};

// Unstuffs `stuffed` (the bytes between two flags) and checks its CRC.
RawFrame DecodeFrameBody(std::span<const uint8_t> stuffed);

// The additive checksums of the raw image transfer.
// Sum of the floor(n/4) little-endian words, plus the 1..3 tail bytes taken as a
// little-endian integer sign-extended to 32 bits.
uint32_t BlockChecksum(std::span<const uint8_t> data);

}  // namespace k4::sim
