/*
 * Keeps the tool's fixed texts in a compile-time array and turns single-byte device text into
 * UTF-8. LoadString is the lookup by id, and DownloadingText builds its progress line from two
 * such lookups. Windows1252ToUtf8 maps one input byte at a time to a code point and hands it to
 * AppendUtf8, which writes the encoded bytes. Nothing here changes after compilation, so the
 * functions need no set-up, lock or order of calls.
 */
#include "context/string_table.h"

#include <array>
#include <cstdint>

namespace k4 {
namespace {

// Ids 179..239 in order; the index is id - 179.
constexpr std::array<std::string_view, kLastStringId - kFirstStringId + 1> kStrings = {
    "Norla_K4 Upgrade Tool",                                                               // 179
    "Norla 'Kesto' Android 2.2 Upgrade Tool",                                              // 180
    "{5A3C9E21-7B4D-4F1A-9C2E-6D8B1F0A3E47}",                                              // 181
    "This tool will update your 'Kesto' device to Android 2.2",                            // 182
    "Please back up all your Contacts, Applications and personal",                         // 183
    "information before starting the upgrade.",                                            // 184
    "Enable FTM Mode: Power off the Kesto > Power On > Quickly press and hold",            // 185
    "the Volume Up and Down keys until you see FTM.",                                      // 186
    "Warning",                                                                             // 187
    "Do NOT remove the device during the upgrade process.",                                // 188
    "START",                                                                               // 189
    "Port:",                                                                               // 190
    "SW Version:",                                                                         // 191
    "Ratio:",                                                                              // 192
    "Failed to release files to be downloaded.",                                           // 193
    "Checking files...",                                                                   // 194
    "Cannot find all necessary files, or some of these files are incorrect.",              // 195
    "Downloading files...",                                                                // 196
    "Cannot Get IMEI from the device!",                                                    // 197
    "Backing up NV Items...",                                                              // 198
    "Failed to backup NV Items.",                                                          // 199
    "Switching to DownLoad mode...",                                                       // 200
    "Failed to switch to download mode.",                                                  // 201
    "NvBackUp.nvm",                                                                        // 202
    "Cannot find the device. Please reconnect it and try again.",                          // 203
    "Send Commands fail.",                                                                 // 204
    "Downloading ",                                                                        // 205
    "amss.mbn",                                                                            // 206
    "Searching port......",                                                                // 207
    "Ready! Please click START button to start.",                                          // 208
    "Releasing files...",                                                                  // 209
    "Failed to download armprg.bin!",                                                      // 210
    "Skipping to armprg.bin...",                                                           // 211
    "Failed to skip to armprg.bin!",                                                       // 212
    "Entering the security mode...",                                                       // 213
    "Failed to enter the security mode!",                                                  // 214
    "partition.mbn",                                                                       // 215
    "Failed to download partition.mbn!",                                                   // 216
    "armprgXQR.bin",                                                                       // 217
    "Please reset your device manually...",                                                // 218
    "Searching for a port...",                                                             // 219
    "qcsblhd_cfgdataPath.mbn",                                                             // 220
    "qcsblhd.mbn",                                                                         // 221
    "Downloading oemsblhd.mbn and oemsbl.mbn...",                                          // 222
    "Downloading amsshd.mbn and amss.mbn...",                                              // 223
    "Downloading appsboothd.mbn and appsboot.mbn ...",                                     // 224
    "Downloading boot.img...",                                                             // 225
    "Downloading system.img...",                                                           // 226
    "Downloading splash.img...",                                                           // 227
    "Downloading recovery.img...",                                                         // 228
    "Downloading cefs.mbn...",                                                             // 229
    "Reseting the device...",                                                              // 230
    "Restoring NV Items...",                                                               // 231
    "Succeed!  It costs %d minutes and %d seconds.",                                       // 232
    "Your device has been successfully upgraded to Android 2.2. \nIt is restarting now.",  // 233
    "Failed to reset the device!",                                                         // 234
    "Failed to restore NV items!",                                                         // 235
    "The program has been running. Cannot open it again!",                                 // 236
    "KRMW_DL_K4PRENRLV1.0.0B01",                                                           // 237
    "Do you want to install drivers for your device?",                                     // 238
    "Still running.Are you sure to exit?",                                                 // 239
};

// Windows-1252 0x80..0x9F; the five undefined positions keep their C1 code point.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Picks the encoded length from the size of `cp` and appends one, two or three bytes to `out`,
// keeping what is already there. There is no four-byte form, so `cp` must not exceed 0xFFFF. The
// one caller stays far below that: the largest value in kCp1252High is 0x2122.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 + 6 bits. For 0xE9, the high part is 3 and gives 0xC3, and the low six
    // bits are 0x29 and give 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes carry 4 + 6 + 6 bits. For 0x20AC, the parts are 0x2, 0x02 and 0x2C, which give
    // 0xE2 0x82 0xAC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole run and the caller
// frees nothing. For an id outside the table, the view is empty and its data() is null, which
// matters to a caller that passes data() on to a C function.
std::string_view LoadString(int id) {
  // Checked before the subtraction below is cast to size_t: an id under 179 would otherwise become
  // a huge index, and operator[] does no range check of its own.
  if (id < kFirstStringId || id > kLastStringId) return {};
  // Id 205 gives index 26, "Downloading ". The position in the array is the only link between id
  // and text, so a line added or removed in the middle shifts every later text. A missing comma
  // does the same, because adjacent literals join, and the array's unfilled tail then becomes
  // empty views without a compile error.
  return kStrings[static_cast<size_t>(id - kFirstStringId)];
}

// Id 206 gives "Downloading amss.mbn...". An id outside the table adds nothing, so the result is
// then "Downloading ...".
std::string DownloadingText(int nameId) {
  std::string text(LoadString(IDS_DOWNLOADING_PREFIX));
  text += LoadString(nameId);
  text += "...";
  return text;
}

// Cannot reject its input: each byte has a mapping, and empty text gives an empty string. The
// view's length sets the end, so a zero byte inside it is converted like the others, and a caller
// with a fixed-size field must cut it at the terminator first. Convert a text only once, since a
// second pass would encode the UTF-8 bytes again: 0xE9 would end as four bytes instead of two.
std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  // Exact for plain ASCII; other bytes grow to two or three, and the string then enlarges itself.
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed. Without the cast, 0x80 could arrive as -128, miss the range test
    // below and widen to a huge code point.
    const auto byte = static_cast<uint8_t>(c);
    // Only 0x80 to 0x9F need the table; elsewhere the byte value already is the code point. Byte
    // 0x93 reads index 19 and becomes 0x201C, while 0xE9 passes through as it is.
    AppendUtf8(out, byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : byte);
  }
  return out;
}

}  // namespace k4
