#include "engine/eligibility.h"

#include <cstring>

#include "context/string_table.h"

namespace k4 {
namespace {

constexpr size_t kFieldChars = 30;

// A version text as shown (at most 30 characters, converted), upper-cased for the search.
std::string UpperField(const std::array<char, 31>& field) {
  const size_t length = strnlen(field.data(), kFieldChars);
  return AsciiUpper(Windows1252ToUtf8(std::string_view(field.data(), length)));
}

}  // namespace

bool HasCarrierName(const VersionStrings& versions) {
  return UpperField(versions.text[1]).find(kCarrierName) != std::string::npos;
}

bool IsPrepaidVersion(const VersionStrings& versions) {
  return UpperField(versions.text[0]).find(kPrepaidWord) != std::string::npos;
}

}  // namespace k4
