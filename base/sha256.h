// SHA-256 digests as lower-case hex text, for telling whether a saved file is still the
// one that was recorded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace k4 {

std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace k4
