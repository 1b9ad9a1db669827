// NV backup files for tests, laid out by hand: 136-byte records (item, 0, 128 data
// bytes, status, 0; little-endian).
#pragma once

#include <cstdint>
#include <string>

namespace k4::test {

// The simulated tablet's own IMEI, and another tablet's (both with a valid check digit).
inline constexpr const char* kSimImei = "356938035643809";
inline constexpr const char* kOtherImei = "490154203237518";

// A backup with item 22 (filled with `filler`) and item 550 holding `imei`'s fifteen
// digits packed as the tablet keeps them (the first in the high half of byte 1, then
// low, high, ... from byte 2).
std::string BackupFileBytes(const std::string& imei, uint8_t filler = 0x5A);

}  // namespace k4::test
