// The live line of k4-upgrade-cli on a terminal, below the status lines: the bar, the
// ratio, the image being written, MB/s and the time left. Redrawn in place.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace k4::cli {

// "[#####.....]  50/100  system.img  3.2 MB/s  0:37 left", `width` characters of bar.
std::string ProgressLine(int bar, const std::string& ratio, const std::string& image,
                         uint64_t length, uint64_t bytes, uint64_t elapsedMs, int width);

class LiveLine {
 public:
  // ---- the session thread: the image streaming now ----
  void ImageStarted(std::string_view name, uint64_t length);
  void BlockAcknowledged(uint64_t bytes);

  // ---- main thread ----
  void Draw(int bar, const std::string& ratio);
  void Clear();
  bool IsDrawn() const { return m_drawn; }
  uint64_t LastDrawMs() const { return m_lastDrawMs; }

 private:
  std::mutex m_imageMutex;
  std::string m_imageName;
  uint64_t m_imageLength = 0;
  uint64_t m_imageBytes = 0;
  uint64_t m_imageStartMs = 0;

  bool m_drawn = false;
  uint64_t m_lastDrawMs = 0;
};

}  // namespace k4::cli
