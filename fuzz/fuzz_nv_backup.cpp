// Any bytes as an NV backup file: accepted exactly when a backup pass could have written
// it (whole records of listed items or 88, each once, ascending), and then read into
// records that give back exactly the bytes they came from, so nothing of the file is
// lost or invented.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nv/nv_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  // The rules, read straight from the item id bytes.
  bool writable = size % k4::kNvRecordSize == 0;
  int32_t previous = -1;
  for (size_t o = 0; writable && o < size; o += k4::kNvRecordSize) {
    const auto id = static_cast<uint16_t>(data[o] | data[o + 1] << 8);
    writable = (id == 88 || k4::IsBackupItem(id)) && id > previous;
    previous = id;
  }
  const auto records = k4::ParseNvBackup(file);
  if (records.has_value() != writable) __builtin_trap();
  if (!records) return 0;
  if (records->size() * k4::kNvRecordSize != size) __builtin_trap();
  for (size_t i = 0; i < records->size(); ++i) {
    const auto bytes = k4::EncodeNvRecord((*records)[i]);
    if (!std::equal(bytes.begin(), bytes.end(), data + i * k4::kNvRecordSize)) __builtin_trap();
  }
  return 0;
}
