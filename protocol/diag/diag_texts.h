// Texts of the DIAG requests: NV status texts and the failure sentences.
#pragma once

#include <cstdint>

namespace k4::diag {

// The text for an NV status word 1..10; the empty text for any other value.
const char* NvStatusText(uint16_t status);

inline constexpr const char* kEsnFailed = "Cannot Get the ESN Number of the Phone, Since %s";
inline constexpr const char* kSoftwareVersionFailed =
    "Cannot get software version from the mobile, Since %s";
inline constexpr const char* kVersionStringsFailed =
    "Cannot get 9 software version from the mobile, Since %s";
inline constexpr const char* kOfflineFailed = "Cannot Put the Phone Offline, Since %s";
inline constexpr const char* kResetFailed = "Cannot Reset the Phone, Since %s";
inline constexpr const char* kSwitchFailed = "Cannot Switch to Downloader, Since %s";
inline constexpr const char* kCommunicateFailed = "Cannot communicate with the mobile, Since %s";
// The NV sentences differ on purpose: link failure versus a status from the device.
inline constexpr const char* kNvWriteLinkFailed = "Cannot write #%d NVItem, Since %s";
inline constexpr const char* kNvWriteStatusFailed = "Cannot Write #%d NVItem, Since %s";
inline constexpr const char* kNvReadLinkFailed = "cannot read #%d NVItem, since %s";
inline constexpr const char* kNvReadStatusFailed = "cannot read #%d NV Item, since %s";
// An NV answer that is not the one asked for fails its try, as a damaged frame does.
inline constexpr const char* kNvAnswerOtherItem = "the Received Data Answers Another NV Item";
inline constexpr const char* kNvAnswerShort = "the Received Data is Too Short for an NV Answer";

// The modem command that switches a port to DIAG, and the reply that confirms it.
inline constexpr const char kAtSwitchCommand[] = "AT$QCDMG\r";
inline constexpr const char kAtSwitchReply[] = "AT$QCDMG\r\r\nOK\r\n";

}  // namespace k4::diag
