// NV items: the IMEI check, the backup pass to a file and the restore pass from it.
//
// The backup file is NvItemRecords back to back, nothing else. From the moment the modem's
// file-system image is written until a restore has finished, it is the only copy of the
// tablet's IMEI and calibration, so a pass never destroys an earlier backup, writes
// durably, and a damaged file is refused before anything reaches the device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/operator_file.h"

namespace k4 {

class CPacket;
class Reporter;

inline constexpr size_t kNvItemDataSize = 128;
inline constexpr size_t kNvRecordSize = 136;

// The NV item numbers with a role of their own.
inline constexpr uint16_t kNvImeiItem = 550;
inline constexpr uint16_t kNvFirstBackupItem = 22;
inline constexpr uint16_t kNvAlwaysSavedItem = 88;  // saved though not in the list
inline constexpr uint16_t kNvDownloadFlagItem = 453;
// The backup walks item numbers 0 .. kNvBackupEnd - 1.
inline constexpr uint32_t kNvBackupEnd = 5511;
inline constexpr size_t kNvBackupListSize = 518;  // IsBackupItem's numbers, 88 not among them

// NV status words.
inline constexpr uint16_t kNvDone = 0;
inline constexpr uint16_t kNvNotActive = 5;
inline constexpr uint16_t kNvReadOnly = 7;
inline constexpr uint16_t kNvNoAnswer = 0xFFFF;

// One saved item, in the order of the file: item id, reserved, data, status, reserved.
struct NvItemRecord {
  uint16_t itemId = 0;
  uint16_t reserved1 = 0;  // 0 in every record a backup writes
  std::array<uint8_t, kNvItemDataSize> data{};
  uint16_t status = 0;  // of the last read: 0 read, 5 not active, 0xFFFF no answer, or the device's word
  uint16_t reserved2 = 0;
  bool operator==(const NvItemRecord&) const = default;
};
static_assert(sizeof(NvItemRecord) == kNvRecordSize);

// The one on-disk layout (numbers little-endian whatever the host), written and read here
// only. The reserved fields travel as they are.
std::array<uint8_t, kNvRecordSize> EncodeNvRecord(const NvItemRecord& record);
NvItemRecord DecodeNvRecord(std::span<const uint8_t, kNvRecordSize> bytes);

// The backup file's bytes as the records a restore handles, in file order; nothing when
// the file is damaged: its length is not a whole number of records, or it holds what no
// backup pass writes (an item outside the backup list other than 88, an item twice, items
// out of ascending order). An empty file holds no records. No I/O.
std::optional<std::vector<NvItemRecord>> ParseNvBackup(std::span<const uint8_t> bytes);

// The most a backup pass writes: 519 records. A larger file is no backup of ours.
inline constexpr uint64_t kNvBackupMaxBytes = 70584;

// The whole backup file as it is now; nothing when it cannot be read, is no regular file
// or is larger than a backup (`error`, when given, then says which, naming the file;
// `fault` tells a file too large from one that cannot be read).
std::optional<std::vector<uint8_t>> ReadBackupFile(const std::string& path, std::string* error = nullptr,
                                                   FileFault* fault = nullptr);

// The IMEI that a backup file's bytes hold: the digits of item 550's record when it was
// read (status 0); nothing for a damaged file or one without it.
std::optional<std::string> ImeiInBackupBytes(std::span<const uint8_t> bytes);
// The same for the file at `path` (nothing when it cannot be read).
std::optional<std::string> ImeiInBackupFile(const std::string& path);

// True for the numbers of the backup list (item 88 is not among them).
bool IsBackupItem(uint16_t item);

// The fifteen IMEI digits of item 550's data: the high four bits of d[1], then the low and
// the high four bits of d[2] .. d[8], each as '0' + the value.
std::string ImeiDigits(std::span<const uint8_t, kNvItemDataSize> data);

// The symbolic name of an NV status word ("Unknown status!" for words it does not know).
const char* NvStatusName(uint16_t status);

// When `path` exists, renames it beside itself to <stem>-YYYYMMDD-HHMMSS<ext> (local time
// `when`), adding -1, -2, ... when that name is taken; an existing name is never replaced.
// Returns the kept path, "" when there was nothing to keep, nothing when it could not be kept.
std::optional<std::string> KeepEarlierBackup(const std::string& path, std::time_t when);

// Fifteen decimal digits whose last is the check digit of the first fourteen (Luhn), as
// printed on a label.
bool IsLabelImei(std::string_view digits);

// The tablet's IMEI: the digits of NV item 550, or nothing when it cannot be read.
std::optional<std::string> ReadImei(CPacket& packet);
// True when NV item 550 can be read and is not fifteen zero digits (a wiped item reads as
// zeros or not at all); `imei`, when given, receives the digits read.
bool CheckImei(Reporter& reporter, std::string* imei = nullptr);
// Called when a backup pass has moved an earlier backup aside: its old and new path.
using BackupKeptHook = std::function<void(const std::string& from, const std::string& kept)>;
// fsync as a backup pass makes its file and folder durable: 0, or -1 with errno; tests
// replace it.
using SyncCall = std::function<int(int fd)>;
// Reads the backup items into `path` (durable before it returns true; the file read back
// after its sync equals what was written). `written`, when given, receives those bytes.
bool BackupNvItems(Reporter& reporter, const std::string& path, const BackupKeptHook& onKept = {},
                   std::vector<uint8_t>* written = nullptr, const SyncCall& sync = {});
// What a restore pass came to.
struct NvRestoreResult {
  bool completed = false;  // every record handled; false: the pass stopped
  // Saved items whose write the tablet refused (not active, read-only) and that, read
  // back once, do not hold the saved bytes: given up, so their backup must stay.
  std::vector<uint16_t> notRestored;
  // The pass completed and the tablet has its IMEI item back: nothing lets a session
  // pass without it.
  bool Restored() const;
};
// The line after the success text that names the items not restored, and the words that
// end it when their backup is kept at `path`.
std::string NotRestoredNote(std::span<const uint16_t> items);
std::string NotRestoredKeptAt(const std::string& path);
// What a restore that handled every record does with its file.
enum class AfterRestore { DeleteFile, KeepFile };
// Writes the records of `path` back and checks each; after the last, deletes the file
// unless told to keep it (a file the operator named) or an item was not restored.
NvRestoreResult RestoreNvItems(Reporter& reporter, const std::string& path,
                               AfterRestore after = AfterRestore::DeleteFile);
// Writes the records of a backup's bytes back and checks each (no file involved).
NvRestoreResult RestoreNvBytes(Reporter& reporter, std::span<const uint8_t> bytes);

}  // namespace k4
