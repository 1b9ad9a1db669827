// The image set: the files that the tool carries, their release into the working folder,
// their deletion at exit and the check that runs before the device is touched.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace k4 {

class InstanceLock;

class Reporter;

struct ImageFileEntry {
  int id;                 // resource id (type SOURCEMBN)
  std::string_view name;  // file name in the working folder
};

// The image set in release order.
inline constexpr std::array<ImageFileEntry, 16> kImageSet = {{
    {176, "amss.mbn"},
    {177, "amsshd.mbn"},
    {179, "appsboot.mbn"},
    {180, "appsboothd.mbn"},
    {181, "boot.img"},
    {182, "cefs.mbn"},
    {183, "oemsbl.mbn"},
    {184, "oemsblhd.mbn"},
    {185, "partition.mbn"},
    {186, "partition_XQR.mbn"},
    {187, "qcsbl.mbn"},
    {192, "qcsblhd_cfgdata.mbn"},
    {189, "recovery.img"},
    {190, "splash.img"},
    {191, "system.img"},
    {194, "armprgXQR.bin"},
}};

// The driver installer, released only by the driver installation.
inline constexpr ImageFileEntry kDriverInstaller = {193, "DriverInstaller.exe"};

// The files CheckImageFiles looks at, in its order.
inline constexpr std::array<std::string_view, 16> kCheckedFiles = {
    "armprgXQR.bin",  "partition.mbn", "qcsblhd_cfgdata.mbn", "qcsbl.mbn",
    "oemsblhd.mbn",   "oemsbl.mbn",    "amsshd.mbn",          "amss.mbn",
    "appsboothd.mbn", "appsboot.mbn",  "partition_xqr.mbn",   "system.img",
    "boot.img",       "splash.img",    "recovery.img",        "cefs.mbn",
};

// The files DeleteReleasedFiles removes, in its order.
inline constexpr std::array<std::string_view, 17> kDeletedFiles = {
    "armprgXQR.bin",
    "partition.mbn",
    "qcsblhd_cfgdata.mbn",
    "qcsbl.mbn",
    "oemsblhd.mbn",
    "oemsbl.mbn",
    "amsshd.mbn",
    "amss.mbn",
    "appsboothd.mbn",
    "appsboot.mbn",
    "partition_xqr.mbn",
    "system.img",
    "boot.img",
    "splash.img",
    "recovery.img",
    "cefs.mbn",
    "DriverInstaller.exe",
};

// A check fails for files below this size.
inline constexpr long long kMinImageFileSize = 2;

// Writes the embedded resource `id` as `name` into the working folder: 0600, or 0700
// for the driver installer. The bytes go to a temporary file in the folder, straight
// from the embedded data (see ReleaseMethod), which then replaces `name`; other
// letter-case variants of `name` are removed. False, leaving no partial file under any
// name, when the resource is missing, the folder is unusable, or a write fails.
bool ReleaseFile(int id, std::string_view name, Reporter* reporter = nullptr);

// How ReleaseFile moves the bytes: Auto copies them from the executable file inside the
// kernel where it can and writes the mapped bytes otherwise; Write always writes the
// mapped bytes (tests and benchmarks of that path).
enum class ReleaseMethod { Auto, Write };
void SetReleaseMethod(ReleaseMethod method);

// Releases the sixteen files of the image set in order, stopping at the first failure
// (files released before it stay).
bool ReleaseImageFiles(Reporter* reporter = nullptr);

// Deletes the seventeen released files (every letter-case variant of each) and any
// release left half-way by a crash; the folder and every other file in it stay.
// Failures are ignored. Only the copy that holds the single-instance lock may do it:
// the files may be a running session's. Without the lock nothing is deleted.
void DeleteReleasedFiles(const InstanceLock& holder);

// Checks the working folder and the sixteen files in order: present, openable as a
// regular file, at least 2 bytes long. The first failure is named in a message box
// through `reporter` and ends the check with false.
bool CheckImageFiles(Reporter& reporter);
// The same for a given folder (trailing separators are ignored).
bool CheckImageFilesIn(Reporter& reporter, std::string_view folder);

// The prefix of the temporary files of a release in progress.
inline constexpr std::string_view kReleaseTempPrefix = ".k4-release-";

}  // namespace k4
