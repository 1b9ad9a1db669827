// DLOAD (boot ROM download mode) command and answer codes, and the fixed request values.
// Numbers on this wire go most significant byte first.
#pragma once

#include <cstdint>

namespace k4::dload {

enum class Command : uint8_t {
  Go = 0x05,
  Nop = 0x06,
  GetParameters = 0x07,
  Reset = 0x0A,
  Write32 = 0x0F,
};

enum class Answer : uint8_t {
  Ack = 0x02,
  Nak = 0x03,
  Parameters = 0x08,
};

constexpr uint8_t ToByte(Command c) { return static_cast<uint8_t>(c); }
constexpr uint8_t ToByte(Answer a) { return static_cast<uint8_t>(a); }

// Where the flash programmer is loaded and started.
inline constexpr uint32_t kProgrammerAddress = 0x00500000;

inline constexpr uint32_t kTimeoutMs = 5000;
inline constexpr uint8_t kNopTries = 1;
inline constexpr uint8_t kResetTries = 3;
inline constexpr uint8_t kGetParametersTries = 3;
inline constexpr uint8_t kGoTries = 1;
inline constexpr uint8_t kWrite32Tries = 3;

}  // namespace k4::dload
