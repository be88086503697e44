#include "engines/tapmill/sched/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tapmill::sched {
namespace {

constexpr int64_t kMs = 1'000'000;

// A scripted time: every reading advances by `step`, and `on_read` sees the reading's number.
struct ScriptedTime {
  int64_t now = 0;
  int64_t step = 1000;
  int64_t reads = 0;
  std::function<void(int64_t)> on_read;
  std::function<int64_t()> Fn() {
    return [this] {
      ++reads;
      if (on_read) on_read(reads);
      int64_t t = now;
      now += step;
      return t;
    };
  }
};

TEST(SleepSpinClock, SpinsWithinTailUntilDeadline) {
  ScriptedTime st;
  SleepSpinClock clock(5 * kMs, st.Fn());
  common::StopSignal stop;
  // 3 ms ahead is inside the 5 ms tail: no sleep at all, only readings until the deadline.
  EXPECT_TRUE(clock.WaitUntil(3 * kMs, stop));
  EXPECT_GE(st.now, 3 * kMs);
  EXPECT_LE(st.reads, 3 * kMs / st.step + 2);
}

TEST(SleepSpinClock, PastDeadlineAndRaisedStop) {
  ScriptedTime st;
  st.now = 10 * kMs;
  SleepSpinClock clock(5 * kMs, st.Fn());
  common::StopSignal stop;
  EXPECT_TRUE(clock.WaitUntil(1 * kMs, stop));
  EXPECT_TRUE(clock.SleepUntil(1 * kMs, stop));
  stop.Raise();
  EXPECT_FALSE(clock.WaitUntil(1 * kMs, stop)) << "a raised stop wins even when the deadline has passed";
  EXPECT_FALSE(clock.WaitUntil(st.now + 1 * kMs, stop));
  EXPECT_FALSE(clock.SleepUntil(st.now + 1 * kMs, stop));
}

TEST(SleepSpinClock, StopDuringSpinEndsItWithin64Readings) {
  ScriptedTime st;
  st.step = 0;  // time stands still: only the stop can end the spin
  common::StopSignal stop;
  int64_t raised_at = 0;
  st.on_read = [&](int64_t n) {
    if (n == 100) {
      stop.Raise();
      raised_at = n;
    }
  };
  SleepSpinClock clock(5 * kMs, st.Fn());
  EXPECT_FALSE(clock.WaitUntil(4 * kMs, stop));
  ASSERT_GT(raised_at, 0);
  EXPECT_LE(st.reads - raised_at, 64);
}

TEST(SleepSpinClock, StopEndsLongSleep) {
  SleepSpinClock clock(5 * kMs);
  common::StopSignal stop;
  std::thread raiser([&] { stop.Raise(); });
  // An hour-long wait returns only because of the stop.
  EXPECT_FALSE(clock.WaitUntil(clock.Now() + 3600'000 * kMs, stop));
  EXPECT_FALSE(clock.SleepUntil(clock.Now() + 3600'000 * kMs, stop));
  raiser.join();
}

TEST(SleepSpinClock, RealWaitReachesDeadline) {
  SleepSpinClock clock(5 * kMs);
  common::StopSignal stop;
  const int64_t deadline = clock.Now() + 2 * kMs;
  EXPECT_TRUE(clock.WaitUntil(deadline, stop));
  EXPECT_GE(clock.Now(), deadline);
  const int64_t later = clock.Now() + 1 * kMs;
  EXPECT_TRUE(clock.SleepUntil(later, stop));
  EXPECT_GE(clock.Now(), later);
}

TEST(PreciseClock, IsASleepSpinClockWithBinding) {
  std::unique_ptr<PreciseClock> clock = NewPrecise();
  EXPECT_EQ(clock->Tail(), 5 * kMs);
  EXPECT_EQ(clock->SpinTail(), 5 * kMs);
  Clock* base = clock.get();
  auto* binder = dynamic_cast<ThreadBinder*>(base);
  ASSERT_NE(binder, nullptr);
  ThreadBinder::Binding b = binder->BindThread();
  EXPECT_TRUE(b.note.empty());
  if (b.release) b.release();
  const int64_t a = clock->Now();
  EXPECT_GE(a, 0);
  EXPECT_GE(clock->Now(), a);
}

}  // namespace
}  // namespace tapmill::sched
