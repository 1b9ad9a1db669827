// DIAG command codes and fixed request values.
#pragma once

#include <cstdint>

namespace k4::diag {

inline constexpr uint8_t kReadEsn = 0x01;
inline constexpr uint8_t kNvRead = 0x26;
inline constexpr uint8_t kNvWrite = 0x27;
inline constexpr uint8_t kModeChange = 0x29;
inline constexpr uint8_t kVersionStrings = 0x39;
inline constexpr uint8_t kSwitchToDownloader = 0x3A;
inline constexpr uint8_t kServiceProgramming = 0x41;
inline constexpr uint8_t kSubsystem = 0x4B;
inline constexpr uint8_t kBuildId = 0x7C;

// An NV answer: code, item (2), 128 data bytes, status (2); its CRC follows.
inline constexpr uint32_t kNvAnswerLength = 133;

inline constexpr uint16_t kModeOffline = 1;
inline constexpr uint16_t kModeReset = 2;
// Subsystem 4, command 14: the status poll sent before the switch to download mode.
inline constexpr uint8_t kSubsystemId = 0x04;
inline constexpr uint16_t kSubsystemStatusCommand = 0x000E;

inline constexpr uint8_t kRawProbeByte = 0x0C;

// Tries and time-outs of the caller-built requests.
inline constexpr uint8_t kSpcTries = 3;
inline constexpr uint32_t kSpcTimeoutMs = 15000;
inline constexpr uint8_t kSubsystemTries = 1;
inline constexpr uint32_t kSubsystemTimeoutMs = 5000;

}  // namespace k4::diag
