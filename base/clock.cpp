/*
 * Keeps one process-wide scale factor and works out from it how long waits and time-outs last. The
 * factor is loaded afresh at each call, so changing it midway also moves the deadline of a wait
 * that is being polled with Expired or AnswerExpired.
 */
#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace k4::clock {
namespace {

double ScaleFromEnvironment() {
  const char* text = std::getenv("K4_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Trailing characters, as in "0.5x", void the whole value. The test is written !(value > 0.0) so
  // that NaN fails it too.
  if (end == text || *end != '\0' || !(value > 0.0) || !std::isfinite(value)) return 1.0;
  return value;
}

std::atomic<double>& ScaleCell() {
  static std::atomic<double> scale{ScaleFromEnvironment()};
  return scale;
}

}  // namespace

double TimeScale() { return ScaleCell().load(std::memory_order_relaxed); }

void SetTimeScale(double factor) {
  if (factor > 0.0 && std::isfinite(factor)) ScaleCell().store(factor, std::memory_order_relaxed);
}

uint32_t Scaled(uint32_t ms) {
  if (ms < kScaleThresholdMs) return ms;
  const double scaled = std::ceil(static_cast<double>(ms) * TimeScale());
  // Converting a double beyond the range of uint32_t is undefined, so large products are capped
  // before the cast.
  if (scaled >= 4294967295.0) return UINT32_MAX;
  // A scaled time-out must still outlast the sampling that reads an answer.
  return scaled < kScaleThresholdMs ? kScaleThresholdMs : static_cast<uint32_t>(scaled);
}

// At scale 0.25, 4000 ms scales to 1000 and is raised to 1500, while 200 ms stays at 200.
uint32_t AnswerTimeout(uint32_t ms) { return std::max(Scaled(ms), std::min(ms, kAnswerFloorMs)); }

void Sleep(uint32_t ms) { SleepExact(Scaled(ms)); }

void SleepExact(uint32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Expired(uint64_t startTick, uint32_t timeoutMs) {
  return TickMs() - startTick > Scaled(timeoutMs);
}

bool AnswerExpired(uint64_t startTick, uint32_t timeoutMs) {
  return TickMs() - startTick > AnswerTimeout(timeoutMs);
}

}  // namespace k4::clock
