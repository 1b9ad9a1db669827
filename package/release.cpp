// The release of embedded files. Kept apart from the rest of the package so that a
// program that only uses the working folder does not need an embedded package.
//
// The embedded bytes are also bytes of a file (the executable, or the shared library that
// carries the package in an installed tree), so the kernel can copy them
// from there into the released file (copy_file_range) without mapping them into the
// process or copying them through it: several times faster than writing the mapped
// bytes, which page-faults through the whole package. Where the kernel cannot (another
// filesystem, no /proc), the mapped bytes are written in large writes.
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/write_all.h"
#include "package/image_set.h"
#include "package/paths.h"
#include "package/resources.h"

namespace k4 {
namespace {

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::atomic<ReleaseMethod> g_method{ReleaseMethod::Auto};

struct FilePlace {
  std::string path;  // the program's or the shared library's file
  off_t offset;
};

// Where `data` lies in the file of the object that maps it: the main program, or the
// shared library that carries the package in an installed tree.
std::optional<FilePlace> PlaceInFile(std::span<const uint8_t> data) {
  struct Search {
    uintptr_t begin;
    uintptr_t end;
    std::optional<FilePlace> place;
  } search{reinterpret_cast<uintptr_t>(data.data()),
           reinterpret_cast<uintptr_t>(data.data()) + data.size(), std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* context) -> int {
        auto* s = static_cast<Search*>(context);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s->begin >= start && s->end <= start + ph.p_filesz) {
            // The main program comes first and has no name of its own.
            const bool main = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            s->place = FilePlace{main ? "/proc/self/exe" : info->dlpi_name,
                                 static_cast<off_t>(ph.p_offset + (s->begin - start))};
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.place;
}

// True when the executable holds `data` at `offset`: its first and last page agree.
bool ExecutableHolds(int exe, off_t offset, std::span<const uint8_t> data) {
  std::array<uint8_t, 4096> page{};
  const size_t n = std::min(page.size(), data.size());
  for (size_t at : {size_t{0}, data.size() - n}) {
    if (pread(exe, page.data(), n, offset + static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
        std::memcmp(page.data(), data.data() + at, n) != 0) {
      return false;
    }
  }
  return true;
}

enum class CopyResult { Done, Failed, Unsupported };

// Copies `data` from the file that maps it into `out` inside the kernel.
CopyResult CopyFromExecutable(int out, std::span<const uint8_t> data) {
  const std::optional<FilePlace> place = PlaceInFile(data);
  if (!place || data.empty()) return CopyResult::Unsupported;
  const int exe = open(place->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (exe < 0) return CopyResult::Unsupported;
  CopyResult result = CopyResult::Done;
  if (!ExecutableHolds(exe, place->offset, data)) result = CopyResult::Unsupported;
  loff_t from = place->offset;
  for (size_t copied = 0; result == CopyResult::Done && copied < data.size();) {
    const ssize_t n = copy_file_range(exe, &from, out, nullptr, data.size() - copied, 0);
    if (n > 0) {
      copied += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && copied == 0 &&
               (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                errno == EBADF || errno == EPERM)) {
      result = CopyResult::Unsupported;  // nothing written yet: the caller writes instead
    } else {
      result = CopyResult::Failed;
    }
  }
  close(exe);
  return result;
}

// Writes `data` as folder/name with `mode`, through a temporary file in the same folder,
// so that `name` is either the old file or the whole new one, never a truncated one.
bool WriteReplacing(const std::string& folder, std::string_view name, std::span<const uint8_t> data,
                    mode_t mode) {
  std::string temp = JoinPath(folder, std::string(kReleaseTempPrefix) + "XXXXXX");
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  if (ok) {
    const CopyResult copied =
        g_method == ReleaseMethod::Auto ? CopyFromExecutable(fd, data) : CopyResult::Unsupported;
    ok = copied == CopyResult::Done || (copied == CopyResult::Unsupported && WriteAll(fd, data));
  }
  ok = (close(fd) == 0) && ok;
  const std::string target = JoinPath(folder, name);
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  // One name, one file: a stale twin in other letters would be read instead.
  for (const std::string& variant : CaseVariants(folder, name)) {
    if (variant != name) unlink(JoinPath(folder, variant).c_str());
  }
  return true;
}

}  // namespace

void SetReleaseMethod(ReleaseMethod method) { g_method = method; }

bool ReleaseFile(int id, std::string_view name, Reporter* reporter) {
  const auto data = FindResource(kResourceType, id);
  if (!data || !IsPlainFileName(name)) return false;
  const std::string folder = GetWorkFolder(reporter);
  if (folder.empty()) return false;
  return WriteReplacing(folder, name, *data, id == kDriverInstaller.id ? 0700 : 0600);
}

bool ReleaseImageFiles(Reporter* reporter) {
  for (const ImageFileEntry& file : kImageSet) {
    if (!ReleaseFile(file.id, file.name, reporter)) return false;
  }
  return true;
}

}  // namespace k4
