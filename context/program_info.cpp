/*
 * Builds the version text and the notice about test settings as strings, and prints the notice to
 * stderr. The environment is read afresh on each call.
 */
#include "context/program_info.h"

#include <cstdio>
#include <cstdlib>

#include "context/string_table.h"

#ifndef K4_PRODUCT_VERSION
#error "K4_PRODUCT_VERSION comes from the CMake project"
#endif

namespace k4 {

std::string_view ProductVersion() { return K4_PRODUCT_VERSION; }

std::string VersionText(std::string_view program) {
  return std::string(program) + " " + std::string(ProductVersion()) + " (" +
         std::string(LoadString(IDS_TOOL_VERSION)) + ")\n";
}

std::string TestSettingsLine(std::string_view program) {
  std::string settings;
  for (std::string_view name : kTestSettingVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to an empty value counts as unset. With only K4_TIME_SCALE=10 set, program
    // "x" reports "x: test settings in force: K4_TIME_SCALE=10".
    if (value == nullptr || *value == '\0') continue;
    settings += " " + std::string(name) + "=" + value;
  }
  if (settings.empty()) return {};
  return std::string(program) + ": test settings in force:" + settings + "\n";
}

void AnnounceTestSettings(std::string_view program) {
  const std::string line = TestSettingsLine(program);
  if (!line.empty()) std::fputs(line.c_str(), stderr);
}

}  // namespace k4
