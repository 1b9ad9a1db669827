// Texts of the DLOAD requests: the negative-acknowledgement reasons and the failure
// sentences.
#pragma once

#include <cstdint>

namespace k4::dload {

// The reason text of a negative acknowledgement 1..12; the empty text for any other.
const char* DloadNakText(uint16_t reason);

inline constexpr const char* kNopFailed = "Cannot Do No Operation, Since %s";
inline constexpr const char* kResetFailed = "Cannot Reset the Phone, Since %s";
inline constexpr const char* kGetParametersFailed = "Cannot Get flash Information, Since %s";
inline constexpr const char* kGoFailed = "Cannot begin execution at an address, Since %s";
inline constexpr const char* kWrite32Failed = "Write a Block of Data to Memory Failed, Since %s";

// The programmer upload: the file is missing or locked, or shorter than it said.
inline constexpr const char* kCannotOpenProgrammer = "Can't open the armprg.bin!";
inline constexpr const char* kCannotReadProgrammer = "Can't read the whole armprg.bin!";

// A block the caller asked for that cannot be sent; wrapped into kWrite32Failed.
inline constexpr const char* kBlockTooLong = "the block of %u bytes is longer than %u bytes";
inline constexpr const char* kBlockShort = "the block of %u bytes has only %zu bytes of data";

}  // namespace k4::dload
