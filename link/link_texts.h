// Failure reasons of the link layer, as the operator reads them.
#pragma once

#include <cstdint>

namespace k4::texts {

inline constexpr const char* kCannotSend = "Port Cannot Send desired data to the Phone";
inline constexpr const char* kCannotReceive = "Port Cannot Receive Desired Data from the Phone";
inline constexpr const char* kTooLarge = "The Received Data from the Phone is Too Large";
inline constexpr const char* kNoEndFlag = "the Received Data is Wrong without End Flag(0x7e)";
inline constexpr const char* kWrongCrc = "the Received Data is Wrong with Wrong CRC Checksum";

// The reason for a DIAG answer whose first byte is not the request's code.
const char* DiagErrorText(uint8_t answerCode);

}  // namespace k4::texts
