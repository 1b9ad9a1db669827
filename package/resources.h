// The files that the tool carries inside its executable, looked up by (type, id).
//
// The bytes live in the executable's read-only data (assembled in with .incbin), so a
// lookup copies nothing and nothing is loaded at start-up. Two definitions exist, one per
// package library: k4res_full (the shipped programs) and k4res_small (tests); a program
// links exactly one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace k4 {

// The type of every embedded file.
inline constexpr std::string_view kResourceType = "SOURCEMBN";

// The bytes of the resource, or nothing when there is none of that type (compared
// without regard to ASCII letter case, as resource type names are) and id.
std::optional<std::span<const uint8_t>> FindResource(std::string_view type, int id);

}  // namespace k4
