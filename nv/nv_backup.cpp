// The IMEI check and the backup pass.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/format.h"
#include "base/write_all.h"
#include "context/reporting.h"
#include "nv/nv_items.h"
#include "nv/nv_texts.h"

namespace k4 {
namespace {

// The backup file while a pass fills it. Every write is checked; Commit makes the file
// and its name durable, so that a pass reports success only for a backup that survives
// a power cut.
class BackupFile {
 public:
  BackupFile(const std::string& path, const SyncCall& sync) : m_path(path), m_sync(sync) {
    // Created afresh; the earlier file has been moved aside, so nothing is truncated.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  ~BackupFile() { Close(); }
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  bool Append(const NvItemRecord& record) {
    const auto bytes = EncodeNvRecord(record);
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return WriteAll(m_fd, bytes);
  }

  // What was written, in order.
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

  bool Commit() {
    if (Sync(m_fd) != 0) return false;
    if (!Close()) return false;
    const size_t slash = m_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool synced = Sync(dir) == 0;
    ::close(dir);
    return synced;
  }

  bool Close() {
    if (m_fd < 0) return true;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    return closed;
  }

 private:
  int Sync(int fd) const { return m_sync ? m_sync(fd) : ::fsync(fd); }
  std::string m_path;
  SyncCall m_sync;
  std::vector<uint8_t> m_bytes;
  int m_fd = -1;
};

// The pass's read of one item into the record: the record's zero data goes out as the
// request's data, the answer and the status come back into it.
bool ReadItem(CPacket& packet, NvItemRecord& record) {
  return packet.DiagNvRead(record.itemId, record.data, record.status);
}

}  // namespace

bool IsLabelImei(std::string_view digits) {
  if (digits.size() != 15) return false;
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    int digit = digits[i] - '0';
    // From the right, every second digit counts twice (its digits summed).
    if (i % 2 == 1) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
  }
  return sum % 10 == 0;
}

std::optional<std::string> ReadImei(CPacket& packet) {
  std::array<uint8_t, kNvItemDataSize> data{};
  uint16_t status = 0;
  if (!packet.DiagNvRead(kNvImeiItem, data, status)) return std::nullopt;
  return ImeiDigits(data);
}

bool CheckImei(Reporter& reporter, std::string* imei) {
  const std::optional<std::string> digits = ReadImei(*reporter.Document().m_pPacket);
  if (!digits) return false;
  if (imei != nullptr) *imei = *digits;
  return std::any_of(digits->begin(), digits->end(), [](char c) { return c != '0'; });
}

bool BackupNvItems(Reporter& reporter, const std::string& path, const BackupKeptHook& onKept,
                   std::vector<uint8_t>* written, const SyncCall& sync) {
  CPacket& packet = *reporter.Document().m_pPacket;
  const auto kept = KeepEarlierBackup(path, std::time(nullptr));
  if (!kept) {
    // The earlier backup cannot be moved aside: it is never overwritten instead.
    reporter.SetStatusText(texts::kBackupCreateFailed);
    return false;
  }
  if (!kept->empty() && onKept) onKept(path, *kept);
  if (!kept->empty()) reporter.ShowInfoBox(Format(texts::kEarlierBackupKept, kept->c_str()));

  BackupFile file(path, sync);
  if (!file.IsOpen()) {
    reporter.SetStatusText(texts::kBackupCreateFailed);
    return false;
  }
  for (uint32_t n = 0; n < kNvBackupEnd; ++n) {
    reporter.SetProgress(static_cast<int>(static_cast<double>(n) / kNvBackupEnd * 6));
    NvItemRecord record;
    const auto item = static_cast<uint16_t>(n);
    if (item != kNvAlwaysSavedItem && !IsBackupItem(item)) continue;
    record.itemId = item;
    reporter.SetStatusText(Format(texts::kBackupItem, n));
    if (!ReadItem(packet, record) && record.status != kNvNotActive) {
      clock::Sleep(1000);
      reporter.SetStatusText(texts::kBackupAgain);
      if (!ReadItem(packet, record) && (item == kNvFirstBackupItem || item == kNvImeiItem)) {
        // The records so far stay on disk; the session does not go on from here.
        file.Commit();
        return false;
      }
    }
    if (!file.Append(record)) {
      reporter.SetStatusText(texts::kBackupCreateFailed);
      return false;
    }
  }
  // What is on disk must be what was read: the restore writes these bytes.
  if (!file.Commit() || ReadBackupFile(path) != file.Bytes()) {
    reporter.SetStatusText(texts::kBackupCreateFailed);
    return false;
  }
  if (written != nullptr) *written = file.Bytes();
  return true;
}

}  // namespace k4
