/*
 * Turns each byte sequence exchanged with the device into one text line and appends it to a newly
 * created file. Sent and Received both go through Line, which holds the mutex while it names the
 * request, has FormatLine build the text and writes it. FormatLine asks HiddenBytes which
 * positions must be masked before it prints a byte. The last request's name is kept between calls,
 * so an answer can be labelled with it. After the first write error m_failed stops further
 * writing, while the calls themselves stay valid.
 */
#include "cli/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace k4::cli {

namespace {

// Raw image blocks are long; their head is enough to follow the transfer.
constexpr size_t kMaxBytesShown = 64;
constexpr uint8_t kFlag = 0x7E;
// Also the ASCII letter A, the first byte of kModemCommand, so code that tests for this value must
// rule out a modem command as well.
constexpr uint8_t kSpcRequest = 0x41;
constexpr std::string_view kModemCommand = "AT$";

struct CodeName {
  uint8_t code;
  const char* name;
};

constexpr CodeName kDiagNames[] = {
    {0x01, "read ESN"},
    {0x26, "NV read"},
    {0x27, "NV write"},
    {0x29, "mode change"},
    {0x39, "version strings"},
    {0x3A, "switch to downloader"},
    {0x41, "service programming code"},
    {0x4B, "subsystem status"},
    {0x7C, "build identification"},
};
// The same byte means different things by mode: 0x07 is "parameters" here but "stream write" in
// the streaming table. The tables therefore stay separate and RequestName picks one by mode.
constexpr CodeName kDloadNames[] = {
    {0x02, "ack"},   {0x03, "nak"},        {0x05, "go"},
    {0x06, "no-op"}, {0x07, "parameters"}, {0x08, "parameters answer"},
    {0x0A, "reset"}, {0x0F, "write32"},
};
constexpr CodeName kStreamNames[] = {
    {0x01, "hello"},
    {0x02, "hello answer"},
    {0x07, "stream write"},
    {0x08, "write answer"},
    {0x09, "no-op"},
    {0x0A, "no-op answer"},
    {0x0B, "reset"},
    {0x0C, "reset answer"},
    {0x0D, "error"},
    {0x15, "close"},
    {0x16, "close answer"},
    {0x17, "security mode"},
    {0x18, "security mode answer"},
    {0x19, "partition table"},
    {0x1A, "partition table answer"},
    {0x1B, "open multi-image"},
    {0x1C, "open multi-image answer"},
    {0x1D, "image size"},
    {0x1E, "status"},
};

// The array size is deduced, so a table can grow without other edits. A code without an entry is
// still traced, as hex: 0x55 gives "0x55".
template <size_t N>
std::string NameOf(const CodeName (&table)[N], uint8_t code) {
  for (const CodeName& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return Format("0x%02X", code);
}

const char* ModeName(PacketMode mode) {
  switch (mode) {
    case ModeDiag: return "diag";
    case ModeDload: return "dload";
    case ModeStreaming: return "stream";
    case ModeRaw: return "raw";
  }
  return "?";
}

bool IsModemCommand(std::span<const uint8_t> bytes) {
  // The length test comes first, so a sequence shorter than the prefix is never read past its end.
  return bytes.size() >= kModemCommand.size() &&
         std::equal(kModemCommand.begin(), kModemCommand.end(), bytes.begin());
}

// Which bytes to hide: every run of the code's digits, and for the code's own request
// and its answer everything after the command byte (the CRC would give the digits away).
std::vector<bool> HiddenBytes(std::span<const uint8_t> bytes, PacketMode mode,
                              const std::array<char, 6>& spc) {
  std::vector<bool> hidden(bytes.size(), false);
  bool runFound = false;
  // The addition on the left avoids an unsigned underflow when fewer than six bytes came. Stepping
  // by one byte also catches overlapping runs: with the code 111111, eight 0x31 bytes in a row are
  // all hidden.
  for (size_t i = 0; i + spc.size() <= bytes.size(); ++i) {
    if (std::equal(spc.begin(), spc.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
      std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(i), spc.size(), true);
      runFound = true;
    }
  }
  const size_t start = !bytes.empty() && bytes[0] == kFlag ? 1 : 0;
  // Only the first byte after an optional opening flag is tested. Without the modem command check,
  // "AT$" text in diag mode would count as this request and be masked almost whole.
  const bool spcFrame = mode == ModeDiag && bytes.size() > start && bytes[start] == kSpcRequest &&
                        !IsModemCommand(bytes);
  if (spcFrame) {
    // For 7E 41, six digits, two CRC bytes and 7E, start is 1 and everything from index 2 is
    // hidden, the closing flag included until the end of the function shows it again.
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(start) + 1, hidden.end(), true);
  } else if (runFound) {
    // The CRC (up to four bytes once escaped) before the closing flag.
    size_t end = bytes.size();
    // With 20 bytes ending in the flag, end becomes 19 and indexes 15 to 18 are hidden. A shorter
    // CRC means that some data bytes before it are masked too.
    if (end > 0 && bytes[end - 1] == kFlag) --end;
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(end - std::min<size_t>(end, 4)),
              hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
  }
  if (!hidden.empty() && bytes.back() == kFlag && spcFrame) hidden.back() = false;
  return hidden;
}

}  // namespace

std::string FrameTrace::RequestName(PacketMode mode, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "";
  if (IsModemCommand(bytes)) return "modem command";
  // A flag on its own is not skipped, so the index stays inside the sequence and the name becomes
  // "0x7E".
  const size_t start = bytes[0] == kFlag && bytes.size() > 1 ? 1 : 0;
  const uint8_t code = bytes[start];
  switch (mode) {
    case ModeDiag: return NameOf(kDiagNames, code);
    case ModeDload: return NameOf(kDloadNames, code);
    // Length is judged before the code, so image data that happens to begin with 0x07 is not
    // called a stream write.
    case ModeStreaming:
      // A raw block of an image carries no frame of its own.
      return bytes.size() > 2 * kStreamDataRoom ? std::string("raw block")
                                                : NameOf(kStreamNames, code);
    case ModeRaw: return "raw probe";
  }
  return "";
}

std::string FrameTrace::FormatLine(uint64_t ms, bool sent, PacketMode mode,
                                   std::span<const uint8_t> bytes, const std::array<char, 6>& spc,
                                   const std::string& request) {
  std::string line =
      Format("%8llu.%03llu %s %-6s %-26s", static_cast<unsigned long long>(ms / 1000),
             static_cast<unsigned long long>(ms % 1000), sent ? ">" : "<", ModeName(mode),
             request.c_str());
  // Masking looks at the whole sequence, not just the part shown. A run of digits that starts at
  // index 61 is cut by the 64-byte limit, yet its first three digits still print as **.
  const std::vector<bool> hidden = HiddenBytes(bytes, mode, spc);
  const size_t shown = std::min(bytes.size(), kMaxBytesShown);
  for (size_t i = 0; i < shown; ++i) line += hidden[i] ? " **" : Format(" %02X", bytes[i]);
  if (shown < bytes.size()) line += Format(" ... (%zu bytes)", bytes.size());
  return line;
}

std::unique_ptr<FrameTrace> FrameTrace::Create(const std::string& path,
                                               const std::array<char, 6>& spc, std::string* error) {
  // A new file only: never an operator's file truncated, nor one that a link points at.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours,
  // hence the close below.
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    if (error != nullptr) *error = "cannot create " + path;
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<FrameTrace>(new FrameTrace(file, path, spc));
}

FrameTrace::FrameTrace(std::FILE* file, std::string path, const std::array<char, 6>& spc)
    : m_file(file), m_path(std::move(path)), m_spc(spc), m_startMs(clock::TickMs()) {}

// Closing also writes out what is still buffered. Create passes only an open stream, so there is
// no null to test for.
FrameTrace::~FrameTrace() { std::fclose(m_file); }

void FrameTrace::Sent(PacketMode mode, std::span<const uint8_t> bytes) { Line(true, mode, bytes); }

void FrameTrace::Received(PacketMode mode, std::span<const uint8_t> bytes) {
  Line(false, mode, bytes);
}

void FrameTrace::Line(bool sent, PacketMode mode, std::span<const uint8_t> bytes) {
  // Covers the remembered request as well as the file, so lines from two threads neither mix nor
  // take a half-changed name.
  std::lock_guard lock(m_mutex);
  // An answer is named after the request it answers.
  if (sent) m_lastRequest = RequestName(mode, bytes);
  // Every sequence received until the next one is sent carries the same name. Before anything was
  // sent the name is empty.
  const std::string request = sent ? m_lastRequest : "answer to " + m_lastRequest;
  const std::string line =
      FormatLine(clock::TickMs() - m_startMs, sent, mode, bytes, m_spc, request);
  if (m_failed) return;
  std::fputs(line.c_str(), m_file);
  std::fputc('\n', m_file);
  CheckWritten();
}

void FrameTrace::Flush() {
  std::lock_guard lock(m_mutex);
  if (m_failed) return;
  // Output is buffered, so a full disk may show up only here and not at the fputs that produced
  // the line.
  std::fflush(m_file);
  CheckWritten();
}

// The caller holds m_mutex, which is not recursive, so this must not lock it again.
void FrameTrace::CheckWritten() {
  if (!std::ferror(m_file)) return;
  // Said once; the session matters more than its trace and goes on.
  m_failed = true;
  std::fprintf(stderr, "k4-upgrade-cli: the trace %s cannot be written (%s); the session goes on without it\n",
               m_path.c_str(), std::strerror(errno));
}

}  // namespace k4::cli
