// The live lines of k4-upgrade-cli on a terminal, below the status lines: for each running
// session the bar, the ratio, the image being written, MB/s and the time left. Redrawn in
// place (one line for one tablet, a block of lines for a station's).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace k4::cli {

// "[#####.....]  50/100  system.img  3.2 MB/s  0:37 left", `width` characters of bar.
std::string ProgressLine(int bar, const std::string& ratio, const std::string& image,
                         uint64_t length, uint64_t bytes, uint64_t elapsedMs, int width);

// One session's progress: the image streaming now.
class LiveLine {
 public:
  // ---- the session thread ----
  void ImageStarted(std::string_view name, uint64_t length);
  void BlockAcknowledged(uint64_t bytes);

  // Any thread: the line for `bar` and `ratio`.
  std::string Text(int bar, const std::string& ratio);

 private:
  std::mutex m_imageMutex;
  std::string m_imageName;
  uint64_t m_imageLength = 0;
  uint64_t m_imageBytes = 0;
  uint64_t m_imageStartMs = 0;
};

// The lines drawn in place at the bottom of the terminal (main thread only).
class LiveArea {
 public:
  void Draw(const std::vector<std::string>& lines);
  void Clear();
  bool IsDrawn() const { return m_drawn > 0; }
  uint64_t LastDrawMs() const { return m_lastDrawMs; }

 private:
  size_t m_drawn = 0;  // lines on the screen
  uint64_t m_lastDrawMs = 0;
};

}  // namespace k4::cli
