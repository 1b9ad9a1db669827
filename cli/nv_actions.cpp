#include "cli/nv_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/session.h"
#include "nv/nv_items.h"
#include "package/paths.h"

namespace k4::cli {

namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Copies `from` to a new file `to` (0600), durable.
bool CopyFile(const std::string& from, const std::string& to, std::string* why) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    *why = "cannot read " + from;
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  ::unlink(to.c_str());
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create " + to + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(to.c_str());
    *why = "cannot write " + to;
  }
  return ok;
}

}  // namespace

std::optional<std::string> ImeiInBackup(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  const auto records = ParseNvBackup(bytes);
  if (!records) return std::nullopt;
  for (const NvItemRecord& record : *records) {
    if (record.itemId == kNvImeiItem && record.status == kNvDone) return ImeiDigits(record.data);
  }
  return std::nullopt;
}

bool BackupNvToFile(Reporter& reporter, const std::string& path) {
  if (PathExists(path)) {
    reporter.ShowInfoBox(path + " already exists; it is not overwritten.");
    return false;
  }
  if (!CheckImei(reporter)) {
    reporter.ShowInfoBox(LoadString(IDS_IMEI_FAILED));
    return false;
  }
  reporter.SetStatusText(LoadString(IDS_BACKING_UP_NV));
  // The pass writes a file of its own beside the target, which then takes the target's
  // name only if that is still free.
  const std::string dir = DirectoryOf(path);
  const std::string partial = JoinPath(dir, ".k4-nv-backup-" + std::to_string(::getpid()));
  ::unlink(partial.c_str());
  if (!BackupNvItems(reporter, partial)) {
    ::unlink(partial.c_str());
    reporter.ShowInfoBox(LoadString(IDS_BACKUP_FAILED));
    return false;
  }
  const bool linked = ::link(partial.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  ::unlink(partial.c_str());
  if (!linked) {
    reporter.ShowInfoBox("Cannot save " + path + ": " + std::strerror(linkError));
    return false;
  }
  SyncDirectory(dir);
  reporter.SetStatusText("NV items saved to " + path);
  return true;
}

bool RestoreNvFromFile(Reporter& reporter, const std::string& path, bool force) {
  CPacket& packet = *reporter.Document().m_pPacket;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size % kNvRecordSize != 0) {
    reporter.ShowInfoBox(path + " is not an NV backup file.");
    return false;
  }
  std::array<uint8_t, kNvItemDataSize> data{};
  uint16_t status = 0;
  if (!packet.DiagNvRead(kNvImeiItem, data, status)) {
    reporter.ShowInfoBox(LoadString(IDS_IMEI_FAILED));
    return false;
  }
  const std::string tablet = ImeiDigits(data);
  const std::optional<std::string> saved = ImeiInBackup(path);
  if (saved != tablet && !force) {
    reporter.ShowInfoBox("The backup file holds the IMEI " + saved.value_or("(none)") +
                         ", the tablet " + tablet + ": not restored (--force restores it anyway).");
    return false;
  }
  const std::string copy = WorkFilePath(GetWorkFolder(&reporter), kRestoreCopyName);
  std::string why;
  if (copy.empty() || !CopyFile(path, copy, &why)) {
    reporter.ShowInfoBox(why.empty() ? std::string("No working folder.") : why);
    return false;
  }
  reporter.SetStatusText(LoadString(IDS_RESTORING_NV));
  if (!RestoreNvItems(reporter, copy)) {
    ::unlink(copy.c_str());
    reporter.ShowInfoBox(LoadString(IDS_RESTORE_FAILED));
    return false;
  }
  RestartAfterRestore(packet);
  reporter.SetStatusText("NV items restored from " + path);
  return true;
}

}  // namespace k4::cli
