// The tone generator of the manual-reset call: a tone of a frequency and a length, played
// to its end before the call returns.
#pragma once

#include <cstdint>
#include <memory>

namespace k4 {

class Tones {
 public:
  virtual ~Tones() = default;
  // Plays a tone of `hz` for `ms` milliseconds (real time) and returns when it is over.
  virtual void Beep(uint32_t hz, uint32_t ms) = 0;
};

// The sound card through ALSA; when no sound device can be opened, silence of the same
// length, never an error.
std::unique_ptr<Tones> MakeSystemTones();
// Silence of each tone's length: the same rhythm without a sound device.
std::unique_ptr<Tones> MakeSilentTones();

}  // namespace k4
