/*
 * Turns bytes into integers and frames, and back. Each Reader call checks the remaining length
 * first, so a failed read leaves both the position and the output untouched. Writer's integer
 * calls all end in U8 and return the writer, so chained calls append in field order. EncodeFrame
 * adds the flags itself, while DecodeFrameBody expects them already cut off.
 */
#include "sim/wire.h"

#include "link/crc16.h"

namespace k4::sim {

bool Reader::U8(uint8_t& v) {
  if (Remaining() < 1) return false;
  v = m_data[m_pos++];
  return true;
}

bool Reader::Le16(uint16_t& v) {
  if (Remaining() < 2) return false;
  v = static_cast<uint16_t>(m_data[m_pos] | m_data[m_pos + 1] << 8);
  m_pos += 2;
  return true;
}

bool Reader::Le32(uint32_t& v) {
  if (Remaining() < 4) return false;
  v = GetLe32(m_data.data() + m_pos);
  m_pos += 4;
  return true;
}

bool Reader::Be16(uint16_t& v) {
  if (Remaining() < 2) return false;
  v = static_cast<uint16_t>(m_data[m_pos] << 8 | m_data[m_pos + 1]);
  m_pos += 2;
  return true;
}

bool Reader::Be32(uint32_t& v) {
  if (Remaining() < 4) return false;
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would reach
  // the sign bit when shifted by 24.
  v = static_cast<uint32_t>(m_data[m_pos]) << 24 | static_cast<uint32_t>(m_data[m_pos + 1]) << 16 |
      static_cast<uint32_t>(m_data[m_pos + 2]) << 8 | m_data[m_pos + 3];
  m_pos += 4;
  return true;
}

// The result is a view into the reader's data, not a copy, so it must not outlive that buffer.
bool Reader::Take(size_t n, std::span<const uint8_t>& out) {
  if (Remaining() < n) return false;
  out = m_data.subspan(m_pos, n);
  m_pos += n;
  return true;
}

Writer& Writer::U8(uint8_t v) {
  m_bytes.push_back(v);
  return *this;
}

Writer& Writer::Le16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }

Writer& Writer::Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v)).Le16(static_cast<uint16_t>(v >> 16));
}

Writer& Writer::Be16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }

Writer& Writer::Be32(uint32_t v) {
  return Be16(static_cast<uint16_t>(v >> 16)).Be16(static_cast<uint16_t>(v));
}

Writer& Writer::Put(std::span<const uint8_t> data) {
  m_bytes.insert(m_bytes.end(), data.begin(), data.end());
  return *this;
}

Writer& Writer::Text(std::span<const uint8_t> text, size_t width) {
  for (size_t i = 0; i < width; ++i) m_bytes.push_back(i < text.size() ? text[i] : 0);
  return *this;
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Bytes EncodeFrame(std::span<const uint8_t> payload, bool leadingFlag, bool corruptCrc) {
  uint16_t crc = Crc16(payload);
  if (corruptCrc) crc = static_cast<uint16_t>(crc ^ 0x5AA5);
  Bytes out;
  // Worst case: every payload byte and both CRC bytes are escaped (2n + 4), plus two flags.
  out.reserve(2 * payload.size() + 6);
  if (leadingFlag) out.push_back(kFlag);
  auto put = [&out](uint8_t b) {
    if (b == kFlag || b == kEscape) {
      out.push_back(kEscape);
      out.push_back(static_cast<uint8_t>(b ^ kEscapeMask));
    } else {
      out.push_back(b);
    }
  };
  // The CRC covers the payload before stuffing, and its own bytes are stuffed too, since either
  // may equal a flag or escape. A 0x7E goes out as 7D 5E.
  for (uint8_t b : payload) put(b);
  put(static_cast<uint8_t>(crc));
  put(static_cast<uint8_t>(crc >> 8));
  out.push_back(kFlag);
  return out;
}

RawFrame DecodeFrameBody(std::span<const uint8_t> stuffed) {
  RawFrame frame;
  frame.body.reserve(stuffed.size());
  for (size_t i = 0; i < stuffed.size(); ++i) {
    if (stuffed[i] == kEscape) {
      // crcOk is still false here, and the body holds only what was unstuffed so far.
      if (i + 1 == stuffed.size()) return frame;  // dangling escape: damaged
      frame.body.push_back(static_cast<uint8_t>(stuffed[++i] ^ kEscapeMask));
    } else {
      frame.body.push_back(stuffed[i]);
    }
  }
  frame.crcOk = frame.body.size() >= 3 && Crc16BodyIntact(frame.body);
  return frame;
}

uint32_t BlockChecksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  const size_t words = data.size() / 4;
  for (size_t i = 0; i < words; ++i) sum += GetLe32(data.data() + 4 * i);
  const size_t tail = data.size() % 4;
  if (tail != 0) {
    uint32_t value = 0;
    for (size_t i = 0; i < tail; ++i) value |= static_cast<uint32_t>(data[4 * words + i]) << (8 * i);
    // Sign-extends from the tail's top bit: a lone 0x80 gives sign 0x80, mask 0xFFFFFF00 and value
    // 0xFFFFFF80, so it subtracts 128 from the wrapping sum.
    const uint32_t sign = 1U << (8 * tail - 1);
    if ((value & sign) != 0) value |= ~((sign << 1) - 1);
    sum += value;
  }
  return sum;
}

}  // namespace k4::sim
