/*
 * Computes the frame CRC one byte at a time through a table built at compile time, and appends it
 * to a buffer.
 */
#include "link/crc16.h"

namespace k4 {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // Bits leave at the low end: i = 1 gives 0x8408 after one step, 0x1189 after eight.
      crc = static_cast<uint16_t>((crc & 1U) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

}  // namespace

// constexpr-built, so it lands in read-only data.
constexpr std::array<uint16_t, 256> kCrc16TableValue = MakeTable();
static_assert(kCrc16TableValue[1] == 0x1189 && kCrc16TableValue[255] == 0x0F78);
const std::array<uint16_t, 256> kCrc16Table = kCrc16TableValue;

uint16_t Crc16Update(uint16_t crc, std::span<const uint8_t> data) {
  for (uint8_t byte : data) {
    // No complement here, so a result can be passed back in to continue over more data.
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16TableValue[(crc ^ byte) & 0xFF]);
  }
  return crc;
}

size_t AppendCrc16(uint8_t* buffer, size_t length) {
  const uint16_t crc = Crc16({buffer, length});
  // Low byte first, or Crc16BodyIntact would not end at kCrc16Residue.
  buffer[length] = static_cast<uint8_t>(crc & 0xFF);
  buffer[length + 1] = static_cast<uint8_t>(crc >> 8);
  return length + 2;
}

}  // namespace k4
