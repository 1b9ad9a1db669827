// The image streaming writer: one image file written to the flash programmer in raw
// blocks, after its length and a partition block that names it.
//
// The blocks travel unframed: 4 bytes of offset, up to 135,168 bytes of the file, and the
// 32-bit additive checksum of those bytes; the programmer answers each with an
// acknowledgement frame that carries the end address of the data it took.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/dload/programmer_upload.h"

namespace k4 {

class Reporter;
class ReadOnlyFile;

// Told of each image as it streams, so a view can show MB/s and time left. Called on the
// session thread; must not block for long.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  virtual void ImageStarted(std::string_view name, uint64_t length) = 0;
  // One more block of the current image, `bytes` long, was acknowledged by the device
  // (the image's blocks add up to its length).
  virtual void BlockAcknowledged(uint64_t bytes) = 0;
};

inline constexpr uint32_t kRawBlockSize = 135168;
inline constexpr size_t kPartitionBlockSize = kRawBlockSize + 4;
// Offset, data, checksum.
inline constexpr size_t kDataBlockBufferSize = kRawBlockSize + 8;
// Read from the working folder into every partition block.
inline constexpr std::string_view kUserPartitionFile = "partition_xqr.mbn";

// What a status record (answer 0x1E) tells while an image is written.
enum class StatusOutcome : int {
  StatusNone = 0,     // another status, or no record within the polls
  StatusReady = 2,    // status 1
  StatusWorking = 3,  // status 0 with a detail
  StatusFailed = 4,   // status 0, detail 0
};
using enum StatusOutcome;

// The partition block's type byte for an image name (exact name); 0 for other names.
uint8_t PartitionBlockType(std::string_view name);
// The Android images get no close request after their last block.
bool IsAndroidImage(std::string_view name);

// The wrapping sum of the little-endian 32-bit words of `data`; 1 to 3 bytes left over
// are added as a little-endian integer of that many bytes, sign-extended.
uint32_t BlockChecksum(std::span<const uint8_t> data);
// The same over `size` bytes at `offset` of the file; 0 when it cannot be opened.
uint32_t BlockChecksum(const std::string& path, uint64_t offset, uint32_t size);

// Polls for a status record (for as long as 2,000 polls take at their slowest: 40 s of
// real time). Ready clears the whole response area; Working and Failed clear the
// response code; None leaves a record in place.
StatusOutcome WaitStatusRecord(Reporter& reporter);

// Polls for the acknowledgement of the block of `size` bytes at `offset` (for as long as
// 1,000 polls take at their slowest: 20 s of real time): true when its address is
// offset + size. The bar is raised to min(lower + 1, upper) when an acknowledgement
// arrives.
bool WaitBlockAck(Reporter& reporter, uint32_t offset, uint32_t size, int upper, int lower);

// Writes images with one block buffer and one partition buffer, allocated once and reused
// for every block of every image it writes.
class ImageWriter {
 public:
  ImageWriter();
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  // Writes the image at `path` (in the working folder) under `name`, moving the bar from
  // `startPercent` to `endPercent`. The texts it shows itself: "open file fail!" and
  // "HSDLmainFunc ClosePacket Fail".
  bool Write(Reporter& reporter, const std::string& path, int startPercent, int endPercent,
             std::string_view name, WriteObserver* observer);

  // The partition block for `name` with the user partition table of `folder`, then the
  // status records working and ready.
  bool SendPartitionBlock(Reporter& reporter, std::string_view name, const std::string& folder);

  // Reads the block of `size` bytes at `offset` into the spare block buffer behind its
  // offset and, when `withChecksum`, puts the checksum of the bytes read behind them.
  // False when the file does not hold those bytes.
  bool LoadRawBlock(const ReadOnlyFile& file, uint32_t offset, uint32_t size, bool withChecksum);
  // The block loaded last becomes the one that SendRawBlock sends; the other buffer is
  // free for the next block, loaded while the device takes this one.
  void TakeLoadedBlock() { m_current = 1 - m_current; }
  // Raises the bar to `lower` + 1 and writes the current block, once more after 100 ms
  // when the first write fell short.
  bool SendRawBlock(Reporter& reporter, int lower);

 private:
  std::unique_ptr<uint8_t[]> m_blocks;     // two of kDataBlockBufferSize
  std::unique_ptr<uint8_t[]> m_partition;  // kPartitionBlockSize
  std::array<size_t, 2> m_blockLength{};   // bytes of each block buffer to send
  int m_current = 1;                       // the buffer SendRawBlock sends
};

// Writes one image with a writer of its own (see ImageWriter::Write).
bool HSDLmainFunc(Reporter& reporter, const std::string& path, int startPercent, int endPercent,
                  std::string_view name, WriteObserver* observer = nullptr);

}  // namespace k4
