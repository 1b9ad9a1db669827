// The manual-reset call's tones: a short sine through ALSA, or silence of the same length
// when no sound device can be opened (headless machines, CI).
#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdarg>
#include <mutex>
#include <numbers>
#include <vector>

#include "base/clock.h"
#include "engine/tones.h"

namespace k4 {
namespace {

constexpr unsigned kRate = 48000;
constexpr double kAmplitude = 0.3 * 32767;
// Short ramps at both ends keep the tone from clicking.
constexpr unsigned kRampFrames = kRate / 1000 * 3;

// ALSA prints its own complaints to stderr; a missing card is normal here.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

class SilentTones final : public Tones {
 public:
  void Beep(uint32_t, uint32_t ms) override { clock::SleepExact(ms); }
};

class AlsaTones final : public Tones {
 public:
  explicit AlsaTones(snd_pcm_t* pcm) : m_pcm(pcm) {}
  ~AlsaTones() override { snd_pcm_close(m_pcm); }

  void Beep(uint32_t hz, uint32_t ms) override {
    const uint64_t start = clock::TickMs();
    if (!Play(hz, ms)) {
      // The device went away mid-run: keep the rhythm with silence.
      const uint64_t spent = clock::TickMs() - start;
      if (spent < ms) clock::SleepExact(static_cast<uint32_t>(ms - spent));
    }
  }

 private:
  bool Play(uint32_t hz, uint32_t ms) {
    const size_t frames = static_cast<size_t>(kRate) * ms / 1000;
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
      double gain = 1.0;
      if (i < kRampFrames) gain = static_cast<double>(i) / kRampFrames;
      if (frames - i < kRampFrames) gain = static_cast<double>(frames - i) / kRampFrames;
      const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
      samples[i] = static_cast<int16_t>(kAmplitude * gain * std::sin(phase));
    }
    if (snd_pcm_prepare(m_pcm) < 0) return false;
    size_t done = 0;
    while (done < frames) {
      const snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, samples.data() + done, frames - done);
      if (n < 0) {
        if (snd_pcm_recover(m_pcm, static_cast<int>(n), 1) < 0) return false;
        continue;
      }
      done += static_cast<size_t>(n);
    }
    // Returns when the last sample has been played.
    return snd_pcm_drain(m_pcm) == 0;
  }

  snd_pcm_t* m_pcm;
};

snd_pcm_t* OpenPcm() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(QuietAlsa); });
  snd_pcm_t* pcm = nullptr;
  // Non-blocking open: a card held by another program must not stall the caller.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
  if (snd_pcm_nonblock(pcm, 0) < 0 ||
      snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                         100000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

}  // namespace

std::unique_ptr<Tones> MakeSystemTones() {
  if (snd_pcm_t* pcm = OpenPcm()) return std::make_unique<AlsaTones>(pcm);
  return MakeSilentTones();
}

std::unique_ptr<Tones> MakeSilentTones() { return std::make_unique<SilentTones>(); }

}  // namespace k4
