// The restore pass: offline, item 453, SPC, then every saved record written and read back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/format.h"
#include "context/reporting.h"
#include "nv/nv_items.h"
#include "nv/nv_texts.h"
#include "protocol/diag/diag_commands.h"

namespace k4 {
namespace {

// The whole file as it is at the start of the pass; nothing when it cannot be read.
// Taking it in one go means a later change of the file cannot reach the device.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

bool EnterOffline(CPacket& packet) {
  for (int call = 0; call < 3; ++call) {
    if (packet.DiagOffline()) return true;
    clock::Sleep(200);
  }
  return false;
}

bool SendSpc(CPacket& packet) {
  packet.PrepareDiag(diag::kServiceProgramming);
  return packet.Exchange(diag::kSpcTries, diag::kSpcTimeoutMs);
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

bool RestoreNvItems(Reporter& reporter, const std::string& path) {
  CPacket& packet = *reporter.Document().m_pPacket;
  const auto bytes = ReadWholeFile(path);
  if (!bytes) {
    reporter.SetStatusText(texts::kRestoreCannotOpen);
    return false;
  }
  const auto records = ParseNvBackup(*bytes);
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
  if (!SendSpc(packet)) {
    reporter.SetStatusText(texts::kRestoreSpcFailed);
    return false;
  }

  const uint64_t length = bytes->size();
  for (size_t i = 0; i < records->size(); ++i) {
    const uint64_t offset = static_cast<uint64_t>(i) * kNvRecordSize;
    reporter.SetProgress(static_cast<int>(93 + 6 * offset / length));
    const NvItemRecord& record = (*records)[i];
    if (record.status != kNvDone) continue;  // not saved: nothing to write
    if (RestoreItem(reporter, packet, record) == ItemOutcome::Failed) return false;
  }
  // Only a pass that handled every record lets go of the backup.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace k4
