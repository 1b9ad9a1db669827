// The restore pass: offline, item 453, SPC, then every saved record written and read back.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/format.h"
#include "context/reporting.h"
#include "nv/nv_items.h"
#include "nv/nv_texts.h"

namespace k4 {
namespace {

bool EnterOffline(CPacket& packet) {
  for (int call = 0; call < 3; ++call) {
    if (packet.DiagOffline()) return true;
    clock::Sleep(200);
  }
  return false;
}

enum class ItemOutcome { Done, NotRestored, Failed };

// A write refused as not active or read-only may still have left the item as saved (a
// read-only item that never changed): one read, as the backup pass reads, tells.
ItemOutcome CheckRefusedItem(CPacket& packet, const NvItemRecord& record) {
  std::array<uint8_t, kNvItemDataSize> held{};
  uint16_t status = 0;
  const bool read = packet.DiagNvRead(record.itemId, held, status);
  return read && held == record.data ? ItemOutcome::Done : ItemOutcome::NotRestored;
}

// Writes one saved record and reads it back.
ItemOutcome RestoreItem(Reporter& reporter, CPacket& packet, const NvItemRecord& record) {
  reporter.SetStatusText(Format(texts::kRestoreItem, record.itemId));
  uint16_t status = 0;
  if (packet.DiagNvWrite(record.itemId, record.data, status)) {
    reporter.SetStatusText(Format(texts::kRestoreReadCheck, record.itemId));
  } else {
    reporter.SetStatusText(NvStatusName(status));
    if (status == kNvNotActive || status == kNvReadOnly) return CheckRefusedItem(packet, record);
    clock::Sleep(2000);
    reporter.SetStatusText(texts::kRestoreAgain);
    if (!packet.DiagNvWrite(record.itemId, record.data, status)) return ItemOutcome::Failed;
  }
  // Some items are indexed by their first byte, so the read asks for the same index.
  std::array<uint8_t, kNvItemDataSize> readBack{};
  readBack[0] = record.data[0];
  if (!packet.DiagNvRead(record.itemId, readBack, status)) {
    reporter.SetStatusText(NvStatusName(status));
    return ItemOutcome::Failed;
  }
  return readBack == record.data ? ItemOutcome::Done : ItemOutcome::Failed;
}

}  // namespace

bool NvRestoreResult::Restored() const {
  return completed && std::find(notRestored.begin(), notRestored.end(), kNvImeiItem) == notRestored.end();
}

std::string NotRestoredNote(std::span<const uint16_t> items) {
  std::string list;
  for (const uint16_t item : items) list += (list.empty() ? "" : ", ") + std::to_string(item);
  return Format(texts::kItemsNotRestored, static_cast<int>(items.size()), list.c_str());
}

std::string NotRestoredKeptAt(const std::string& path) {
  return Format(texts::kItemsNotRestoredKept, path.c_str());
}

NvRestoreResult RestoreNvItems(Reporter& reporter, const std::string& path, AfterRestore after) {
  // Taken in one go: a later change of the file cannot reach the device.
  FileFault fault = FileFault::None;
  const auto bytes = ReadBackupFile(path, nullptr, &fault);
  if (!bytes) {
    // Larger than any backup: a file no backup pass wrote.
    reporter.SetStatusText(fault == FileFault::TooLarge ? texts::kRestoreDamaged : texts::kRestoreCannotOpen);
    return {};
  }
  NvRestoreResult result = RestoreNvBytes(reporter, *bytes);
  // Only a pass that gave nothing up lets go of the backup.
  if (!result.completed || !result.notRestored.empty() || after == AfterRestore::KeepFile) return result;
  result.completed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  return result;
}

NvRestoreResult RestoreNvBytes(Reporter& reporter, std::span<const uint8_t> bytes) {
  CPacket& packet = *reporter.Document().m_pPacket;
  NvRestoreResult result;
  const auto records = ParseNvBackup(bytes);
  if (!records) {
    reporter.SetStatusText(texts::kRestoreDamaged);
    return result;
  }

  if (!EnterOffline(packet)) {
    reporter.SetStatusText(texts::kRestoreOfflineFailed);
    return result;
  }
  clock::Sleep(1000);
  std::array<uint8_t, kNvItemDataSize> flag{};
  flag[0] = 1;
  uint16_t status = 0;
  packet.DiagNvWrite(kNvDownloadFlagItem, flag, status);  // its result does not matter
  clock::Sleep(200);
  reporter.SetStatusText(texts::kRestoreSendSpc);
  if (!packet.DiagSendSpc()) {
    reporter.SetStatusText(texts::kRestoreSpcFailed);
    return result;
  }

  const uint64_t length = bytes.size();
  for (size_t i = 0; i < records->size(); ++i) {
    const uint64_t offset = static_cast<uint64_t>(i) * kNvRecordSize;
    reporter.SetProgress(static_cast<int>(93 + 6 * offset / length));
    const NvItemRecord& record = (*records)[i];
    if (record.status != kNvDone) continue;  // not saved: nothing to write
    switch (RestoreItem(reporter, packet, record)) {
      case ItemOutcome::Done: break;
      case ItemOutcome::NotRestored: result.notRestored.push_back(record.itemId); break;
      case ItemOutcome::Failed: return result;
    }
  }
  result.completed = true;
  return result;
}

}  // namespace k4
