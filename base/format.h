// printf-style formatting into a std::string, and text made fit for one line of a file.
#pragma once

#include <string>
#include <string_view>

namespace k4 {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with each line break (CR, LF) and NUL made a space: a value that stays on its line
// of a line-based file.
std::string SingleLine(std::string_view text);

}  // namespace k4
