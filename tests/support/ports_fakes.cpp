/*
 * Creates and removes the scratch folder, and writes registry entries as plain text files.
 */
#include "support/ports_fakes.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace k4::ports_test {

ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/k4-ports-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports a failed removal without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void WriteDeadEntry(const std::string& dir, uint32_t number, const std::string& path,
                    const std::string& description) {
  std::ofstream out(dir + "/COM" + std::to_string(number));
  out << "pid=999999\npath=" << path << "\ndescription=" << description << "\n";
}

}  // namespace k4::ports_test
