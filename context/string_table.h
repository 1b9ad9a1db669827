// The tool's texts: the string table (ids 179 to 239) and the few text helpers that every
// part of the tool shares (Windows-1252 device texts, ASCII-only case folding).
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace k4 {

enum StringId : int {
  IDS_APP_TITLE = 179,  // caption of every message box, frame caption, instance lock name
  IDS_FORM_TITLE = 180,
  IDS_APP_GUID = 181,  // kept for completeness; nothing shows it
  IDS_INTRO_LINE1 = 182,
  IDS_INTRO_LINE2 = 183,
  IDS_INTRO_LINE3 = 184,
  IDS_FTM_LINE1 = 185,
  IDS_FTM_LINE2 = 186,
  IDS_WARNING = 187,
  IDS_WARNING_TEXT = 188,
  IDS_START = 189,
  IDS_PORT_LABEL = 190,
  IDS_VERSION_LABEL = 191,
  IDS_RATIO_LABEL = 192,
  IDS_RELEASE_FAILED = 193,
  IDS_CHECKING_FILES = 194,
  IDS_FILES_INCORRECT = 195,
  IDS_DOWNLOADING_FILES = 196,
  IDS_IMEI_FAILED = 197,
  IDS_BACKING_UP_NV = 198,
  IDS_BACKUP_FAILED = 199,
  IDS_SWITCHING_DLOAD = 200,
  IDS_SWITCH_FAILED = 201,
  IDS_NV_BACKUP_FILE = 202,
  IDS_DEVICE_NOT_FOUND = 203,
  IDS_SEND_COMMANDS_FAIL = 204,
  IDS_DOWNLOADING_PREFIX = 205,  // "Downloading " with its trailing blank
  IDS_AMSS_NAME = 206,
  IDS_SEARCHING_PORT = 207,
  IDS_READY = 208,
  IDS_RELEASING_FILES = 209,
  IDS_PROGRAMMER_UPLOAD_FAILED = 210,
  IDS_SKIPPING_TO_PROGRAMMER = 211,
  IDS_PROGRAMMER_START_FAILED = 212,
  IDS_ENTERING_SECURITY = 213,
  IDS_SECURITY_FAILED = 214,
  IDS_PARTITION_NAME = 215,
  IDS_PARTITION_FAILED = 216,
  IDS_PROGRAMMER_NAME = 217,
  IDS_RESET_MANUALLY = 218,
  IDS_SEARCHING_FOR_PORT = 219,
  IDS_QCSBLHD_CFGDATA_NAME = 220,
  IDS_QCSBLHD_NAME = 221,
  IDS_DOWNLOADING_OEMSBL = 222,
  IDS_DOWNLOADING_AMSS = 223,
  IDS_DOWNLOADING_APPSBOOT = 224,
  IDS_DOWNLOADING_BOOT = 225,
  IDS_DOWNLOADING_SYSTEM = 226,
  IDS_DOWNLOADING_SPLASH = 227,
  IDS_DOWNLOADING_RECOVERY = 228,
  IDS_DOWNLOADING_CEFS = 229,
  IDS_RESETTING = 230,
  IDS_RESTORING_NV = 231,
  IDS_SUCCEEDED = 232,  // printf format: minutes, seconds
  IDS_UPGRADED = 233,
  IDS_RESET_FAILED = 234,
  IDS_RESTORE_FAILED = 235,
  IDS_ALREADY_RUNNING = 236,
  IDS_TOOL_VERSION = 237,
  IDS_ASK_INSTALL_DRIVERS = 238,
  IDS_CLOSE_CONFIRM = 239,
};

inline constexpr int kFirstStringId = IDS_APP_TITLE;
inline constexpr int kLastStringId = IDS_CLOSE_CONFIRM;

// The text of a string id (UTF-8), or the empty text for an id outside the table.
std::string_view LoadString(int id);

// "Downloading " + the text of `nameId` + "...", as the session and the write plan show it.
std::string DownloadingText(int nameId);

// Device texts are 8-bit Windows-1252 (the Western code page the tablet's texts are written in); this is the
// one conversion to the UTF-8 that the views show. Undefined code points map to the C1
// control of the same value, as Windows does.
std::string Windows1252ToUtf8(std::string_view text);


}  // namespace k4
