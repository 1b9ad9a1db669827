// The --json output of k4-upgrade-cli: one object per line for every reporting event.
#pragma once

#include <string>
#include <string_view>

namespace k4::cli {

// JSON string literal of UTF-8 `text`.
std::string JsonString(std::string_view text);

namespace json {
std::string Status(std::string_view text);
std::string Progress(int bar, std::string_view ratio);
std::string Picture(int id, std::string_view name);
std::string Box(std::string_view caption, std::string_view text);
std::string Question(std::string_view caption, std::string_view text, bool answer);
std::string Port(std::string_view text, std::string_view path);
std::string Version(std::string_view text);
std::string Imei(std::string_view imei);
std::string Note(std::string_view text);
std::string Error(std::string_view text);
// `unsaved`: the NV items a passed session could not save (0: the key is left out).
std::string Finish(std::string_view ending, int code, int unsaved = 0);
}  // namespace json

// Writes one object and its newline to stdout, flushed.
void WriteJsonLine(const std::string& object);

}  // namespace k4::cli
