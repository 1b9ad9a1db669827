/*
 * Builds paths from a folder and a name and looks names up on disk. WorkFilePath ties the parts
 * together: it tries the exact name first and scans the folder through CaseVariants only when that
 * is missing. Nothing is cached, so an answer holds only for the moment of the call.
 */
#include "base/file_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"

namespace k4 {

bool PathExists(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return true;  // the root
  struct stat st {};
  return lstat(std::string(path).c_str(), &st) == 0;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string SlotFolderName(std::string_view slot) {
  std::string name(slot);
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!kept) c = '_';
  }
  // Both names pass the filter above, yet in a path they would mean the folder itself or its
  // parent.
  if (name == "." || name == "..") name.assign(name.size(), '_');
  return name;
}

std::vector<std::string> CaseVariants(std::string_view folder, std::string_view name) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(std::string(folder).c_str()), closedir);
  // A folder that cannot be opened looks the same to the caller as one without a match.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    if (EqualsIgnoreAsciiCase(entry->d_name, name)) names.emplace_back(entry->d_name);
  }
  // readdir promises no order; sorting makes WorkFilePath's choice repeatable, with "A.bin" before
  // "a.bin".
  std::sort(names.begin(), names.end());
  return names;
}

std::string WorkFilePath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return {};
  std::string exact = JoinPath(folder, name);
  if (PathExists(exact) || name.find('/') != std::string_view::npos) return exact;
  const std::vector<std::string> variants = CaseVariants(folder, name);
  return variants.empty() ? exact : JoinPath(folder, variants.front());
}

}  // namespace k4
