// The one clock of the tool: every wait, time-out and tick count goes through here.
//
// Tests and the simulator may scale the long waits and time-outs (100 ms and more) by
// one factor, in process with SetTimeScale or for whole programs with K4_TIME_SCALE.
// Short sampling sleeps and the 10 ms read window decide when an answer has stopped
// growing, so they always run at real time.
#pragma once

#include <cstdint>

namespace k4::clock {

// Waits and time-outs below this many milliseconds are never scaled.
inline constexpr uint32_t kScaleThresholdMs = 100;

// The factor in force: K4_TIME_SCALE from the environment at first use (default 1),
// or the value last given to SetTimeScale. A factor must be above 0.
double TimeScale();
void SetTimeScale(double factor);

// The length in milliseconds that a wait or time-out of `ms` lasts at the current scale.
// A scaled value never drops below the threshold itself.
uint32_t Scaled(uint32_t ms);

// A wait of the tool: scaled when it is 100 ms or more.
void Sleep(uint32_t ms);

// A sampling sleep: always real time, whatever the scale.
void SleepExact(uint32_t ms);

// Milliseconds from an arbitrary fixed start, monotonic.
uint64_t TickMs();

// Has more than Scaled(timeoutMs) passed since `startTick`?
bool Expired(uint64_t startTick, uint32_t timeoutMs);

// Sets the scale for the life of a test and restores the old one afterwards.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double factor) : m_old(TimeScale()) { SetTimeScale(factor); }
  ~ScopedTimeScale() { SetTimeScale(m_old); }
  ScopedTimeScale(const ScopedTimeScale&) = delete;
  ScopedTimeScale& operator=(const ScopedTimeScale&) = delete;

 private:
  double m_old;
};

}  // namespace k4::clock
