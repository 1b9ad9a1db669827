// The image set of the package and "the tablet's flash holds it": for tests that run
// whole sessions or recoveries against k4-sim.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace k4::test {

// Every file that a whole session writes to the flash: the partition table, each
// header and each image.
inline constexpr std::array<const char*, 14> kFlashedImages = {
    "partition.mbn", "qcsblhd_cfgdata.mbn", "qcsbl.mbn",    "oemsblhd.mbn", "oemsbl.mbn",
    "amsshd.mbn",    "amss.mbn",            "appsboothd.mbn", "appsboot.mbn", "boot.img",
    "system.img",    "splash.img",          "recovery.img", "cefs.mbn"};

// The small package's folder in this build tree (with a slash at the end).
std::string SmallPackageDir();
// The full-size package's folder (built with K4_FULL_PACKAGE only).
std::string FullPackageDir();

// Success when every file of kFlashedImages exists in `packageDir`, is not empty, and
// the file of that name in `flashDir` holds the same bytes; else the names that fail.
::testing::AssertionResult FlashEqualsPackage(const std::string& flashDir,
                                              const std::string& packageDir);

// The simulator's NV items (nv.txt, as SimNvItems reads it) without item 453, the
// download-mode flag, which every ending of a session leaves as it likes.
std::map<int, std::string> SimNvItemsWithoutFlag(const std::string& nvTxtPath);

}  // namespace k4::test
