// Any text through the command-line parser: it must end, never read past the line, take
// nothing that is not in it, and give the same split again for the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system/process_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static k4::CProcessMgr mgr;
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past the line.
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string folder, program, arguments;
  const bool ok = mgr.ParseCommandLine(line, folder, program, arguments);
  if (folder.size() + program.size() + arguments.size() > size) std::abort();
  std::string folder2, program2, arguments2;
  if (mgr.ParseCommandLine(line, folder2, program2, arguments2) != ok || folder2 != folder ||
      program2 != program || arguments2 != arguments) {
    std::abort();
  }
  return 0;
}
