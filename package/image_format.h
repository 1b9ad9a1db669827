// Byte layouts of the package's own small files: the 40-byte image header, the flash
// partition table ("partition.mbn", 464 bytes) and the user partition table
// ("partition_XQR.mbn", 280 bytes). All numbers are little-endian 32-bit words. The
// synthetic package generator writes these layouts and the tests read them back; the
// tool itself sends the files as they are.
//
// Image header (40 bytes, ten words), in front of an image or in a file of its own:
//   0 image id         4 header version     8 image source offset   12 destination address
//  16 image size      20 code size         24 signature pointer     28 signature size
//  32 cert chain ptr  36 cert chain size
// The image size is the size of the image file the header describes, and equals
// code size + signature size + certificate-chain size; the signature follows the code
// at the destination and the certificate chain follows the signature.
//
// Flash partition table (464 bytes): a 16-byte head {magic1 0x55EE73AA, magic2
// 0xE35EBDDB, version 3, partition count} and 16 entries of 28 bytes {name, 16 bytes
// NUL-padded; offset in erase blocks; length in erase blocks (0xFFFFFFFF: the rest of the
// flash); four attribute bytes: access, type, reserved, which flash}. Unused entries are 0.
//
// User partition table (280 bytes): a 16-byte head {magic1 0xAA7D1B9A, magic2
// 0x1F7D48BC, version 1, partition count} and 11 entries of 24 bytes {name, 16 bytes
// NUL-padded; size in KiB; flags (bit 0: grows to fill the rest)}. Unused entries are 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k4::image {

namespace detail {
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void PutName(uint8_t* p, std::string_view name) {
  for (size_t i = 0; i < 16; ++i)
    p[i] = i < name.size() && i < 15 ? static_cast<uint8_t>(name[i]) : 0;
}
inline std::string GetName(const uint8_t* p) {
  size_t n = 0;
  while (n < 16 && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}
}  // namespace detail

// ---- image header ----

inline constexpr size_t kHeaderSize = 40;

struct ImageHeader {
  uint32_t imageId = 0;
  uint32_t headerVersion = 0;
  uint32_t imageSource = 0;
  uint32_t destination = 0;
  uint32_t imageSize = 0;
  uint32_t codeSize = 0;
  uint32_t signaturePtr = 0;
  uint32_t signatureSize = 0;
  uint32_t certChainPtr = 0;
  uint32_t certChainSize = 0;
  bool operator==(const ImageHeader&) const = default;
};

inline std::array<uint8_t, kHeaderSize> EncodeHeader(const ImageHeader& h) {
  std::array<uint8_t, kHeaderSize> out{};
  const uint32_t words[10] = {h.imageId,      h.headerVersion, h.imageSource,  h.destination,
                              h.imageSize,    h.codeSize,      h.signaturePtr, h.signatureSize,
                              h.certChainPtr, h.certChainSize};
  for (size_t i = 0; i < 10; ++i) detail::PutLe32(out.data() + 4 * i, words[i]);
  return out;
}

// The header at the start of `bytes`; nothing when fewer than 40 bytes are given.
inline std::optional<ImageHeader> DecodeHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  ImageHeader h;
  h.imageId = detail::GetLe32(p + 0);
  h.headerVersion = detail::GetLe32(p + 4);
  h.imageSource = detail::GetLe32(p + 8);
  h.destination = detail::GetLe32(p + 12);
  h.imageSize = detail::GetLe32(p + 16);
  h.codeSize = detail::GetLe32(p + 20);
  h.signaturePtr = detail::GetLe32(p + 24);
  h.signatureSize = detail::GetLe32(p + 28);
  h.certChainPtr = detail::GetLe32(p + 32);
  h.certChainSize = detail::GetLe32(p + 36);
  return h;
}

// The header of an image of `imageSize` bytes laid out as code, signature, cert chain.
inline ImageHeader MakeHeader(uint32_t imageId, uint32_t destination, uint32_t imageSize,
                              uint32_t signatureSize, uint32_t certChainSize) {
  ImageHeader h;
  h.imageId = imageId;
  h.headerVersion = 3;
  h.imageSource = 0;
  h.destination = destination;
  h.imageSize = imageSize;
  h.codeSize = imageSize - signatureSize - certChainSize;
  h.signaturePtr = destination + h.codeSize;
  h.signatureSize = signatureSize;
  h.certChainPtr = h.signaturePtr + signatureSize;
  h.certChainSize = certChainSize;
  return h;
}

// True when the header's own numbers agree with each other and with the image size.
inline bool IsConsistent(const ImageHeader& h, uint64_t imageFileSize) {
  return h.imageSize == imageFileSize &&
         static_cast<uint64_t>(h.codeSize) + h.signatureSize + h.certChainSize == h.imageSize &&
         h.signaturePtr == h.destination + h.codeSize &&
         h.certChainPtr == h.signaturePtr + h.signatureSize;
}

// ---- flash partition table ----

inline constexpr uint32_t kPartitionMagic1 = 0x55EE73AA;
inline constexpr uint32_t kPartitionMagic2 = 0xE35EBDDB;
inline constexpr uint32_t kPartitionVersion = 3;
inline constexpr size_t kPartitionEntries = 16;
inline constexpr size_t kPartitionEntrySize = 28;
inline constexpr size_t kPartitionTableSize = 16 + kPartitionEntries * kPartitionEntrySize;
static_assert(kPartitionTableSize == 464);
inline constexpr uint32_t kGrowToEnd = 0xFFFFFFFF;

struct FlashPartition {
  std::string name;  // at most 15 characters
  uint32_t offsetBlocks = 0;
  uint32_t lengthBlocks = 0;
  std::array<uint8_t, 4> attributes{};  // access, type, reserved, which flash
  bool operator==(const FlashPartition&) const = default;
};

inline std::array<uint8_t, kPartitionTableSize> EncodePartitionTable(
    std::span<const FlashPartition> parts) {
  std::array<uint8_t, kPartitionTableSize> out{};
  const size_t count = parts.size() < kPartitionEntries ? parts.size() : kPartitionEntries;
  detail::PutLe32(out.data() + 0, kPartitionMagic1);
  detail::PutLe32(out.data() + 4, kPartitionMagic2);
  detail::PutLe32(out.data() + 8, kPartitionVersion);
  detail::PutLe32(out.data() + 12, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* e = out.data() + 16 + i * kPartitionEntrySize;
    detail::PutName(e, parts[i].name);
    detail::PutLe32(e + 16, parts[i].offsetBlocks);
    detail::PutLe32(e + 20, parts[i].lengthBlocks);
    for (size_t j = 0; j < 4; ++j) e[24 + j] = parts[i].attributes[j];
  }
  return out;
}

// The partitions of a table; nothing when the size, magic or count is wrong.
inline std::optional<std::vector<FlashPartition>> DecodePartitionTable(
    std::span<const uint8_t> bytes) {
  if (bytes.size() != kPartitionTableSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (detail::GetLe32(p) != kPartitionMagic1 || detail::GetLe32(p + 4) != kPartitionMagic2) {
    return std::nullopt;
  }
  const uint32_t count = detail::GetLe32(p + 12);
  if (count > kPartitionEntries) return std::nullopt;
  std::vector<FlashPartition> parts(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 16 + i * kPartitionEntrySize;
    parts[i].name = detail::GetName(e);
    parts[i].offsetBlocks = detail::GetLe32(e + 16);
    parts[i].lengthBlocks = detail::GetLe32(e + 20);
    for (size_t j = 0; j < 4; ++j) parts[i].attributes[j] = e[24 + j];
  }
  return parts;
}

// ---- user partition table ----

inline constexpr uint32_t kUserMagic1 = 0xAA7D1B9A;
inline constexpr uint32_t kUserMagic2 = 0x1F7D48BC;
inline constexpr uint32_t kUserVersion = 1;
inline constexpr size_t kUserEntries = 11;
inline constexpr size_t kUserEntrySize = 24;
inline constexpr size_t kUserTableSize = 16 + kUserEntries * kUserEntrySize;
static_assert(kUserTableSize == 280);
inline constexpr uint32_t kUserFlagGrow = 1;

struct UserPartition {
  std::string name;  // at most 15 characters
  uint32_t sizeKiB = 0;
  uint32_t flags = 0;
  bool operator==(const UserPartition&) const = default;
};

inline std::array<uint8_t, kUserTableSize> EncodeUserTable(std::span<const UserPartition> parts) {
  std::array<uint8_t, kUserTableSize> out{};
  const size_t count = parts.size() < kUserEntries ? parts.size() : kUserEntries;
  detail::PutLe32(out.data() + 0, kUserMagic1);
  detail::PutLe32(out.data() + 4, kUserMagic2);
  detail::PutLe32(out.data() + 8, kUserVersion);
  detail::PutLe32(out.data() + 12, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    uint8_t* e = out.data() + 16 + i * kUserEntrySize;
    detail::PutName(e, parts[i].name);
    detail::PutLe32(e + 16, parts[i].sizeKiB);
    detail::PutLe32(e + 20, parts[i].flags);
  }
  return out;
}

inline std::optional<std::vector<UserPartition>> DecodeUserTable(std::span<const uint8_t> bytes) {
  if (bytes.size() != kUserTableSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (detail::GetLe32(p) != kUserMagic1 || detail::GetLe32(p + 4) != kUserMagic2)
    return std::nullopt;
  const uint32_t count = detail::GetLe32(p + 12);
  if (count > kUserEntries) return std::nullopt;
  std::vector<UserPartition> parts(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 16 + i * kUserEntrySize;
    parts[i].name = detail::GetName(e);
    parts[i].sizeKiB = detail::GetLe32(e + 16);
    parts[i].flags = detail::GetLe32(e + 20);
  }
  return parts;
}

}  // namespace k4::image
