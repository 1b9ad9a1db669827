// The backup record and file layout, the backup list, the IMEI digits and the NV status
// names: everything of the NV passes that needs no device.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/operator_file.h"
#include "nv/nv_items.h"

namespace k4 {
namespace {

// The backup list as inclusive ranges, ascending; 88 is added by the pass.
constexpr std::pair<uint16_t, uint16_t> kBackupRanges[] = {
    {22, 23},     {90, 90},     {131, 131},   {133, 133},   {141, 141},   {148, 148},
    {447, 447},   {519, 525},   {529, 545},   {550, 550},   {571, 571},   {726, 735},
    {856, 868},   {874, 876},   {878, 878},   {1058, 1061}, {1102, 1105}, {1143, 1155},
    {1161, 1161}, {1163, 1169}, {1173, 1188}, {1196, 1200}, {1284, 1284}, {1297, 1298},
    {1323, 1323}, {1336, 1337}, {1347, 1348}, {1795, 1798}, {1801, 1802}, {1814, 1850},
    {1860, 1874}, {1963, 1964}, {1967, 1968}, {1971, 1972}, {1975, 1976}, {1986, 1986},
    {2009, 2020}, {2030, 2041}, {2055, 2079}, {2521, 2648}, {2724, 2729}, {2736, 2741},
    {2743, 2743}, {2745, 2745}, {2747, 2747}, {2749, 2749}, {2770, 2773}, {3059, 3062},
    {3502, 3505}, {3650, 3652}, {3659, 3662}, {3665, 3665}, {3675, 3676}, {3680, 3683},
    {3690, 3691}, {3693, 3695}, {3706, 3709}, {3759, 3787}, {3819, 3847}, {3849, 3849},
    {3951, 3956}, {3969, 3984}, {4176, 4177}, {4179, 4182}, {4215, 4217}, {4411, 4411},
    {4413, 4413}, {4421, 4421}, {4423, 4423}, {4871, 4872}, {4965, 4965}, {4969, 4970},
    {4974, 4975}, {4979, 4979}, {4990, 4990}, {4994, 4994}};

constexpr bool RangesAscendAndCount() {
  size_t count = 0;
  uint32_t next = 0;
  for (const auto& [first, last] : kBackupRanges) {
    if (first < next || last < first) return false;
    count += static_cast<size_t>(last - first) + 1;
    next = last + 2u;  // adjacent ranges would have been written as one
  }
  return count == kNvBackupListSize;
}
static_assert(RangesAscendAndCount(), "the backup list is 518 numbers in ascending, disjoint ranges");
static_assert(kBackupRanges[0].first == kNvFirstBackupItem);
static_assert(std::end(kBackupRanges)[-1].second < kNvBackupEnd);

constexpr size_t kDataOffset = 4;
constexpr size_t kStatusOffset = kDataOffset + kNvItemDataSize;

}  // namespace

std::array<uint8_t, kNvRecordSize> EncodeNvRecord(const NvItemRecord& record) {
  std::array<uint8_t, kNvRecordSize> out{};
  uint32_t pos = 0;
  bytes::PutLe16(out.data(), pos, record.itemId);
  bytes::PutLe16(out.data(), pos, record.reserved1);
  std::copy(record.data.begin(), record.data.end(), out.begin() + pos);
  pos += kNvItemDataSize;
  bytes::PutLe16(out.data(), pos, record.status);
  bytes::PutLe16(out.data(), pos, record.reserved2);
  return out;
}

NvItemRecord DecodeNvRecord(std::span<const uint8_t, kNvRecordSize> bytes) {
  NvItemRecord record;
  record.itemId = bytes::Le16(bytes, 0);
  record.reserved1 = bytes::Le16(bytes, 2);
  std::copy_n(bytes.begin() + kDataOffset, kNvItemDataSize, record.data.begin());
  record.status = bytes::Le16(bytes, kStatusOffset);
  record.reserved2 = bytes::Le16(bytes, kStatusOffset + 2);
  return record;
}

std::optional<std::vector<NvItemRecord>> ParseNvBackup(std::span<const uint8_t> bytes) {
  // A torn or foreign file must never be half-written into a tablet: a restore that
  // stops at an item the device refuses leaves it offline with its download flag set.
  // Only what a backup pass can write passes: the list's items and 88, each at most once,
  // ascending. The reserved fields are not looked at: files made elsewhere may fill them.
  if (bytes.size() % kNvRecordSize != 0) return std::nullopt;
  const size_t count = bytes.size() / kNvRecordSize;
  if (count > kNvBackupListSize + 1) return std::nullopt;
  std::vector<NvItemRecord> records;
  records.reserve(count);
  for (size_t o = 0; o < bytes.size(); o += kNvRecordSize) {
    const NvItemRecord record = DecodeNvRecord(bytes.subspan(o).first<kNvRecordSize>());
    const bool saved = record.itemId == kNvAlwaysSavedItem || IsBackupItem(record.itemId);
    const bool ascending = records.empty() || records.back().itemId < record.itemId;
    if (!saved || !ascending) return std::nullopt;
    records.push_back(record);
  }
  return records;
}

std::optional<std::vector<uint8_t>> ReadBackupFile(const std::string& path, std::string* error,
                                                   FileFault* fault) {
  return ReadOperatorFile(path, kNvBackupMaxBytes, error, fault);
}

std::optional<std::string> ImeiInBackupBytes(std::span<const uint8_t> bytes) {
  const auto records = ParseNvBackup(bytes);
  if (!records) return std::nullopt;
  for (const NvItemRecord& record : *records) {
    if (record.itemId == kNvImeiItem && record.status == kNvDone) return ImeiDigits(record.data);
  }
  return std::nullopt;
}

std::optional<std::string> ImeiInBackupFile(const std::string& path) {
  const auto bytes = ReadBackupFile(path);
  return bytes ? ImeiInBackupBytes(*bytes) : std::nullopt;
}

bool IsBackupItem(uint16_t item) {
  const auto* it = std::lower_bound(std::begin(kBackupRanges), std::end(kBackupRanges), item,
                                    [](const auto& range, uint16_t n) { return range.second < n; });
  return it != std::end(kBackupRanges) && it->first <= item;
}

std::string ImeiDigits(std::span<const uint8_t, kNvItemDataSize> data) {
  std::string digits;
  digits.reserve(15);
  digits.push_back(static_cast<char>('0' + (data[1] >> 4)));
  for (size_t i = 2; i <= 8; ++i) {
    digits.push_back(static_cast<char>('0' + (data[i] & 0x0F)));
    digits.push_back(static_cast<char>('0' + (data[i] >> 4)));
  }
  return digits;
}

const char* NvStatusName(uint16_t status) {
  static constexpr const char* kNames[] = {
      "NV_DONE_S",      "NV_BUSY_S",    "NV_BADCMD_S",   "NV_FULL_S",
      "NV_FAIL_S",      "NV_NOTACTIVE_S", "NV_BADPARM_S", "NV_READONLY_S",
      "NV_BADTG_S",     "NV_NOMEM_S",   "NV_NOTALLOC_S"};
  if (status < std::size(kNames)) return kNames[status];
  if (status == kNvNoAnswer) return "NV_RWOPFAILED_S";
  return "Unknown status!";
}

std::optional<std::string> KeepEarlierBackup(const std::string& path, std::time_t when) {
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  // The stamp goes before the extension of the last path component only.
  const size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1)) {
    dot = path.size();
  }
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S", &local) == 0) return std::nullopt;
  const std::string stem = path.substr(0, dot) + stamp;
  const std::string extension = path.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    const std::string kept = n == 0 ? stem + extension : Format("%s-%d%s", stem.c_str(), n, extension.c_str());
    // Renamed, not copied, and never over an existing name.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without exclusive rename: a hard link is exclusive too.
    if (::link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (::unlink(path.c_str()) != 0) return std::nullopt;
    return kept;
  }
  return std::nullopt;
}

}  // namespace k4
