#include "cli/live_line.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/format.h"

namespace k4::cli {

namespace {

constexpr int kBarWidth = 30;
constexpr char kClearLine[] = "\r\033[K";

std::string MinutesSeconds(uint64_t seconds) {
  return Format("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
}

}  // namespace

std::string ProgressLine(int bar, const std::string& ratio, const std::string& image,
                         uint64_t length, uint64_t bytes, uint64_t elapsedMs, int width) {
  const int filled = std::clamp(bar, 0, 100) * width / 100;
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(width - filled), '.') + "] " + ratio;
  if (!image.empty() && bytes < length) {
    line += "  " + image;
    if (elapsedMs > 0 && bytes > 0) {
      const double bytesPerMs = static_cast<double>(bytes) / static_cast<double>(elapsedMs);
      line += Format("  %.2f MB/s", bytesPerMs * 1000.0 / 1e6);
      const auto leftMs = static_cast<uint64_t>(static_cast<double>(length - bytes) / bytesPerMs);
      line += "  " + MinutesSeconds((leftMs + 999) / 1000) + " left";
    }
  }
  return line;
}

void LiveLine::ImageStarted(std::string_view name, uint64_t length) {
  std::lock_guard lock(m_imageMutex);
  m_imageName = std::string(name);
  m_imageLength = length;
  m_imageBytes = 0;
  m_imageStartMs = clock::TickMs();
}

void LiveLine::BlockAcknowledged(uint64_t bytes) {
  std::lock_guard lock(m_imageMutex);
  m_imageBytes += bytes;
}

std::string LiveLine::Text(int bar, const std::string& ratio) {
  std::lock_guard lock(m_imageMutex);
  return ProgressLine(bar, ratio, m_imageName, m_imageLength, m_imageBytes,
                      clock::TickMs() - m_imageStartMs, kBarWidth);
}

void LiveArea::Draw(const std::vector<std::string>& lines) {
  Clear();
  if (lines.empty()) return;
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  std::fputs(kClearLine, stdout);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  m_drawn = lines.size();
  m_lastDrawMs = clock::TickMs();
}

void LiveArea::Clear() {
  if (m_drawn == 0) return;
  // Back to the first line of the block, cleared to the end of the screen.
  std::string clear = kClearLine;
  if (m_drawn > 1) clear = Format("\r\033[%zuA\033[J", m_drawn - 1);
  std::fputs(clear.c_str(), stdout);
  std::fflush(stdout);
  m_drawn = 0;
}

}  // namespace k4::cli
