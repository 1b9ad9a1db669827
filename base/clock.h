// The one clock of the tool: every wait, time-out and tick count goes through here.
//
// Tests and the simulator may scale the long waits and time-outs (100 ms and more) by
// one factor, in process with SetTimeScale or for whole programs with K4_TIME_SCALE.
// Short sampling sleeps and the 10 ms read window decide when an answer has stopped
// growing, so they always run at real time. A time-out for a device's answer keeps a
// floor under the scale: a loaded machine may keep the device's side off the CPU for
// a second or more, and a late answer taken for a silent device sends the tool down a
// failure branch. Pauses and settle waits scale freely.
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

// A device answer may come this late on a loaded machine, whatever the scale.
inline constexpr uint32_t kAnswerFloorMs = 1500;

// The length in milliseconds that the tool waits for an answer given `ms`: scaled, but
// never below the smaller of `ms` itself and kAnswerFloorMs. A device that answers ends
// the wait at once, so the floor costs time only where a device stays silent.
uint32_t AnswerTimeout(uint32_t ms);

// A wait of the tool: scaled when it is 100 ms or more.
void Sleep(uint32_t ms);

// A sampling sleep: always real time, whatever the scale.
void SleepExact(uint32_t ms);

// Milliseconds from an arbitrary fixed start, monotonic.
uint64_t TickMs();

// Has more than Scaled(timeoutMs) passed since `startTick`?
bool Expired(uint64_t startTick, uint32_t timeoutMs);

// Has more than AnswerTimeout(timeoutMs) passed since `startTick`?
bool AnswerExpired(uint64_t startTick, uint32_t timeoutMs);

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
