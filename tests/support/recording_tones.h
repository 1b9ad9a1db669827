// Tones for tests: each tone is recorded instead of played,
// and lasts nothing, so the rhythm around it is the caller's own waits.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/tones.h"

namespace k4::test {

struct RecordedTone {
  uint32_t hz = 0;
  uint32_t ms = 0;
  bool operator==(const RecordedTone&) const = default;
};

class RecordingTones : public Tones {
 public:
  void Beep(uint32_t hz, uint32_t ms) override {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard lock(m_mutex);
      m_tones.push_back({hz, ms});
      hook = m_hook;
    }
    if (hook) hook(hz);
  }
  std::vector<RecordedTone> Played() const {
    std::lock_guard lock(m_mutex);
    return m_tones;
  }
  // Called with each tone's frequency, e.g. to put it in line with the view's calls.
  void SetBeepHook(std::function<void(uint32_t hz)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<RecordedTone> m_tones;
  std::function<void(uint32_t)> m_hook;
};

}  // namespace k4::test
