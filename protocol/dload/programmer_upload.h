// The upload of the flash programmer into the device's RAM through the boot ROM's
// download mode.
#pragma once

#include <cstdint>
#include <string>

namespace k4 {

class Reporter;

inline constexpr uint32_t kProgrammerLoadAddress = 0x00500000;

// Writes the programmer file at `path` to 0x00500000 onwards in 1,017-byte blocks, in
// address order, each acknowledged before the next is read. An empty file is sent as one
// block of length 0. False when the file cannot be opened (the reason also in a message
// box) or a block was refused or lost; the reason stands in m_strLastError.
bool UploadProgrammer(Reporter& reporter, const std::string& path);

}  // namespace k4
