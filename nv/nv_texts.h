// Texts of the NV backup and restore passes, as the operator reads them.
#pragma once

namespace k4::texts {

// Backup
inline constexpr const char* kBackupItem = "Backup NV Item ID = %d ...";
inline constexpr const char* kBackupAgain = "Backup this item again...";
inline constexpr const char* kBackupCreateFailed = "Failed to save NV data ( create backup file fail)!";
// Shown in an information box before a pass that found an earlier backup (%s: where it went).
inline constexpr const char* kEarlierBackupKept =
    "An NV backup of an earlier session that did not finish was found and kept as\n%s\n"
    "Keep this file: it may be the only copy of a tablet's IMEI and calibration.";

// Restore
inline constexpr const char* kRestoreCannotOpen = "can't open the NV file!";
inline constexpr const char* kRestoreDamaged =
    "The NV file is damaged (not a whole number of items, or items that no backup holds); "
    "nothing was restored!";
inline constexpr const char* kRestoreOfflineFailed = "Enter offline mode fail when restore NV!";
inline constexpr const char* kRestoreSendSpc = "Send SPC";
inline constexpr const char* kRestoreSpcFailed = "SendSPC Error!";
inline constexpr const char* kRestoreItem = "Restore NV Item = %d ";
inline constexpr const char* kRestoreReadCheck = "Restore NV Item = %d : read check ";
inline constexpr const char* kRestoreAgain = "Restore this NV again...";
// After the success text: items whose write the tablet refused and that do not hold the
// saved bytes (%d: how many, %s: their numbers), then where their backup is kept.
inline constexpr const char* kItemsNotRestored = "%d NV item(s) could not be restored: %s";
inline constexpr const char* kItemsNotRestoredKept = "; the NV backup is kept at\n%s";

}  // namespace k4::texts
