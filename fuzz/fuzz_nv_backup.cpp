// Any bytes as an NV backup file: either refused, or read into records that give back
// exactly the bytes they came from, so nothing of the file is lost or invented.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nv/nv_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const auto records = k4::ParseNvBackup(file);
  if (!records) {
    if (size % k4::kNvRecordSize == 0) __builtin_trap();  // a whole file refused
    return 0;
  }
  if (records->size() * k4::kNvRecordSize != size) __builtin_trap();
  for (size_t i = 0; i < records->size(); ++i) {
    const auto bytes = k4::EncodeNvRecord((*records)[i]);
    if (!std::equal(bytes.begin(), bytes.end(), data + i * k4::kNvRecordSize)) __builtin_trap();
  }
  return 0;
}
