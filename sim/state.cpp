/*
 * Keeps what the simulated tablet remembers: its identity, its NV items, flashed files and a RAM
 * image, either in a locked private folder or, with an empty folder name, in memory. Opening
 * checks and locks the folder, then reads or creates the identity, then the NV items, whose
 * defaults need the IMEI. Small files are replaced whole through a temporary file and a rename,
 * while a flash image is written in pieces between BeginFlash and EndFlash. Files inside the
 * folder are reached through descriptors opened once, not through the path again.
 */
#include "sim/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace k4::sim {
namespace {

// The tool's backup list (inclusive ranges), which a real K4 carries in full.
constexpr std::pair<uint16_t, uint16_t> kBackupRanges[] = {
    {22, 23}, {90, 90}, {131, 131}, {133, 133}, {141, 141}, {148, 148}, {447, 447},
    {519, 525}, {529, 545}, {550, 550}, {571, 571}, {726, 735}, {856, 868}, {874, 876},
    {878, 878}, {1058, 1061}, {1102, 1105}, {1143, 1155}, {1161, 1161}, {1163, 1169},
    {1173, 1188}, {1196, 1200}, {1284, 1284}, {1297, 1298}, {1323, 1323}, {1336, 1337},
    {1347, 1348}, {1795, 1798}, {1801, 1802}, {1814, 1850}, {1860, 1874}, {1963, 1964},
    {1967, 1968}, {1971, 1972}, {1975, 1976}, {1986, 1986}, {2009, 2020}, {2030, 2041},
    {2055, 2079}, {2521, 2648}, {2724, 2729}, {2736, 2741}, {2743, 2743}, {2745, 2745},
    {2747, 2747}, {2749, 2749}, {2770, 2773}, {3059, 3062}, {3502, 3505}, {3650, 3652},
    {3659, 3662}, {3665, 3665}, {3675, 3676}, {3680, 3683}, {3690, 3691}, {3693, 3695},
    {3706, 3709}, {3759, 3787}, {3819, 3847}, {3849, 3849}, {3951, 3956}, {3969, 3984},
    {4176, 4177}, {4179, 4182}, {4215, 4217}, {4411, 4411}, {4413, 4413}, {4421, 4421},
    {4423, 4423}, {4871, 4872}, {4965, 4965}, {4969, 4970}, {4974, 4975}, {4979, 4979},
    {4990, 4990}, {4994, 4994}};

constexpr uint16_t kDownloadFlagItem = 453;  // the flag that sends the tablet to download mode

// A fresh tablet: a few items not active, a few protected.
bool DefaultInactive(uint16_t item) { return (item >= 2521 && item <= 2528) || item == 4990; }
// Protected from the start; ReplaceNvByFlash leaves such items as they are.
bool DefaultReadOnly(uint16_t item) { return item == 571 || item == 1323; }

// The content depends on the item number alone, so an item has the same default on each run. The
// number leads the data, low byte first: item 447 (0x01BF) starts with BF 01.
std::array<uint8_t, kNvItemSize> DefaultNvData(uint16_t item) {
  std::array<uint8_t, kNvItemSize> data{};
  if (item == kDownloadFlagItem) return data;  // starts cleared
  // The + 1 keeps the seed from being 0 for item 0; the shifts below would turn 0 into 0 for ever.
  uint32_t x = 0x9E3779B9U * (item + 1U);
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  data[0] = static_cast<uint8_t>(item);
  data[1] = static_cast<uint8_t>(item >> 8);
  return data;
}

// The order matters: VersionText looks for PREPAID in entry 0 and for NORLA in entry 1.
constexpr const char* kDefaultVersions[kVersionTexts] = {
    "K4_PREPAID_V2.1.0_0812",  // fits the 22 characters of the shortest layout
    "NORLA_KESTO_K4_R0310",
    "MSM7227_HW_REV_B1",
    "BASEBAND_M7227B_0.9.12",
    "AMSS_K4_20100812",
    "OEMSBL_K4_1.4",
    "APPSBOOT_K4_1.2",
    "ANDROID_2.1_ECLAIR",
    "KERNEL_2.6.29",
    "20100812K4",
    "K4REV0001A",
};

bool IsDigits(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Changes ASCII letters only and keeps the length, so a position found in the result is valid in
// the original text too.
std::string ToUpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Replaces the first case-insensitive `from` in `text` by `to`; false when absent.
bool ReplaceWord(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = ToUpperAscii(text).find(ToUpperAscii(from));
  if (at == std::string::npos) return false;
  // `to` goes in exactly as given; only the search ignores case.
  text.replace(at, from.size(), to);
  return true;
}

// Eight digits with a 0x prefix, which ParseIdentity reads back as hex: 0x1A2B becomes
// esn=0x00001A2B. That takes 16 bytes with the line end and the final zero.
std::string EsnLine(uint32_t esn) {
  char line[24];
  std::snprintf(line, sizeof line, "esn=0x%08X\n", esn);
  return line;
}

// The identity keys that a file may lack and that get a value of their own then.
struct DrawnKeys {
  bool esn = false;
  bool serial = false;
};

// A USB serial number as a string descriptor may hold it: printable ASCII without blanks.
bool ValidSerial(const std::string& text) {
  // A USB string descriptor has at most 255 bytes, 2 of them header and 2 per character, which
  // leaves 126 characters. An empty text passes as well.
  return text.size() <= 126 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Every key written here must have a branch in ParseIdentity, which refuses a key it does not
// know.
std::string IdentityText(const Identity& id) {
  std::ostringstream out;
  out << "# k4-sim identity: edit freely; read when the tablet starts in normal mode.\n"
      << "# carrier replaces NORLA in version1; prepaid=no removes PREPAID from version0.\n";
  out << EsnLine(id.esn) << "serial=" << id.serial << "\nimei=" << id.imei << "\nspc=" << id.spc << "\ncarrier=" << id.carrier
      << "\nprepaid=" << (id.prepaid ? "yes" : "no") << "\n";
  for (size_t i = 0; i < kVersionTexts; ++i) out << "version" << i << "=" << id.versions[i] << "\n";
  out << "build_id=" << id.buildId << "\n";
  return out.str();
}

// A key that is absent leaves its field in `id` alone, and of a repeated key the last one counts.
// A bad line stops the parse with earlier lines already applied, so pass a scratch object, as
// TakeIdentity does.
bool ParseIdentity(const std::string& text, Identity& id, DrawnKeys& seen, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "identity.txt line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so a value may contain more of them. Blanks are not
    // trimmed: `imei =` is an unknown key.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key=value");
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "esn") {
      char* end = nullptr;
      // Base 0 follows the C prefixes: 0x10 is 16, 010 is 8 and 16 is 16.
      const unsigned long v = std::strtoul(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || v > 0xFFFFFFFFUL) return fail("bad esn");
      id.esn = static_cast<uint32_t>(v);
      seen.esn = true;
    } else if (key == "serial") {
      if (!ValidSerial(value)) return fail("serial must be printable ASCII without blanks, at most 126");
      id.serial = value;
      seen.serial = true;
    } else if (key == "imei") {
      if (!IsDigits(value, 15)) return fail("imei must be 15 digits");
      id.imei = value;
    } else if (key == "spc") {
      if (!IsDigits(value, 6)) return fail("spc must be 6 digits");
      id.spc = value;
    } else if (key == "carrier") {
      if (value.empty()) return fail("empty carrier");
      id.carrier = value;
    } else if (key == "prepaid") {
      if (value != "yes" && value != "no") return fail("prepaid must be yes or no");
      id.prepaid = value == "yes";
    } else if (key == "build_id") {
      // A longer text is cut to 255 characters, not refused.
      id.buildId = value.substr(0, 255);
    } else if (key.rfind("version", 0) == 0) {
      char* end = nullptr;
      // The index is what follows the 7 letters: `version10` gives 10. A bare `version`, trailing
      // characters as in `version1x` and an index past the table are refused.
      const unsigned long index = std::strtoul(key.c_str() + 7, &end, 10);
      if (key.size() == 7 || *end != '\0' || index >= kVersionTexts) return fail("unknown key " + key);
      id.versions[index] = value;
    } else {
      return fail("unknown key " + key);
    }
  }
  return true;
}

// The flag words and the two digits per byte must match what LoadNv accepts. A byte 0x3F is
// written as 3f, high half first.
std::string HexLine(uint16_t item, const NvItem& nv) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = std::to_string(item);
  line += nv.flag == NvFlag::Inactive   ? " inactive "
          : nv.flag == NvFlag::ReadOnly ? " readonly "
          : nv.flag == NvFlag::Wiped    ? " wiped "
                                        : " rw ";
  for (uint8_t b : nv.data) {
    line += kHex[b >> 4];
    line += kHex[b & 15];
  }
  line += '\n';
  return line;
}

// Reads `name` in the folder `dirFd`; a link is never followed.
std::optional<std::string> ReadTextAt(int dirFd, const std::string& name) {
  // A file that cannot be opened or read gives nullopt; an empty one gives an empty string.
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Writes `data` as `name` in the folder `dirFd` through a temporary file of a name no
// one could have prepared (created exclusively, never through a link) and a rename,
// which replaces a link under `name` instead of writing where it points.
bool WriteFileAtomicAt(int dirFd, const std::string& name, std::span<const uint8_t> data) {
  std::random_device random;
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken is worth another try; any other error ends the attempt at
  // once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", random());
    // The temporary file lies in the same folder, since a rename cannot cross file systems.
    tmp = "." + name + ".tmp-" + suffix;
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the data, so it goes on from where the last call stopped.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that it runs even after a failed write; its own error
  // also counts as a failure.
  const bool ok = ::close(fd) == 0 && done == data.size();
  // The old file stays untouched until the rename, which swaps in the complete new one in a single
  // step. If anything failed, the temporary file is removed.
  if (!ok || ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return false;
  }
  return true;
}

// Opens a state folder that no one else can change under us: a real folder (not a
// link), ours, and not writable by group or others. Sets `why` otherwise.
int OpenPrivateFolder(int atFd, const std::string& path, std::string* why) {
  const int fd = ::openat(atFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP || errno == ENOTDIR ? path + " is a link or not a folder"
                                               : path + ": " + std::strerror(errno);
    return -1;
  }
  // The checks look at the opened descriptor, not at the path, so they hold for the very folder
  // that is used afterwards. Mode 0755 passes; 0775 has the group write bit 0020 and is refused.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = path + ": " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    *why = path + " is not owned by this user";
  } else if ((st.st_mode & 0022) != 0) {
    char mode[8];
    // The mask drops the file type bits, leaving the permissions as chmod shows them.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = path + " may be written by others (mode " + mode + ")";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Creates each level from the top: `/a/b` makes `/a`, then `/a/b`. The slash at position 0 is
// skipped, as it would give an empty name.
bool MakeDirs(const std::string& dir) {
  std::string partial;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st{};
  // mkdir also reports EEXIST for a plain file, so only this test tells whether a folder is there.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name must stay a single entry of the flash folder, so a slash and the two dot names are
// refused.
bool ValidFlashName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

uint32_t RandomEsn() {
  std::random_device random;
  uint32_t esn = 0;
  while (esn == 0 || esn == 0xFFFFFFFFU) esn = static_cast<uint32_t>(random());
  return esn;
}

// Two 32-bit draws give 16 hex digits, which ValidSerial accepts.
std::string RandomSerial() {
  std::random_device random;
  char serial[24];
  std::snprintf(serial, sizeof serial, "%08X%08X", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
  return serial;
}

// These are the values for keys that identity.txt leaves out.
Identity::Identity() {
  for (size_t i = 0; i < kVersionTexts; ++i) versions[i] = kDefaultVersions[i];
  buildId = "K4_NORLA_PREPAID_2.1.0_BUILD0812";
}

// Index 0 and index 1 are adapted to the contract type and the carrier; the others are returned as
// stored, and an index past the table gives an empty text.
std::string Identity::VersionText(size_t index, const std::string& carrierOverride,
                                  bool notPrepaid) const {
  std::string text = index < kVersionTexts ? versions[index] : std::string();
  if (index == 0 && (notPrepaid || !prepaid)) {
    // Replaces each occurrence, and ends because POSTPAY does not contain PREPAID. Both words have
    // 7 letters, so K4_PREPAID_V2.1.0_0812 keeps its 22 characters.
    while (ReplaceWord(text, "PREPAID", "POSTPAY")) {
    }
  }
  if (index == 1) {
    const std::string& name = carrierOverride.empty() ? carrier : carrierOverride;
    // The replacement happens inside the condition. For carrier TESTNET, NORLA_KESTO_K4_R0310
    // becomes TESTNET_KESTO_K4_R0310; a text without NORLA, such as KESTO_K4, gets the name in
    // front: TESTNET_KESTO_K4.
    if (ToUpperAscii(name) != "NORLA" && !ReplaceWord(text, "NORLA", name)) text = name + "_" + text;
  }
  return text;
}

// Packs 15 digits into 8 bytes after a count byte, the earlier digit of each pair in the low half.
// 123456789012345 gives 08 1A 32 54 76 98 10 32 54, and the rest of the item stays zero.
std::array<uint8_t, kNvItemSize> EncodeImei(const std::string& digits) {
  std::array<uint8_t, kNvItemSize> data{};
  auto digit = [&](size_t i) -> uint8_t {
    // A digit that is missing or not a number counts as 0, so a short text cannot cause a read
    // past its end.
    return i < digits.size() && digits[i] >= '0' && digits[i] <= '9' ? static_cast<uint8_t>(digits[i] - '0') : 0;
  };
  data[0] = 8;
  data[1] = static_cast<uint8_t>(digit(0) << 4 | 0x0A);
  for (size_t k = 0; k < 7; ++k) data[2 + k] = static_cast<uint8_t>(digit(1 + 2 * k) | digit(2 + 2 * k) << 4);
  return data;
}

// Built once at the first call and sorted. The two items added by hand lie outside the ranges, so
// no number appears twice; keep it so when extending the ranges.
const std::vector<uint16_t>& KnownNvItems() {
  static const std::vector<uint16_t> items = [] {
    std::vector<uint16_t> list;
    for (const auto& [first, last] : kBackupRanges) {
      // The counter is wider than the items: a 16-bit one would never pass a range that ended at
      // 65535.
      for (uint32_t n = first; n <= last; ++n) list.push_back(static_cast<uint16_t>(n));
    }
    list.push_back(88);
    list.push_back(kDownloadFlagItem);
    std::sort(list.begin(), list.end());
    return list;
  }();
  return items;
}

// Each early return destroys `state`, which closes the descriptors opened so far and with them
// gives up the lock.
std::optional<State> State::Open(const std::string& dir, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<State> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  State state;
  state.m_dir = dir;
  if (!dir.empty()) {
    if (!MakeDirs(dir)) return fail("cannot create state directory " + dir);
    std::string why;
    state.m_dirFd = OpenPrivateFolder(AT_FDCWD, dir, &why);
    if (state.m_dirFd < 0) return fail("refusing the state directory: " + why);
    if (::mkdirat(state.m_dirFd, "flash", 0700) != 0 && errno != EEXIST) {
      return fail("cannot create " + dir + "/flash: " + std::strerror(errno));
    }
    state.m_flashDirFd = OpenPrivateFolder(state.m_dirFd, "flash", &why);
    if (state.m_flashDirFd < 0) return fail("refusing the state directory " + dir + ": " + why);
    state.m_lockFd = ::openat(state.m_dirFd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state.m_lockFd < 0) return fail("cannot open " + dir + "/lock: " + std::strerror(errno));
    // Does not wait: a second simulator on the same folder fails at once. The lock belongs to the
    // open descriptor, so it ends with the process even after a crash, and a leftover lock file
    // does no harm.
    if (::flock(state.m_lockFd, LOCK_EX | LOCK_NB) != 0) {
      return fail("state directory " + dir + " is in use by another simulator");
    }
  }
  // A new tablet of its own; an identity file names the one it is.
  state.m_identity.esn = RandomEsn();
  // Both values are drawn before the file is read, so that TakeIdentity can use them for keys the
  // file lacks.
  state.m_identity.serial = RandomSerial();
  if (!dir.empty()) {
    if (const auto text = ReadTextAt(state.m_dirFd, "identity.txt")) {
      if (!state.TakeIdentity(*text, error)) return std::nullopt;
    } else {
      const std::string fresh = IdentityText(state.m_identity);
      if (!WriteFileAtomicAt(state.m_dirFd, "identity.txt",
                             std::span(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()))) {
        return fail("cannot write " + dir + "/identity.txt");
      }
    }
  }
  // Has to follow the identity, because the default of the IMEI item is made from it.
  if (!state.LoadNv(error)) return std::nullopt;
  return state;
}

// The assignment first closes what this object holds, so its descriptors must start out as -1.
State::State(State&& other) noexcept { *this = std::move(other); }

// Gives up its own flash file, folders and lock, then takes over the other's. A member added to
// the class has to be added here too, or a move loses it.
State& State::operator=(State&& other) noexcept {
  if (this != &other) {
    EndFlash();
    CloseFolders();
    m_dir = std::move(other.m_dir);
    // The source is left with -1, so its destructor does not close descriptors that now belong to
    // this object.
    m_dirFd = std::exchange(other.m_dirFd, -1);
    m_flashDirFd = std::exchange(other.m_flashDirFd, -1);
    m_lockFd = std::exchange(other.m_lockFd, -1);
    m_flashFd = std::exchange(other.m_flashFd, -1);
    m_identity = std::move(other.m_identity);
    m_nv = std::move(other.m_nv);
    m_flashKeepsNv = other.m_flashKeepsNv;
    m_memoryFlash = std::move(other.m_memoryFlash);
  }
  return *this;
}

State::~State() {
  EndFlash();
  CloseFolders();
}

// Closing the lock descriptor releases the folder for another simulator. Each one is set to -1, so
// a second call does nothing.
void State::CloseFolders() {
  for (int* fd : {&m_lockFd, &m_flashDirFd, &m_dirFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// On a failure the current identity stays in force, since TakeIdentity replaces it only at its
// end.
bool State::ReloadIdentity(std::string* error) {
  if (m_dir.empty()) return true;
  const auto text = ReadTextAt(m_dirFd, "identity.txt");
  if (!text) return true;  // removed: keep what we have
  return TakeIdentity(*text, error);
}

// Starts from the defaults, not from the current identity: a key deleted from the file falls back
// to its default. ESN and serial are the exception; they keep their current values and are added
// to the file, so the tablet is the same one on the next run.
bool State::TakeIdentity(const std::string& text, std::string* error) {
  Identity fresh;
  fresh.esn = m_identity.esn;
  fresh.serial = m_identity.serial;
  DrawnKeys seen;
  if (!ParseIdentity(text, fresh, seen, error)) return false;
  std::string added;
  if (!seen.esn) added += EsnLine(fresh.esn);
  if (!seen.serial) added += "serial=" + fresh.serial + "\n";
  if (!added.empty()) {
    // The text of the file is kept, comments included. If its last line has no line end, one is
    // added first, otherwise `spc=123456` and the new key would become one line.
    const std::string whole = text + (text.empty() || text.back() == '\n' ? "" : "\n") + added;
    if (!WriteFileAtomicAt(m_dirFd, "identity.txt",
                           std::span(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()))) {
      if (error != nullptr) *error = "cannot write " + m_dir + "/identity.txt";
      return false;
    }
  }
  // Taken over only now, when the text was valid and any added keys are on disk.
  m_identity = std::move(fresh);
  return true;
}

// Fills in a default for each known item, then lets nv.txt override them. Items that the file
// lacks keep the default, and of a repeated item the last line counts.
bool State::LoadNv(std::string* error) {
  for (uint16_t item : KnownNvItems()) {
    NvItem nv;
    // The IMEI matters only while nv.txt has no line for this item; a line there wins over
    // identity.txt.
    nv.data = item == kImeiItem ? EncodeImei(m_identity.imei) : DefaultNvData(item);
    nv.flag = DefaultInactive(item) ? NvFlag::Inactive : DefaultReadOnly(item) ? NvFlag::ReadOnly : NvFlag::ReadWrite;
    if (nv.flag == NvFlag::Inactive) nv.data.fill(0);
    m_nv[item] = nv;
  }
  if (m_dir.empty()) return true;
  const auto text = ReadTextAt(m_dirFd, "nv.txt");
  // The first run writes the defaults out. The comma expression stores the message and yields
  // false, so a failed save returns false with or without an error string.
  if (!text) return SaveNv() || (error != nullptr && (*error = "cannot write nv.txt", false));
  std::istringstream in(*text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "nv.txt line " + std::to_string(lineNo) + " " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned item = 0;
    std::string flag;
    std::string hex;
    if (!(fields >> item >> flag >> hex) || item > 0xFFFF || hex.size() != 2 * kNvItemSize ||
        (flag != "rw" && flag != "inactive" && flag != "readonly" && flag != "wiped")) {
      return fail("is malformed");
    }
    NvItem nv;
    nv.flag = flag == "inactive"   ? NvFlag::Inactive
              : flag == "readonly" ? NvFlag::ReadOnly
              : flag == "wiped"    ? NvFlag::Wiped
                                   : NvFlag::ReadWrite;
    for (size_t i = 0; i < kNvItemSize; ++i) {
      const char* pair = hex.data() + 2 * i;
      const auto [end, ec] = std::from_chars(pair, pair + 2, nv.data[i], 16);
      // The end must be checked too: for `4g`, from_chars reads the 4 and stops without an error.
      if (ec != std::errc() || end != pair + 2) return fail("has a bad hex digit in " + std::string(pair, 2));
    }
    m_nv[static_cast<uint16_t>(item)] = nv;
  }
  return true;
}

// Rewrites the whole file for each change; a simulator without a folder has nothing to save and
// reports success.
bool State::SaveNv() {
  if (m_dir.empty()) return true;
  std::string text = "# k4-sim NV items: <item> <rw|inactive|readonly> <128 bytes in hex>\n";
  for (const auto& [item, nv] : m_nv) text += HexLine(item, nv);
  return WriteFileAtomicAt(m_dirFd, "nv.txt", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Returns nullptr for an item the tablet does not have. A change made through the pointer reaches
// nv.txt only with the next SaveNv.
NvItem* State::FindNv(uint16_t item) {
  const auto it = m_nv.find(item);
  return it == m_nv.end() ? nullptr : &it->second;
}

// The present flag is not looked at, so a caller that must respect a protected item has to check
// it before. False means an unknown item or a failed save; in the second case the new value is
// already in memory.
bool State::WriteNv(uint16_t item, std::span<const uint8_t, kNvItemSize> data, NvFlag flag) {
  NvItem* nv = FindNv(item);
  if (nv == nullptr) return false;
  std::copy(data.begin(), data.end(), nv->data.begin());
  nv->flag = flag;
  return SaveNv();
}

// Wipes the writable items; inactive and protected ones stay, so 571 survives while a protected
// 550 does not. m_flashKeepsNv is not consulted here.
bool State::ReplaceNvByFlash() {
  for (auto& [item, nv] : m_nv) {
    // 453 is not the tool's to save; item 550 is write-protected only while it holds an IMEI.
    const bool replaced = nv.flag == NvFlag::ReadWrite || (item == kImeiItem && nv.flag == NvFlag::ReadOnly);
    if (item == kDownloadFlagItem || !replaced) continue;
    nv.flag = NvFlag::Wiped;
    nv.data.fill(0);
  }
  // One save after the loop, so the file goes from the old set to the new one in a single step.
  return SaveNv();
}

// Opens the target for WriteFlash and closes an image still open from before. Without a folder it
// accepts any name, and the data that follows is dropped.
bool State::BeginFlash(const std::string& name) {
  EndFlash();
  if (m_dir.empty()) return true;
  if (!ValidFlashName(name)) return false;
  // A fresh file: whatever was under the name (a link, too) is replaced, never written
  // through.
  if (::unlinkat(m_flashDirFd, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  m_flashFd = ::openat(m_flashDirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return m_flashFd >= 0;
}

// Each piece goes to its own offset, so pieces may come in any order. Without a successful
// BeginFlash it fails, except in memory, where it reports success and stores nothing.
bool State::WriteFlash(uint64_t offset, std::span<const uint8_t> data) {
  if (m_dir.empty()) return true;
  if (m_flashFd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(m_flashFd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// May be called with no image open; BeginFlash, the destructor and the move assignment rely on
// that.
void State::EndFlash() {
  if (m_flashFd >= 0) ::close(m_flashFd);
  m_flashFd = -1;
}

// Stores a complete file in one step. Unlike WriteFlash it also keeps the data when there is no
// folder, so ReadFlashFile can return it.
bool State::StoreFlashFile(const std::string& name, std::span<const uint8_t> data) {
  if (!ValidFlashName(name)) return false;
  if (m_dir.empty()) {
    m_memoryFlash[name].assign(data.begin(), data.end());
    return true;
  }
  return WriteFileAtomicAt(m_flashDirFd, name, data);
}

// Without a folder this finds only what StoreFlashFile kept, not images sent through WriteFlash.
std::optional<std::vector<uint8_t>> State::ReadFlashFile(const std::string& name) const {
  if (m_dir.empty()) {
    const auto it = m_memoryFlash.find(name);
    if (it == m_memoryFlash.end()) return std::nullopt;
    return it->second;
  }
  const auto text = ReadTextAt(m_flashDirFd, name);
  if (!text) return std::nullopt;
  return std::vector<uint8_t>(text->begin(), text->end());
}

// Replaces the previous image as a whole; without a folder the data is dropped and the call
// succeeds.
bool State::SaveRam(std::span<const uint8_t> ram) {
  if (m_dir.empty()) return true;
  return WriteFileAtomicAt(m_dirFd, "ram.bin", ram);
}

}  // namespace k4::sim
