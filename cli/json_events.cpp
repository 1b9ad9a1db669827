#include "cli/json_events.h"

#include <cstdio>

#include "base/format.h"

namespace k4::cli {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += Format("\\u%04x", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace json {

namespace {

std::string TextEvent(const char* event, std::string_view text) {
  return std::string("{\"event\":\"") + event + "\",\"text\":" + JsonString(text) + "}";
}

}  // namespace

std::string Status(std::string_view text) { return TextEvent("status", text); }

std::string Progress(int bar, std::string_view ratio) {
  return Format("{\"event\":\"progress\",\"bar\":%d,\"ratio\":", bar) + JsonString(ratio) + "}";
}

std::string Picture(int id, std::string_view name) {
  return Format("{\"event\":\"picture\",\"id\":%d,\"name\":", id) + JsonString(name) + "}";
}

std::string Box(std::string_view caption, std::string_view text) {
  return "{\"event\":\"box\",\"caption\":" + JsonString(caption) + ",\"text\":" + JsonString(text) +
         "}";
}

std::string Question(std::string_view caption, std::string_view text, bool answer) {
  return "{\"event\":\"question\",\"caption\":" + JsonString(caption) +
         ",\"text\":" + JsonString(text) + ",\"answer\":" + (answer ? "true" : "false") + "}";
}

std::string Port(std::string_view text, std::string_view path) {
  return "{\"event\":\"port\",\"text\":" + JsonString(text) + ",\"path\":" + JsonString(path) + "}";
}

std::string Version(std::string_view text) { return TextEvent("version", text); }
std::string Imei(std::string_view imei) { return "{\"event\":\"imei\",\"imei\":" + JsonString(imei) + "}"; }
std::string Note(std::string_view text) { return TextEvent("note", text); }
std::string Error(std::string_view text) { return TextEvent("error", text); }

std::string Finish(std::string_view ending, int code, int unsaved) {
  std::string object = "{\"event\":\"finish\",\"ending\":" + JsonString(ending) + Format(",\"code\":%d", code);
  if (unsaved > 0) object += Format(",\"unsaved\":%d", unsaved);
  return object + "}";
}

}  // namespace json

void WriteJsonLine(const std::string& object) {
  std::fputs(object.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace k4::cli
