#include "helper/devices/clock.h"

#include <gtest/gtest.h>

#include "helper/platform/sim_platform.h"

namespace tapmill::helper::devices {
namespace {

using platform::SimDesktop;
using platform::SimPlatform;
using platform::Timebase;

TEST(Clock, NanosecondsToTicksWithoutOverflow) {
  EXPECT_EQ(Clock::NsToTicks(1'000'000, Timebase{1, 1}), 1'000'000u);
  // 125/3: 41.67 ns a tick.
  EXPECT_EQ(Clock::NsToTicks(1'000'000, Timebase{125, 3}), 24'000u);
  EXPECT_EQ(Clock::NsToTicks(300'000, Timebase{125, 3}), 7'200u);
  EXPECT_EQ(Clock::NsToTicks(130, Timebase{125, 3}), 3u);  // 3 + (5*3)/125
  // Large durations stay exact where a plain n * denom would overflow.
  EXPECT_EQ(Clock::NsToTicks(UINT64_MAX / 2, Timebase{125, 3}),
            (UINT64_MAX / 2 / 125) * 3 + ((UINT64_MAX / 2 % 125) * 3) / 125);
  EXPECT_EQ(Clock::TicksToNs(24'000, Timebase{125, 3}), 1'000'000u);
  EXPECT_EQ(Clock::TicksToNs(UINT64_MAX, Timebase{125, 3}), UINT64_MAX);
}

TEST(EventTime, StampsDecideThenTheTimebase) {
  // With a 1:1 time base either answer converts stamps the same way, so only the other cases
  // are asked.
  SimDesktop d;
  d.timebase = Timebase{125, 3};
  SimPlatform ticking(d);
  EXPECT_TRUE(EventTime::Compute(ticking.AsPlatform()));
  // Without events the time base alone decides.
  d.events_fail = true;
  SimPlatform no_events(d);
  EXPECT_TRUE(EventTime::Compute(no_events.AsPlatform()));
  d.timebase = Timebase{1, 1};
  SimPlatform no_events_ns(d);
  EXPECT_FALSE(EventTime::Compute(no_events_ns.AsPlatform()));
  EXPECT_EQ(EventTime::StampToNs(24'000, true, Timebase{125, 3}), 1'000'000u);
  EXPECT_EQ(EventTime::StampToNs(24'000, false, Timebase{125, 3}), 24'000u);
}

}  // namespace
}  // namespace tapmill::helper::devices
