#include "engines/tapmill/sched/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tapmill::sched {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

TEST(Percentile, RankRule) {
  struct Case {
    std::vector<int64_t> values;
    double p;
    int64_t want;
  };
  std::vector<int64_t> twenty, hundred, ten;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  for (int i = 1; i <= 10; ++i) ten.push_back(i * 7);
  const Case cases[] = {
      {{}, 95, 0},           {{42}, 95, 42},      {{5, 1, 3}, 95, 5},   {ten, 95, 70},
      {twenty, 95, 19},      {hundred, 95, 95},   {{5, 1, 3}, 0, 1},    {{5, 1, 3}, 100, 5},
      {{5, 1, 3}, 50, 3},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> v = c.values;
    EXPECT_EQ(Percentile(v, c.p), c.want) << "n=" << c.values.size() << " p=" << c.p;
  }
}

TEST(Stats, SnapshotBeforeAnyAction) {
  Stats s(kStatsRing, 10 * kSec);
  View at_start = s.Snapshot(10 * kSec);
  EXPECT_EQ(at_start, View{});
  View later = s.Snapshot(10 * kSec + 1500 * kMs);
  EXPECT_EQ(later.Actions, 0);
  EXPECT_EQ(later.CPS, 0);
  EXPECT_EQ(later.P95Us, 0);
  EXPECT_DOUBLE_EQ(later.ElapsedMs, 1500);
}

TEST(Stats, CountsMeanMaxAndNegativeLateness) {
  Stats s(16, 0);
  s.Add(1 * kMs, 2'000, 1);
  s.Add(2 * kMs, -3 * kMs, 2);  // executed early: counts as 0
  s.Add(3 * kMs, 7'000, 0);
  s.Skip();
  View v = s.Snapshot(4 * kMs);
  EXPECT_EQ(v.Actions, 3);
  EXPECT_EQ(v.Clicks, 3);
  EXPECT_EQ(s.Clicks(), 3);
  EXPECT_EQ(v.Skipped, 1);
  EXPECT_DOUBLE_EQ(v.MeanUs, 3.0);
  EXPECT_DOUBLE_EQ(v.MaxUs, 7.0);
  EXPECT_DOUBLE_EQ(v.P95Us, 7.0);
  EXPECT_DOUBLE_EQ(v.ElapsedMs, 4.0);
  // In the first second CPS is the clicks so far per second elapsed.
  EXPECT_DOUBLE_EQ(v.CPS, 3 / 0.004);
  EXPECT_DOUBLE_EQ(v.AvgCPS, 3 / 0.004);
}

TEST(Stats, RingKeepsLatestSamplesButTotalsCoverAll) {
  Stats s(kStatsRing, 0);
  for (int64_t i = 0; i <= 8192; ++i) s.Add(i * kMs, i * 1000, 1);
  View v = s.Snapshot(8192 * kMs);
  EXPECT_EQ(v.Actions, 8193);
  EXPECT_DOUBLE_EQ(v.MeanUs, 4096);
  EXPECT_DOUBLE_EQ(v.MaxUs, 8192);
  // Lateness 0 was overwritten; over 1..8192 the 95th percentile is rank 7782.
  EXPECT_DOUBLE_EQ(v.P95Us, 7782);
}

TEST(Stats, CpsWindowExcludesSampleExactlyOneSecondOld) {
  Stats s(64, 0);
  s.Add(5 * kSec, 0, 4);                // exactly 1 s before the end: left out
  s.Add(5 * kSec + 1, 0, 2);            // inside the window
  s.Add(6 * kSec, 0, 3);                // the end itself
  View v = s.Snapshot(6 * kSec);
  EXPECT_DOUBLE_EQ(v.CPS, 5);
  EXPECT_DOUBLE_EQ(v.AvgCPS, 9 / 6.0);
  // A snapshot taken earlier than the last sample ends at the last sample.
  EXPECT_DOUBLE_EQ(s.Snapshot(1 * kSec).ElapsedMs, 6000);
}

TEST(Stats, LatesOnlyWithKeepAll) {
  Stats plain(8, 0);
  plain.Add(1, 5, 1);
  EXPECT_FALSE(plain.Lates().has_value());

  Stats all(2, 0, /*keep_all=*/true);
  ASSERT_TRUE(all.Lates().has_value());
  EXPECT_TRUE(all.Lates()->empty());
  for (int64_t l : {10, -1, 30, 40}) all.Add(1, l, 1);
  EXPECT_EQ(*all.Lates(), (std::vector<int64_t>{10, 0, 30, 40}));
  // With keep-all the percentile covers every value, not only the two in the ring.
  std::vector<int64_t> kept = *all.Lates();
  EXPECT_DOUBLE_EQ(all.Snapshot(2).P95Us, Percentile(kept, 95) / 1e3);
}

TEST(Stats, ZeroRingLengthStillRecords) {
  Stats s(0, 0);
  s.Add(1, 5'000, 1);
  s.Add(2, 9'000, 1);
  EXPECT_DOUBLE_EQ(s.Snapshot(2).P95Us, 9);
}

TEST(Stats, ConcurrentAddAndSnapshot) {
  Stats s(kStatsRing, 0);
  std::thread writer([&] {
    for (int64_t i = 0; i < 20000; ++i) {
      s.Add(i, i % 97, 1);
      if (i % 10 == 0) s.Skip();
    }
  });
  int64_t last_clicks = 0;
  for (int i = 0; i < 200; ++i) {
    View v = s.Snapshot(0);
    EXPECT_GE(v.Clicks, last_clicks);
    last_clicks = v.Clicks;
  }
  writer.join();
  EXPECT_EQ(s.Clicks(), 20000);
  EXPECT_EQ(s.Snapshot(0).Skipped, 2000);
}

}  // namespace
}  // namespace tapmill::sched
