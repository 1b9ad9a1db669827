#include "app/rate_meter.h"

#include "base/clock.h"
#include "base/format.h"

namespace k4::app {

namespace {

// Below this much writing the figure would only tell the first block's luck.
constexpr uint64_t kRateAfterMs = 300;

}  // namespace

void RateMeter::ImageStarted(std::string_view, uint64_t) {
  std::lock_guard lock(m_mutex);
  // The figure is the session's writing so far: steadier than one image's first blocks.
  if (m_on) return;
  m_bytes = 0;
  m_startMs = clock::TickMs();
  m_on = true;
}

void RateMeter::BlockAcknowledged(uint64_t bytes) {
  std::lock_guard lock(m_mutex);
  m_bytes += bytes;
}

void RateMeter::Stop() {
  std::lock_guard lock(m_mutex);
  m_on = false;
}

std::optional<std::string> RateMeter::Figure() {
  uint64_t bytes, startMs;
  bool on;
  {
    std::lock_guard lock(m_mutex);
    bytes = m_bytes;
    startMs = m_startMs;
    on = m_on;
  }
  if (!on) return std::string();
  const uint64_t elapsed = clock::TickMs() - startMs;
  if (elapsed < kRateAfterMs) return std::nullopt;
  return Format("%.2f MB/s", static_cast<double>(bytes) / static_cast<double>(elapsed) / 1000.0);
}

}  // namespace k4::app
