#include "engine/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "base/file_names.h"
#include "base/operator_file.h"
#include "base/sha256.h"
#include "base/user_folders.h"
#include "base/write_all.h"
#include "nv/nv_items.h"
#include "package/paths.h"

namespace k4 {
namespace {

// Keys in the order written, so that a line reads as it was meant.
using Json = nlohmann::ordered_json;

// Far above any line the log writes (a few hundred bytes); a longer one is damage and
// drops only itself.
constexpr size_t kMaxLogLine = 65536;

std::string Text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Invalid UTF-8 (a device text gone wrong) is replaced, never thrown.
std::string Dump(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string SessionLogPath() {
  const std::string home = StateHome();
  return home.empty() ? std::string() : JoinPath(home, kSessionLogName);
}

std::string NewSessionId(std::time_t start, std::string_view slot) {
  std::string id = std::to_string(static_cast<long long>(start)) + "-" + std::to_string(::getpid());
  if (!slot.empty()) id.append("-").append(slot);
  return id;
}

bool SessionLog::Append(const std::string& line) {
  const auto fail = [this](const char* why) {
    m_failure = "The session log " + m_path + " cannot be written: " + why;
    return false;
  };
  if (m_path.empty()) return fail("there is no folder for it");
  // A line may take several writes; another tablet's line waits for the whole of it.
  static std::mutex appendLock;
  std::lock_guard hold(appendLock);
  const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  // Someone else's file is not written to; ours is kept from other readers.
  if (!(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0))) {
    ::close(fd);
    return fail("it is not a private file of this user");
  }
  if (!WriteAll(fd, line + "\n") || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::strerror(error));
  }
  ::close(fd);
  return true;
}

bool SessionLog::AppendSwitch(const SwitchRecord& r) {
  Json line{{"event", "switch"},
            {"session", r.session},
            {"time", static_cast<long long>(r.start)},
            {"port", r.port},
            {"version", r.version},
            {"imei", r.imei},
            {"backup", r.backup},
            {"sha256", r.sha256}};
  // One tablet without a location writes the line as it always was.
  if (!r.slot.empty()) line["slot"] = r.slot;
  if (!r.location.empty()) line["location"] = r.location;
  if (r.keep) line["keep"] = true;
  if (r.esn) line["esn"] = *r.esn;
  if (!r.serial.empty()) line["serial"] = r.serial;
  return Append(Dump(line));
}

bool SessionLog::AppendEnding(std::string_view session, std::string_view ending,
                              std::string_view status, uint64_t elapsedMs) {
  return Append(Dump(Json{{"event", "end"},
                          {"session", session},
                          {"ending", ending},
                          {"status", status},
                          {"elapsed_s", elapsedMs / 1000}}));
}

bool SessionLog::AppendRename(std::string_view from, std::string_view to) {
  return Append(Dump(Json{{"event", "rename"}, {"from", from}, {"to", to}}));
}

bool SessionLog::AppendImagesWritten(std::string_view session) {
  return Append(Dump(Json{{"event", "written"}, {"session", session}}));
}

bool SessionLog::AppendRecovery(std::string_view session, std::string_view of,
                                std::string_view backup) {
  return Append(
      Dump(Json{{"event", "recovery"}, {"session", session}, {"of", of}, {"backup", backup}}));
}

std::vector<LoggedSession> SessionLog::Sessions(std::string* error) const {
  std::vector<LoggedSession> sessions;
  std::vector<std::pair<std::string, std::string>> recoveries;  // recovery id, of
  auto find = [&sessions](const std::string& id) -> LoggedSession* {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (it->record.session == id) return &*it;
    }
    return nullptr;
  };
  std::string why;
  const bool read = ReadOperatorLines(m_path, kMaxLogLine, [&](std::string_view line) {
    const Json object = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return;
    const std::string event = Text(object, "event");
    if (event == "switch") {
      LoggedSession s;
      s.record.session = Text(object, "session");
      const auto time = object.find("time");
      if (time != object.end() && time->is_number_integer()) {
        s.record.start = static_cast<std::time_t>(time->get<long long>());
      }
      s.record.port = Text(object, "port");
      s.record.version = Text(object, "version");
      s.record.imei = Text(object, "imei");
      s.record.backup = Text(object, "backup");
      s.record.sha256 = Text(object, "sha256");
      s.record.slot = Text(object, "slot");
      s.record.location = Text(object, "location");
      const auto keep = object.find("keep");
      s.record.keep = keep != object.end() && keep->is_boolean() && keep->get<bool>();
      const auto esn = object.find("esn");
      if (esn != object.end() && esn->is_number_unsigned() && esn->get<uint64_t>() <= 0xFFFFFFFFu) {
        s.record.esn = static_cast<uint32_t>(esn->get<uint64_t>());
      }
      s.record.serial = Text(object, "serial");
      if (!s.record.session.empty()) sessions.push_back(std::move(s));
    } else if (event == "end") {
      const std::string id = Text(object, "session");
      if (LoggedSession* s = find(id)) s->ending = Text(object, "ending");
      for (const auto& [recovery, of] : recoveries) {
        if (recovery == id && Text(object, "ending") == kLogPassed) {
          if (LoggedSession* s = find(of)) s->recovered = true;
        }
      }
    } else if (event == "rename") {
      // The move applies to what was logged before it.
      const std::string from = Text(object, "from");
      for (LoggedSession& s : sessions) {
        if (s.record.backup == from) s.record.backup = Text(object, "to");
      }
    } else if (event == "written") {
      if (LoggedSession* s = find(Text(object, "session"))) s->imagesWritten = true;
    } else if (event == "recovery") {
      recoveries.emplace_back(Text(object, "session"), Text(object, "of"));
    }
  }, &why);
  if (!read && error != nullptr && ::access(m_path.c_str(), F_OK) == 0) *error = why;
  return sessions;
}

namespace {

// The session's backup when it still exists with the logged SHA-256 and the logged IMEI.
std::optional<BackupOffer> IntactBackup(const SwitchRecord& r) {
  // One read serves the digest and the IMEI, so both speak of the same bytes.
  const auto bytes = ReadBackupFile(r.backup);
  if (!bytes || Sha256Hex(*bytes) != r.sha256) return std::nullopt;
  const auto imei = ImeiInBackupBytes(*bytes);
  if (!imei || *imei != r.imei) return std::nullopt;
  return BackupOffer{r.session, r.start, r.backup, *imei, *bytes, r.esn, r.serial, r.keep};
}

// Another socket's tablet: its backup is not this one's. Lines logged without a location
// count everywhere; without a `location`, so does every line.
bool LoggedElsewhere(const SwitchRecord& r, std::string_view location) {
  return !location.empty() && !r.location.empty() && r.location != location;
}

}  // namespace

std::optional<BackupOffer> FindBackupOffer(const SessionLog& log, std::string* error,
                                           std::string_view location) {
  const auto sessions = log.Sessions(error);
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (it->ending == kLogPassed || it->recovered) continue;
    if (LoggedElsewhere(it->record, location)) continue;
    if (auto offer = IntactBackup(it->record)) return offer;
  }
  return std::nullopt;
}

std::optional<BackupOffer> FindUnfinishedSession(const SessionLog& log,
                                                 const std::optional<std::string>& imei,
                                                 std::string_view location) {
  const auto sessions = log.Sessions();
  // IMEIs with a passed session newer than the one looked at: that tablet was upgraded since.
  std::set<std::string> passedSince;
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    const SwitchRecord& r = it->record;
    if (imei && r.imei != *imei) continue;
    if (it->ending == kLogPassed) {
      passedSince.insert(r.imei);
      continue;
    }
    if (!it->imagesWritten || it->recovered || passedSince.contains(r.imei)) continue;
    // A readable IMEI finds its own session wherever it was logged; an unreadable one
    // only what was logged at this socket.
    if (!imei && LoggedElsewhere(r, location)) continue;
    if (auto offer = IntactBackup(r)) return offer;
  }
  return std::nullopt;
}

std::string SessionOfBackup(const SessionLog& log, std::string_view sha256) {
  const auto sessions = log.Sessions();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (it->ending == kLogPassed || it->recovered) continue;
    if (!sha256.empty() && it->record.sha256 == sha256) return it->record.session;
  }
  return {};
}

std::string OfferTimeText(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%H:%M on %Y-%m-%d", &local);
  return text;
}

}  // namespace k4
