// The tone generators: the system one plays each tone of the manual-reset call at its
// pitch and length (recorded here through an ALSA file device) and returns when it is
// over; the silent one keeps the same rhythm; neither ever fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/clock.h"
#include "engine/tones.h"
#include "support/sim_process.h"

namespace k4 {
namespace {

// ALSA's "default" device as a raw file of 16-bit mono samples, written as they are
// played; ALSA reads this configuration instead of the machine's own.
class RecordedSound {
 public:
  RecordedSound() {
    std::ofstream(m_dir / "asound.conf") << "pcm.!default {\n  type file\n  slave.pcm null\n  file \""
                                         << Samples() << "\"\n  format raw\n}\npcm.null { type null }\n";
    ::setenv("ALSA_CONFIG_PATH", (m_dir / "asound.conf").c_str(), 1);
  }
  ~RecordedSound() { ::unsetenv("ALSA_CONFIG_PATH"); }
  std::string Samples() const { return m_dir / "played.raw"; }
  std::vector<int16_t> Played() const {
    std::ifstream in(Samples(), std::ios::binary);
    std::vector<int16_t> samples;
    int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
    return samples;
  }

 private:
  test::SimTempDir m_dir;
};

// Sign changes of a stretch of samples: two per period of a tone.
int SignChanges(const std::vector<int16_t>& samples, size_t from, size_t to) {
  int changes = 0;
  int last = 0;
  for (size_t i = from; i < to; ++i) {
    const int sign = samples[i] > 0 ? 1 : samples[i] < 0 ? -1 : 0;
    if (sign != 0 && last != 0 && sign != last) ++changes;
    if (sign != 0) last = sign;
  }
  return changes;
}

TEST(Tones, SystemTonesPlayEachToneAtItsPitchAndLength) {
  RecordedSound sound;
  auto tones = MakeSystemTones();
  ASSERT_NE(tones, nullptr);
  struct Tone {
    uint32_t hz;
    uint32_t ms;
  };
  const Tone call[] = {{330, 50}, {392, 50}, {262, 50}};
  size_t played = 0;
  for (const Tone& t : call) {
    SCOPED_TRACE(t.hz);
    tones->Beep(t.hz, t.ms);
    const std::vector<int16_t> samples = sound.Played();
    ASSERT_GT(samples.size(), played) << "nothing was played";
    // Pitch times length: the periods played, from the sign changes, within one.
    const double periods = SignChanges(samples, played, samples.size()) / 2.0;
    EXPECT_NEAR(periods, t.hz * t.ms / 1000.0, 1.0);
    played = samples.size();
  }
}

TEST(Tones, SilentTonesKeepTheRhythm) {
  auto tones = MakeSilentTones();
  clock::ScopedTimeScale scale(0.01);  // a tone is real time whatever the tool's waits
  const auto start = std::chrono::steady_clock::now();
  tones->Beep(330, 50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace k4
