/*
 * Builds a backup of two back-to-back records in memory; only the item number and the data are
 * filled in, so the other bytes stay zero.
 */
#include "support/nv_fixture.h"

#include <algorithm>
#include <array>

namespace k4::test {

std::string BackupFileBytes(const std::string& imei, uint8_t filler) {
  auto record = [](uint16_t item, const std::array<uint8_t, 128>& data) {
    std::string r(136, '\0');
    r[0] = static_cast<char>(item & 0xFF);
    r[1] = static_cast<char>(item >> 8);
    std::copy(data.begin(), data.end(), r.begin() + 4);
    return r;
  };
  std::array<uint8_t, 128> item22{};
  item22.fill(filler);
  std::array<uint8_t, 128> imeiData{};
  imeiData[0] = 0x08;
  // For 356938035643809 this is 0x3A and the loop's first byte 0x65; the loop reads up to index
  // 14, so fifteen digits must be there.
  imeiData[1] = static_cast<uint8_t>(((imei[0] - '0') << 4) | 0x0A);
  for (size_t i = 0; i < 7; ++i) {
    imeiData[2 + i] =
        static_cast<uint8_t>((imei[1 + 2 * i] - '0') | ((imei[2 + 2 * i] - '0') << 4));
  }
  return record(22, item22) + record(550, imeiData);
}

}  // namespace k4::test
