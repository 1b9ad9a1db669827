#include <gtest/gtest.h>

#include "base/clock.h"

namespace k4 {
namespace {

TEST(Clock, ScalesOnlyLongWaitsAndNeverBelowTheThreshold) {
  clock::ScopedTimeScale scale(0.01);
  EXPECT_EQ(clock::Scaled(10), 10U);  // sampling sleeps run at real time
  EXPECT_EQ(clock::Scaled(99), 99U);
  EXPECT_EQ(clock::Scaled(300), 100U);  // floored at the threshold
  EXPECT_EQ(clock::Scaled(20000), 200U);
  {
    clock::ScopedTimeScale slower(2.0);
    EXPECT_EQ(clock::Scaled(5000), 10000U);
  }
  EXPECT_EQ(clock::Scaled(20000), 200U);
  clock::SetTimeScale(0.0);  // refused: the scale stays
  EXPECT_EQ(clock::Scaled(20000), 200U);
}

TEST(Clock, AnswerTimeOutsKeepAFloorUnderTheScale) {
  struct Case {
    double scale;
    uint32_t ms;
    uint32_t expected;
  };
  const Case cases[] = {
      {0.02, 50, 50},        // short ones are never scaled
      {0.02, 300, 300},      // shorter than the floor: its own length
      {0.02, 1000, 1000},
      {0.02, 5000, clock::kAnswerFloorMs},
      {0.5, 20000, 10000},   // scaled above the floor: the scaled length
      {1.0, 800, 800},       // real time: unchanged
      {1.0, 5000, 5000},
      {2.0, 1000, 2000},
  };
  for (const Case& c : cases) {
    clock::ScopedTimeScale scale(c.scale);
    EXPECT_EQ(clock::AnswerTimeout(c.ms), c.expected) << c.scale << " x " << c.ms;
  }
  clock::ScopedTimeScale scale(0.02);
  EXPECT_FALSE(clock::AnswerExpired(clock::TickMs(), 1000));
  EXPECT_EQ(clock::Scaled(1000), 100U);  // pauses still scale freely
}

}  // namespace
}  // namespace k4
