// The tone generators: the system one plays (or keeps silent without a sound device)
// and returns when the tone is over; neither ever fails.
#include <gtest/gtest.h>

#include "engine/tones.h"

namespace k4 {
namespace {

TEST(Tones, SystemAndSilentTonesPlayTheCallsTonesAndReturn) {
  for (auto make : {&MakeSystemTones, &MakeSilentTones}) {
    auto tones = make();
    ASSERT_NE(tones, nullptr);
    tones->Beep(330, 50);
    tones->Beep(392, 50);
    tones->Beep(262, 50);
  }
}

}  // namespace
}  // namespace k4
