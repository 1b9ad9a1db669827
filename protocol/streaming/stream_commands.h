// Streaming download protocol (spoken by the flash programmer): request and answer codes
// and the fixed request values. Numbers on this wire are little-endian, except the image
// length of the image-size request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace k4::stream {

enum class Command : uint8_t {
  Hello = 0x01,
  Write = 0x07,
  Nop = 0x09,
  Reset = 0x0B,
  Close = 0x15,
  SecurityMode = 0x17,
  PartitionTable = 0x19,
  OpenMultiImage = 0x1B,
  ImageSize = 0x1D,
};

enum class Answer : uint8_t {
  HelloAnswer = 0x02,
  Ack = 0x08,
  NopAnswer = 0x0A,
  ResetAnswer = 0x0C,
  Error = 0x0D,
  CloseAnswer = 0x16,
  SecurityModeAnswer = 0x18,
  PartitionTable = 0x1A,
  OpenMultiImageAnswer = 0x1C,
  Status = 0x1E,
};

// The status byte of a partition-table answer.
enum class PartitionStatus : uint8_t { Accepted = 0, OverrideRequired = 1 };

constexpr uint8_t ToByte(Command c) { return static_cast<uint8_t>(c); }
constexpr uint8_t ToByte(Answer a) { return static_cast<uint8_t>(a); }

// The answer that ends the wait of a request (any other answer is read past); nothing
// for a request that has no answer of its own (the image size: status records answer it).
constexpr std::optional<Answer> AnswerOf(uint8_t request) {
  switch (static_cast<Command>(request)) {
    case Command::Hello: return Answer::HelloAnswer;
    case Command::Write: return Answer::Ack;
    case Command::Nop: return Answer::NopAnswer;
    case Command::Reset: return Answer::ResetAnswer;
    case Command::Close: return Answer::CloseAnswer;
    case Command::SecurityMode: return Answer::SecurityModeAnswer;
    case Command::PartitionTable: return Answer::PartitionTable;
    case Command::OpenMultiImage: return Answer::OpenMultiImageAnswer;
    case Command::ImageSize: break;
  }
  return std::nullopt;
}

// Hello: the greeting text (sent without terminator), version, compatible version, features.
inline constexpr char kHelloText[] = "QCOM fast download protocol host";
inline constexpr uint8_t kHelloVersion = 0x02;
inline constexpr uint8_t kHelloCompatibleVersion = 0x02;
inline constexpr uint8_t kHelloFeatureBits = 0x03;

inline constexpr uint8_t kNopParameter = 0x11;
inline constexpr uint8_t kSecurityMode = 0x01;
// The bytes between the code and the image length of the image-size request.
inline constexpr std::array<uint8_t, 4> kImageSizePrefix = {0x00, 0x60, 0x00, 0x00};

// What an open-multi-image request carries after the type byte, by image type.
enum class ImagePayload : uint8_t { TypeOnly, TypeAndPayload, CodeOnly };
constexpr ImagePayload ImagePayloadOf(uint8_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 11:
    case 20:
    case 21: return ImagePayload::TypeOnly;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: return ImagePayload::TypeAndPayload;
    default: return ImagePayload::CodeOnly;
  }
}

// Tries and time-outs.
inline constexpr uint32_t kSecurityTimeoutMs = 15000;
inline constexpr uint8_t kPartitionTries = 3;
inline constexpr uint32_t kPartitionTimeoutMs = 20000;
inline constexpr uint8_t kOpenTries = 3;
inline constexpr uint32_t kOpenTimeoutMs = 20000;
inline constexpr int kWriteAttempts = 5;
inline constexpr uint32_t kWriteTimeoutMs = 8000;
inline constexpr uint32_t kWriteRetryPauseMs = 1000;
inline constexpr uint32_t kCloseTimeoutMs = 10000;

}  // namespace k4::stream
