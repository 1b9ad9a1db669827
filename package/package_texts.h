// What the image package says to the operator.
#pragma once

namespace k4::texts {

inline constexpr const char* kCannotCreateDirectory = "Cannot create directory:%s";
// Each follows (or, for kCannotOpen, precedes) the folder or file path.
inline constexpr const char* kFolderNotExist = " is not exist";
inline constexpr const char* kFileNotExist = " does not exist. Please check it.";
inline constexpr const char* kCannotOpen = "Cannot open ";
inline constexpr const char* kFileTooSmall = " is tool small. Please check if it is right.";

}  // namespace k4::texts
