/*
 * Hashes a span of bytes in one pass with Nettle and spells the digest as 64 lower-case hex
 * digits, so two results compare as plain strings.
 */
#include "base/sha256.h"

#include <nettle/sha2.h>

#include <array>

namespace k4 {
namespace {

std::string Hex(const std::array<uint8_t, SHA256_DIGEST_SIZE>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const uint8_t b : digest) {
    // The high half goes first: 0x3A becomes "3a".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

}  // namespace

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return Hex(digest);
}

}  // namespace k4
