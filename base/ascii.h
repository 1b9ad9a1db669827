// Case-insensitive comparisons of the tool fold ASCII letters only, whatever the locale
// (a Turkish locale must not turn "i" into a dotted capital I).
#pragma once

#include <string>
#include <string_view>

namespace k4 {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Does `text` contain `search`, letters compared in ASCII upper case only?
inline bool ContainsNoCase(std::string_view text, std::string_view search) {
  return AsciiUpper(text).find(AsciiUpper(search)) != std::string::npos;
}

}  // namespace k4
