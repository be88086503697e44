#include "engines/tapmill/plan/rand.h"

#include <gtest/gtest.h>

#include <vector>

namespace tapmill::plan {
namespace {

TEST(Pcg, SeedFixesTheSequence) {
  Pcg a = SeededPcg(1'700'000'000'123'456'789);
  Pcg b(1'700'000'000'123'456'789ULL, 1'700'000'000'123'456'789ULL ^ 0x9e3779b97f4a7c15ULL);
  Pcg other = SeededPcg(1'700'000'000'123'456'790);
  int differ = 0;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.Uint64();
    EXPECT_EQ(x, b.Uint64());
    differ += x != other.Uint64();
  }
  EXPECT_GT(differ, 95);
}

// The published PCG-DXSM sequence for the state (1 << 64) | 2: pins the 128-bit multiplier and
// increment, the order of step and output, and the output function.
TEST(Pcg, KnownOutputs) {
  Pcg r(1, 2);
  const uint64_t want[] = {0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088, 0xcbedc0dcb63ac19a,
                           0x3bf98798cae97950};
  for (uint64_t w : want) EXPECT_EQ(r.Uint64(), w);
}

TEST(Pcg, DrawsStayInRangeAndSpreadEvenly) {
  Pcg r = SeededPcg(42);
  for (int64_t n : {int64_t{1}, int64_t{3}, int64_t{1'000'000'001}, int64_t{1} << 62}) {
    for (int i = 0; i < 2000; ++i) {
      const int64_t v = r.Int64N(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  EXPECT_EQ(r.Int64N(0), 0);
  EXPECT_EQ(r.Int64N(-5), 0);

  std::vector<int> buckets(10);
  for (int i = 0; i < 100'000; ++i) {
    const double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    ++buckets[static_cast<size_t>(f * 10)];
  }
  for (int c : buckets) EXPECT_NEAR(c, 10'000, 600);

  std::vector<int> faces(7);
  for (int i = 0; i < 70'000; ++i) ++faces[static_cast<size_t>(r.Int64N(7))];
  for (int c : faces) EXPECT_NEAR(c, 10'000, 600);
}

TEST(Pcg, DefaultGeneratorsDiffer) {
  Pcg a = NewDefaultRand();
  Pcg b = SeededPcg(0);
  EXPECT_NE(a.Uint64(), b.Uint64());
}

}  // namespace
}  // namespace tapmill::plan
