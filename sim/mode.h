// The three personalities of the tablet on its USB port.
#pragma once

#include <optional>
#include <string_view>

namespace k4::sim {

enum class Mode { Diag, Dload, Streaming };

constexpr std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::Diag: return "diag";
    case Mode::Dload: return "dload";
    case Mode::Streaming: return "streaming";
  }
  return "?";
}

// "diag", "dload", "stream" or "streaming".
std::optional<Mode> ParseMode(std::string_view text);

}  // namespace k4::sim
