// Texts of the streaming requests: the error-code table, the frame scan's own reasons and
// the failure sentences.
#pragma once

#include <cstdint>

namespace k4::stream {

// The text of the error code of an error answer (0x0D): "Illegal reason" for unknown codes.
const char* StreamErrorText(uint32_t code);

// The frame scan's CRC reason: worded differently from the single-frame decoder's.
inline constexpr const char* kCrcWrong = "the Received Data is Wrong with CRC Checksum";
inline constexpr const char* kTimeIs = "time is %d(ms)";

inline constexpr const char* kSecurityFailed = "Cannot go into security, Since %s";
inline constexpr const char* kPartitionFailed = "Cannot download partition, Since %s";
inline constexpr const char* kOpenFailed = "Cannot open multi-image, Since %s";
inline constexpr const char* kWriteFailed = "Write a Block of Data to Memory Failed, Since %s";

// Data the caller asked to send that does not fit a request; wrapped into the sentence.
inline constexpr const char* kDataTooLarge = "the data of %zu bytes is larger than %zu bytes";

}  // namespace k4::stream

namespace k4::stream {

// The image writer's and the write plan's own texts, shown in the status line.
inline constexpr const char* kImageOpenFailed = "open file fail!";
inline constexpr const char* kImageCloseFailed = "HSDLmainFunc ClosePacket Fail";
inline constexpr const char* kHeaderOpenFailed = "Open file fail!";
inline constexpr const char* kHeaderLengthWrong = "file length wrong!";
inline constexpr const char* kOpenMultiFailed = "OpenMulti mode fail!";

// The image file changed while it was written: it no longer holds the bytes of a block.
inline constexpr const char* kImageReadFailed = "Cannot read %u bytes at %u of the image file";
// An image longer than the 32-bit length of the image-size request.
inline constexpr const char* kImageTooLarge = "the image file of %llu bytes is too large";

}  // namespace k4::stream
