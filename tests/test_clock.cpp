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

}  // namespace
}  // namespace k4
