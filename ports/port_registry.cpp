#include "ports/port_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/user_folders.h"
#include "base/write_all.h"

namespace k4 {
namespace {

constexpr char kLockName[] = ".lock";
constexpr char kTempPrefix[] = ".entry-";
constexpr size_t kMaxEntrySize = 4096;

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string Errno(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// A descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

int Flock(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The number of an entry name "COM<n>" (upper case, as we write them), n in 100..INT_MAX.
std::optional<uint32_t> EntryNumber(const char* name) {
  if (std::strncmp(name, "COM", 3) != 0 || name[3] == '\0') return std::nullopt;
  uint64_t value = 0;
  for (const char* p = name + 3; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  if (value < kFirstVirtualPort) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Without trailing slashes, which would make lstat and O_NOFOLLOW follow a final link.
std::string Normal(const std::string& dir) {
  std::string out = dir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string EntryName(uint32_t number) { return "COM" + std::to_string(number); }

// Accepts the registry directory, creating it 0700 when asked to and missing.
bool CheckDir(const std::string& dir, bool create, bool* missing, std::string* error) {
  if (missing != nullptr) *missing = false;
  if (dir.empty()) {
    SetError(error, "no port registry directory");
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      SetError(error, Errno(dir, errno));
      return false;
    }
    if (!create) {
      if (missing != nullptr) *missing = true;
      return true;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      SetError(error, Errno("cannot create " + dir, errno));
      return false;
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      SetError(error, Errno(dir, errno));
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    SetError(error, dir + " is a symbolic link");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, dir + " is not a directory");
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    SetError(error, dir + " is owned by another user");
    return false;
  }
  // Anyone could plant an entry in a world-writable directory. (Group-writable is let be:
  // a umask of 002 gives that to every directory a user makes.)
  if ((st.st_mode & S_IWOTH) != 0) {
    SetError(error, dir + " is writable by every user");
    return false;
  }
  return true;
}

int OpenDir(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

int OpenLockFile(int dirFd) {
  return ::openat(dirFd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

enum class Liveness { Missing, Dead, Alive, Unusable };

// Whether the entry `name` is held by its owner; its text when it is.
Liveness ProbeEntry(int dirFd, const char* name, std::string* text) {
  Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) return errno == ENOENT ? Liveness::Missing : Liveness::Unusable;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Liveness::Unusable;
  if (Flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return Liveness::Dead;  // nobody holds it
  if (errno != EWOULDBLOCK) return Liveness::Unusable;
  if (text != nullptr) {
    text->clear();
    char buffer[512];
    while (text->size() < kMaxEntrySize) {
      const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  return Liveness::Alive;
}

std::string Field(const std::string& text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// Removes entries and leftover temporary files whose owners are gone. Runs under the
// directory lock, so no announcer can put a live entry under one of these names meanwhile.
void RemoveDeadFiles(int dirFd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (ProbeEntry(dirFd, name.c_str(), nullptr) == Liveness::Dead) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
  }
}

std::vector<std::string> DeadTempFiles(int dirFd) {
  std::vector<std::string> names;
  const int dupFd = ::dup(dirFd);
  if (dupFd < 0) return names;
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    ::close(dupFd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kTempPrefix, sizeof kTempPrefix - 1) == 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::string DefaultPortsDir() {
  if (const char* dir = std::getenv("K4_PORTS_DIR"); dir != nullptr && *dir != '\0') return dir;
  // A runtime directory that is set but missing (a root shell without a login session)
  // is passed over rather than made: it belongs to the session manager.
  if (const std::string run = RuntimeFolder(); !run.empty()) {
    struct stat st {};
    if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return run + "/k4-ports";
  }
  return "/tmp/k4-ports-" + std::to_string(::geteuid());
}

PortAnnouncement::PortAnnouncement(std::string file, int fd, uint32_t number)
    : m_file(std::move(file)), m_fd(fd), m_number(number) {}

PortAnnouncement::PortAnnouncement(PortAnnouncement&& other) noexcept
    : m_file(std::move(other.m_file)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_number(std::exchange(other.m_number, 0)) {
  other.m_file.clear();
}

PortAnnouncement& PortAnnouncement::operator=(PortAnnouncement&& other) noexcept {
  if (this != &other) {
    Withdraw();
    m_file = std::move(other.m_file);
    other.m_file.clear();
    m_fd = std::exchange(other.m_fd, -1);
    m_number = std::exchange(other.m_number, 0);
  }
  return *this;
}

PortAnnouncement::~PortAnnouncement() { Withdraw(); }

void PortAnnouncement::Withdraw() {
  if (m_fd < 0) return;
  // Name first, lock second: while the name exists the entry is alive, and no announcer
  // reuses the name before the lock is gone.
  ::unlink(m_file.c_str());
  ::close(m_fd);
  m_fd = -1;
}

std::optional<PortAnnouncement> PortAnnouncement::Announce(const std::string& registryDir,
                                                           uint32_t preferred,
                                                           const std::string& path,
                                                           const std::string& description,
                                                           std::string* error,
                                                           const std::string& location,
                                                           const std::string& serial) {
  const std::string dir = Normal(registryDir);
  if (!CheckDir(dir, true, nullptr, error)) return std::nullopt;
  Fd dirFd(OpenDir(dir));
  if (dirFd.Get() < 0) {
    SetError(error, Errno(dir, errno));
    return std::nullopt;
  }
  Fd lockFd(OpenLockFile(dirFd.Get()));
  if (lockFd.Get() < 0 || Flock(lockFd.Get(), LOCK_EX) != 0) {
    SetError(error, Errno("cannot lock the port registry " + dir, errno));
    return std::nullopt;
  }
  RemoveDeadFiles(dirFd.Get(), DeadTempFiles(dirFd.Get()));

  // The entry is written and locked under a temporary name, then renamed into place, so
  // a reader never sees it half written or unlocked.
  const std::string temp = kTempPrefix + std::to_string(::getpid());
  Fd entryFd(::openat(dirFd.Get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0600));
  if (entryFd.Get() < 0) {
    SetError(error, Errno("cannot create an entry in " + dir, errno));
    return std::nullopt;
  }
  std::string text = "pid=" + std::to_string(::getpid()) + "\npath=" + SingleLine(path) +
                     "\ndescription=" + SingleLine(description) + "\n";
  if (!location.empty()) text += "location=" + SingleLine(location) + "\n";
  if (!serial.empty()) text += "serial=" + SingleLine(serial) + "\n";
  if (Flock(entryFd.Get(), LOCK_EX | LOCK_NB) != 0 || !WriteAll(entryFd.Get(), text)) {
    SetError(error, Errno("cannot write an entry in " + dir, errno));
    ::unlinkat(dirFd.Get(), temp.c_str(), 0);
    return std::nullopt;
  }

  uint64_t number = std::max<uint32_t>(preferred, kFirstVirtualPort);
  for (; number <= INT_MAX; ++number) {
    const std::string name = EntryName(static_cast<uint32_t>(number));
    const Liveness state = ProbeEntry(dirFd.Get(), name.c_str(), nullptr);
    if (state == Liveness::Alive || state == Liveness::Unusable) continue;
    // Free, or left by a dead owner: ours now. The directory lock keeps other
    // announcers out until the rename is done.
    if (::renameat(dirFd.Get(), temp.c_str(), dirFd.Get(), name.c_str()) != 0) {
      SetError(error, Errno("cannot name an entry in " + dir, errno));
      ::unlinkat(dirFd.Get(), temp.c_str(), 0);
      return std::nullopt;
    }
    std::string file = dir;
    file += '/';
    file += name;
    return PortAnnouncement(std::move(file), entryFd.Release(), static_cast<uint32_t>(number));
  }
  SetError(error, "no free port number in " + dir);
  ::unlinkat(dirFd.Get(), temp.c_str(), 0);
  return std::nullopt;
}

bool ReadVirtualPorts(const std::string& registryDir, std::vector<VirtualPort>& ports,
                      std::string* error) {
  ports.clear();
  const std::string dir = Normal(registryDir);
  bool missing = false;
  if (!CheckDir(dir, false, &missing, error)) return false;
  if (missing) return true;
  Fd dirFd(OpenDir(dir));
  if (dirFd.Get() < 0) {
    if (errno == ENOENT) return true;
    SetError(error, Errno(dir, errno));
    return false;
  }
  const int dupFd = ::dup(dirFd.Get());
  DIR* d = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (d == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    SetError(error, Errno(dir, errno));
    return false;
  }
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(d)) {
    const std::optional<uint32_t> number = EntryNumber(e->d_name);
    if (!number) continue;
    std::string text;
    switch (ProbeEntry(dirFd.Get(), e->d_name, &text)) {
      case Liveness::Alive: {
        VirtualPort port{*number, Field(text, "path"), Field(text, "description"),
                         Field(text, "location"), Field(text, "serial")};
        if (!port.path.empty()) ports.push_back(std::move(port));
        break;
      }
      case Liveness::Dead: dead.emplace_back(e->d_name); break;
      default: break;
    }
  }
  ::closedir(d);
  std::sort(ports.begin(), ports.end(),
            [](const VirtualPort& a, const VirtualPort& b) { return a.number < b.number; });

  // Tidy up after dead owners, but only when no announcer is busy: never wait here.
  if (!dead.empty()) {
    Fd lockFd(OpenLockFile(dirFd.Get()));
    if (lockFd.Get() >= 0 && Flock(lockFd.Get(), LOCK_EX | LOCK_NB) == 0) {
      RemoveDeadFiles(dirFd.Get(), dead);
    }
  }
  return true;
}

std::vector<VirtualPort> ListVirtualPorts(const std::string& dir) {
  std::vector<VirtualPort> ports;
  if (!ReadVirtualPorts(dir, ports)) ports.clear();
  return ports;
}

}  // namespace k4
