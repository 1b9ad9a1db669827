#include "cli/nv_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/write_all.h"
#include "context/reporting.h"
#include "context/string_table.h"
#include "engine/session.h"
#include "nv/nv_items.h"
#include "package/paths.h"
#include "cli/publish_file.h"

namespace k4::cli {

namespace {

// Writes `bytes` to the new file `to` (0600), durable.
bool WriteNewFile(const std::string& to, std::span<const uint8_t> bytes, std::string* why) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create " + to + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(to.c_str());
    *why = "cannot write " + to;
  }
  return ok;
}

// A name of our own for a pass's file in the working folder (`stem` "nv-backup" or
// "nv-restore"): unique, so that a leftover of an earlier run, or the operator's own
// file, is never taken or deleted.
std::optional<std::string> NewPartialName(const std::string& folder, const std::string& stem) {
  std::string name = JoinPath(folder, "." + stem + "-XXXXXX");
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // The backup pass creates its file exclusively; the name stays ours in the private
  // folder that only this copy (it holds the lock) writes to.
  ::unlink(name.c_str());
  return name;
}

}  // namespace

bool BackupNvToFile(Reporter& reporter, const std::string& path, const PublishSteps& steps) {
  if (PathExists(path)) {
    reporter.ShowInfoBox(path + " already exists; it is not overwritten.");
    return false;
  }
  if (!CheckImei(reporter)) {
    reporter.ShowInfoBox(LoadString(IDS_IMEI_FAILED));
    return false;
  }
  // The pass fills a file of its own in the working folder, which then takes the
  // target's name only if that is still free.
  const std::string folder = GetWorkFolder(&reporter);
  const std::optional<std::string> partial =
      folder.empty() ? std::nullopt : NewPartialName(folder, "nv-backup");
  if (!partial) {
    reporter.ShowInfoBox("No working folder for the NV backup.");
    return false;
  }
  reporter.SetStatusText(LoadString(IDS_BACKING_UP_NV));
  if (!BackupNvItems(reporter, *partial)) {
    ::unlink(partial->c_str());  // incomplete: not a backup anyone can use
    reporter.ShowInfoBox(LoadString(IDS_BACKUP_FAILED));
    return false;
  }
  std::string why;
  if (!PublishFile(*partial, path, &why, steps)) {
    std::string text = "Cannot save " + path + ": " + why + ".";
    if (PathExists(*partial)) text += " The NV backup is kept as " + *partial + ".";
    reporter.ShowInfoBox(text);
    return false;
  }
  reporter.SetStatusText("NV items saved to " + path);
  return true;
}

bool RestoreNvFromFile(Reporter& reporter, const std::string& path, bool force) {
  CPacket& packet = *reporter.Document().m_pPacket;
  // Read once: the IMEI check and the restore use the same bytes.
  std::string why;
  const std::optional<std::vector<uint8_t>> bytes = ReadBackupFile(path, &why);
  if (!bytes) {
    reporter.ShowInfoBox(why);
    return false;
  }
  if (bytes->size() % kNvRecordSize != 0 || !ParseNvBackup(*bytes)) {
    reporter.ShowInfoBox(path + " is not an NV backup file.");
    return false;
  }
  // A tablet whose IMEI cannot be read (a wiped one) counts as another tablet.
  const std::optional<std::string> tablet = ReadImei(packet);
  const std::optional<std::string> saved = ImeiInBackupBytes(*bytes);
  if ((!tablet || saved != tablet) && !force) {
    reporter.ShowInfoBox("The backup file holds the IMEI " + saved.value_or("(none)") +
                         ", the tablet " + tablet.value_or("(unreadable)") +
                         ": not restored (--force restores it anyway).");
    return false;
  }
  const std::string folder = GetWorkFolder(&reporter);
  const std::optional<std::string> partial =
      folder.empty() ? std::nullopt : NewPartialName(folder, "nv-restore");
  if (!partial) {
    reporter.ShowInfoBox("No working folder.");
    return false;
  }
  const std::string& copy = *partial;
  if (!WriteNewFile(copy, *bytes, &why)) {
    reporter.ShowInfoBox(why);
    return false;
  }
  reporter.SetStatusText(LoadString(IDS_RESTORING_NV));
  const NvRestoreResult restore = RestoreNvItems(reporter, copy);
  // The named file is the backup that stays; the copy is this run's own.
  ::unlink(copy.c_str());
  if (!restore.Restored()) {
    reporter.ShowInfoBox(LoadString(IDS_RESTORE_FAILED));
    return false;
  }
  RestartAfterRestore(packet);
  std::string done = "NV items restored from " + path;
  if (!restore.notRestored.empty()) done += "; " + NotRestoredNote(restore.notRestored);
  reporter.SetStatusText(done);
  return true;
}

}  // namespace k4::cli
