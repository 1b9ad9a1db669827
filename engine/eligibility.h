// Which devices the tool upgrades: one carrier's tablets on a prepaid plan. The texts
// come from the device as Windows-1252 and are compared in ASCII upper case.
#pragma once

#include <string_view>

#include "link/packet.h"

namespace k4 {

inline constexpr std::string_view kCarrierName = "NORLA";
inline constexpr std::string_view kPrepaidWord = "PREPAID";
inline constexpr std::string_view kTextOtherCarrier =
    "You cannot upgrade your device. This tool is for Norla Kesto only!";
inline constexpr std::string_view kTextNotPrepaid = "This tool is only for prepaid devices.";

// The second version text names the carrier.
bool HasCarrierName(const VersionStrings& versions);
// The first version text (the software version) names the prepaid plan.
bool IsPrepaidVersion(const VersionStrings& versions);

}  // namespace k4
