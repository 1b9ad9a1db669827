// The flash programmer upload (DLOAD) and the image streaming writer (raw blocks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace k4 {

class Reporter;

// Told of each image as it streams, so a view can show MB/s and time left. Called on the
// session thread; must not block for long.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  virtual void ImageStarted(std::string_view name, uint64_t length) = 0;
  // `bytes` of the current image were acknowledged by the device.
  virtual void BlockAcknowledged(uint64_t bytes) = 0;
};

// Uploads the programmer file at `path` to 0x00500000 in 1,017-byte blocks.
bool UploadProgrammer(Reporter& reporter, const std::string& path);

// Writes one image by raw blocks (the caller has opened it on the device).
bool HSDLmainFunc(Reporter& reporter, const std::string& path, WriteObserver* observer);

}  // namespace k4
