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

enum class ItemOutcome { Done, Skipped, Failed };

// Writes one saved record and reads it back.
ItemOutcome RestoreItem(Reporter& reporter, CPacket& packet, const NvItemRecord& record) {
  reporter.SetStatusText(Format(texts::kRestoreItem, record.itemId));
  uint16_t status = 0;
  if (packet.DiagNvWrite(record.itemId, record.data, status)) {
    reporter.SetStatusText(Format(texts::kRestoreReadCheck, record.itemId));
  } else {
    reporter.SetStatusText(NvStatusName(status));
    if (status == kNvNotActive || status == kNvReadOnly) return ItemOutcome::Skipped;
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

bool RestoreNvItems(Reporter& reporter, const std::string& path, AfterRestore after) {
  // Taken in one go: a later change of the file cannot reach the device.
  FileFault fault = FileFault::None;
  const auto bytes = ReadBackupFile(path, nullptr, &fault);
  if (!bytes) {
    // Larger than any backup: a file no backup pass wrote.
    reporter.SetStatusText(fault == FileFault::TooLarge ? texts::kRestoreDamaged : texts::kRestoreCannotOpen);
    return false;
  }
  if (!RestoreNvBytes(reporter, *bytes)) return false;
  // Only a pass that handled every record lets go of the backup.
  if (after == AfterRestore::KeepFile) return true;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool RestoreNvBytes(Reporter& reporter, std::span<const uint8_t> bytes) {
  CPacket& packet = *reporter.Document().m_pPacket;
  const auto records = ParseNvBackup(bytes);
  if (!records) {
    reporter.SetStatusText(texts::kRestoreDamaged);
    return false;
  }

  if (!EnterOffline(packet)) {
    reporter.SetStatusText(texts::kRestoreOfflineFailed);
    return false;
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
    return false;
  }

  const uint64_t length = bytes.size();
  for (size_t i = 0; i < records->size(); ++i) {
    const uint64_t offset = static_cast<uint64_t>(i) * kNvRecordSize;
    reporter.SetProgress(static_cast<int>(93 + 6 * offset / length));
    const NvItemRecord& record = (*records)[i];
    if (record.status != kNvDone) continue;  // not saved: nothing to write
    if (RestoreItem(reporter, packet, record) == ItemOutcome::Failed) return false;
  }
  return true;
}

}  // namespace k4
