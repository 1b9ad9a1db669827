// FindResource over the table that the package's assembler file defines. Built once per
// package library (k4res_small, k4res_full), each with its own table.
#include <cstdint>

#include "context/string_table.h"
#include "package/resources.h"

namespace {

// One row of the table: the id, the bytes' offset from the table's start, their size.
// Offsets keep the table free of relocations; the bytes sit in the same section.
struct PackageEntry {
  uint64_t id;
  uint64_t offset;
  uint64_t size;
};

}  // namespace

extern "C" {
extern const PackageEntry k4_package_table[] __attribute__((visibility("hidden")));
extern const uint64_t k4_package_count __attribute__((visibility("hidden")));
}

namespace k4 {

std::optional<std::span<const uint8_t>> FindResource(std::string_view type, int id) {
  if (!EqualsIgnoreAsciiCase(type, kResourceType) || id < 0) return std::nullopt;
  // The table and the bytes are one block of the section: offsets count from its start.
  const auto* base = reinterpret_cast<const uint8_t*>(k4_package_table);
  for (uint64_t i = 0; i < k4_package_count; ++i) {
    const PackageEntry& entry = k4_package_table[i];
    if (entry.id == static_cast<uint64_t>(id)) {
      return std::span<const uint8_t>(base + entry.offset, static_cast<size_t>(entry.size));
    }
  }
  return std::nullopt;
}

}  // namespace k4
