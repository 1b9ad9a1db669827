// The session log: one JSON object per line in a per-user file beside the working folder
// (mode 0600, each line on disk before the call returns). A session writes a line just
// before it switches the tablet to download mode (who the tablet is and where its NV
// backup lies, with the backup's SHA-256), a line once every image is written (from then
// on the tablet's NV items are only in the backup) and a line when it ends; a backup pass that
// moves a kept backup aside writes the rename. A tablet that a session left in download
// mode cannot say who it is, so this log is what lets a recovery offer its own backup.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4 {

inline constexpr std::string_view kSessionLogName = "VeltroUpgrade-sessions.jsonl";

// How a session or a recovery ended, as the log spells it.
inline constexpr std::string_view kLogPassed = "passed";

// The log of this user: beside the working folder; empty when there is no state folder.
std::string SessionLogPath();

// What a session records just before the switch.
struct SwitchRecord {
  std::string session;  // this session's id
  std::time_t start = 0;
  std::string port;     // "COM%d"
  std::string version;  // the tablet's software version (UTF-8)
  std::string imei;     // as the IMEI check read it
  std::string backup;   // the NV backup's path
  std::string sha256;   // of the backup's bytes
  // The station's slot and the port's USB location (empty: one tablet, or a port without
  // a location; lines logged before slots existed have neither).
  std::string slot;
  std::string location;
  // Who the tablet is besides its IMEI: its ESN as answered at START (nothing: the request
  // failed, or a line logged before it was read) and its port's USB serial number (empty:
  // none).
  std::optional<uint32_t> esn;
  std::string serial;
  // A file the operator named: whatever recovers it later, the file itself stays.
  bool keep = false;
};

// A logged session as the log tells it now: the backup under its latest name.
struct LoggedSession {
  SwitchRecord record;
  std::optional<std::string> ending;  // nothing: it never ended (window closed, power cut)
  bool recovered = false;             // a later recovery of it passed
  bool imagesWritten = false;         // it (or a recovery of it) wrote every image
};

// Appends of every SessionLog of the process go through one lock, so that the lines of
// sessions on several tablets never interleave within a line.
class SessionLog {
 public:
  explicit SessionLog(std::string path) : m_path(std::move(path)) {}

  // Each appends one line and makes it durable; false when it could not.
  bool AppendSwitch(const SwitchRecord& record);
  bool AppendEnding(std::string_view session, std::string_view ending, std::string_view status,
                    uint64_t elapsedMs);
  bool AppendRename(std::string_view from, std::string_view to);
  // Every image is written for the logged session `session` (by it or by its recovery).
  bool AppendImagesWritten(std::string_view session);
  // A recovery `session` of the logged session `of` (empty: of a file the operator named).
  bool AppendRecovery(std::string_view session, std::string_view of, std::string_view backup);

  // Why the last append failed, as the operator reads it.
  const std::string& Failure() const { return m_failure; }

  // Every logged session with a switch line, oldest first. Lines that are not whole
  // objects of this log (a line torn by a power cut) are passed over.
  // A missing log has none; a log that is no regular file has none and `error` (when
  // given) names it. A line longer than any the log writes is passed over.
  std::vector<LoggedSession> Sessions(std::string* error = nullptr) const;

 private:
  bool Append(const std::string& line);
  std::string m_path;
  std::string m_failure;
};

// A new session id: the start time, the process and the station's slot (empty: one
// tablet), unique on this machine.
std::string NewSessionId(std::time_t start, std::string_view slot = {});

// The backup offered for a tablet that a session left behind.
struct BackupOffer {
  std::string session;
  std::time_t start = 0;
  std::string path;
  std::string imei;  // read from the file's own item-550 record
  std::vector<uint8_t> bytes;  // the file as read for the digest and the IMEI
  // The tablet's ESN and USB serial as its session recorded them (see SwitchRecord).
  std::optional<uint32_t> esn;
  std::string serial;
  bool keep = false;           // the operator's own file: never deleted after a restore
};

// The newest logged session that ended after its switch without passing (or never
// ended), not recovered since, whose backup still exists with the logged SHA-256 and
// holds the logged IMEI. Nothing when there is none. With a `location`, sessions logged at
// another location are passed over (those logged without one still count).
std::optional<BackupOffer> FindBackupOffer(const SessionLog& log, std::string* error = nullptr,
                                           std::string_view location = {});

// A session that wrote every image and then did not finish (killed in its restore, a
// failed reset): the newest logged session of `imei` that logged its images as written,
// neither passed nor was recovered, with no later passed session of that IMEI, whose
// backup is intact as FindBackupOffer checks it. Without `imei` (the tablet's IMEI item
// unreadable or zero), the newest such session of any IMEI, and with a `location` only
// among sessions logged there (or without one), as FindBackupOffer chooses. Nothing when
// there is none.
std::optional<BackupOffer> FindUnfinishedSession(const SessionLog& log,
                                                 const std::optional<std::string>& imei,
                                                 std::string_view location = {});

// The newest logged session that neither passed nor was recovered and whose backup had
// `sha256` when it was saved: the session that a recovery from a copy of that backup
// brings back. Empty when there is none.
std::string SessionOfBackup(const SessionLog& log, std::string_view sha256);

// "HH:MM on YYYY-MM-DD" in local time.
std::string OfferTimeText(std::time_t when);

}  // namespace k4
