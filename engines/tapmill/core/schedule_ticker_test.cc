#include "engines/tapmill/core/schedule_ticker.h"

#include <gtest/gtest.h>

#include "engines/tapmill/sched/fake_clock.h"

namespace tapmill::core {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// A zone like US Eastern around 2026-03-08, when clocks skip from 02:00 to 03:00 (07:00 UTC),
// and around 2026-11-01, when they go back from 02:00 to 01:00 (06:00 UTC).
const int64_t kSpring = common::FromCivil(2026, 3, 8, 7, 0, 0, 0, 0).unix_sec;
const int64_t kFall = common::FromCivil(2026, 11, 1, 6, 0, 0, 0, 0).unix_sec;
common::Zone Eastern() {
  return common::Zone([](int64_t t) { return (t >= kSpring && t < kFall) ? -4 * 3600 : -5 * 3600; });
}

model::Schedule Daily(std::string id, std::string at, std::vector<int64_t> days = {}) {
  model::Schedule s;
  s.ID = std::move(id);
  s.Enabled = true;
  s.Target = "macro:m";
  s.At = std::move(at);
  s.Daily = true;
  s.Days = std::move(days);
  return s;
}

model::Schedule Once(std::string id, std::string at) {
  model::Schedule s;
  s.ID = std::move(id);
  s.Enabled = true;
  s.Target = "profile:p";
  s.At = std::move(at);
  return s;
}

// Runs the ticker in virtual time from `start` until `end` (wall times), keeping `list` as the
// engine would and noting every firing as "id@wall time of the check".
struct Sim {
  std::vector<model::Schedule> list;
  common::Zone zone = Eastern();
  sched::FakeClock clock{0};
  common::Time base;
  std::vector<std::string> fired;
  int checks = 0;
  // Called before each check, with the check's clock time; may move the clock (a slow check).
  std::function<void(Sim&)> before_check;

  common::Time Wall() { return zone.In(base.AddNs(clock.Now())); }

  void Run(common::Time start, common::Time end) {
    base = start;
    common::StopSignal stop;
    ScheduleTicker ticker(
        clock, [this] { return Wall(); },
        [&](const common::Time& now) {
          ++checks;
          for (const model::Schedule& s : MarkDueSchedules(list, now, zone)) {
            fired.push_back(s.ID + "@" + common::FormatRFC3339(now));
          }
          if (before_check) before_check(*this);
          if (!Wall().Before(end)) stop.Raise();
        });
    ticker.Run(stop);
  }
};

common::Time Eas(int y, int mo, int d, int h, int mi, int s = 0) { return Eastern().FromCivil(y, mo, d, h, mi, s); }

TEST(ScheduleTicker, TicksOncePerPeriodOnTheStartGrid) {
  sched::FakeClock clock(5 * kSec + 123);
  std::vector<int64_t> at;
  common::StopSignal stop;
  ScheduleTicker t(
      clock, [] { return common::Time{}; },
      [&](const common::Time&) {
        at.push_back(clock.Now());
        if (at.size() == 3) stop.Raise();
      });
  t.Run(stop);
  EXPECT_EQ(at, (std::vector<int64_t>{6 * kSec + 123, 7 * kSec + 123, 8 * kSec + 123}));
}

TEST(ScheduleTicker, SlowCheckOrSleepLeavesAtMostOneWaitingTick) {
  struct Case {
    const char* what;
    int64_t stall;  // how long the second check takes, or how long the machine sleeps in its wait
    bool in_wait;
    std::vector<int64_t> want;  // clock times of the checks
  };
  const Case cases[] = {
      {"a check of 3.5 s", 3 * kSec + kSec / 2, false,
       {1 * kSec, 2 * kSec, 5 * kSec + kSec / 2, 6 * kSec, 7 * kSec}},
      {"a check of exactly one period", kSec, false, {1 * kSec, 2 * kSec, 3 * kSec, 4 * kSec, 5 * kSec}},
      {"a check just under one period", kSec - 1, false, {1 * kSec, 2 * kSec, 3 * kSec, 4 * kSec, 5 * kSec}},
      {"ten hours asleep before the third tick", 36'000 * kSec, true,
       {1 * kSec, 2 * kSec, 36'002 * kSec, 36'003 * kSec, 36'004 * kSec}},
  };
  for (const Case& c : cases) {
    sched::FakeClock clock(0);
    std::vector<int64_t> at;
    common::StopSignal stop;
    bool slept = false;
    if (c.in_wait) {
      clock.on_wait = [&](sched::FakeClock& fc, const sched::FakeClock::Wait& w) {
        if (w.deadline == 3 * kSec && !slept) {
          slept = true;
          fc.Set(w.from + c.stall);  // wakes far past the deadline
        }
      };
    }
    ScheduleTicker t(
        clock, [] { return common::Time{}; },
        [&](const common::Time&) {
          at.push_back(clock.Now());
          if (!c.in_wait && at.size() == 2) clock.Advance(c.stall);
          if (at.size() == 5) stop.Raise();
        });
    t.Run(stop);
    EXPECT_EQ(at, c.want) << c.what;
  }
}

TEST(ScheduleTicker, StopsWhileWaiting) {
  sched::FakeClock clock(0);
  common::StopSignal stop;
  int checks = 0;
  clock.on_wait = [&](sched::FakeClock&, const sched::FakeClock::Wait&) { stop.Raise(); };
  ScheduleTicker(clock, [] { return common::Time{}; }, [&](const common::Time&) { ++checks; }).Run(stop);
  EXPECT_EQ(checks, 0);
}

TEST(Schedules, DailyAcrossTheSpringChangeFiresAtNineLocalEachDay) {
  Sim sim;
  sim.list = {Daily("nine", "09:00"), Daily("skipped", "02:30")};
  sim.Run(Eas(2026, 3, 7, 8, 0), Eas(2026, 3, 9, 10, 0));
  // The 02:30 of the night that skips from 02:00 to 03:00 is read as 03:30.
  EXPECT_EQ(sim.fired, (std::vector<std::string>{
                           "nine@2026-03-07T09:00:00-05:00",
                           "skipped@2026-03-08T03:30:00-04:00",
                           "nine@2026-03-08T09:00:00-04:00",
                           "skipped@2026-03-09T02:30:00-04:00",
                           "nine@2026-03-09T09:00:00-04:00",
                       }));
  EXPECT_EQ(sim.list[0].LastFire.UnixNano(), Eas(2026, 3, 9, 9, 0).UnixNano());
}

TEST(Schedules, AutumnChangeFiresTheRepeatedHourOnce) {
  Sim sim;
  sim.list = {Daily("early", "01:30")};
  sim.Run(Eas(2026, 11, 1, 0, 0), Eas(2026, 11, 1, 3, 0));
  EXPECT_EQ(sim.fired, (std::vector<std::string>{"early@2026-11-01T01:30:00-04:00"}));
}

TEST(Schedules, WeekdaysOnly) {
  Sim sim;
  sim.list = {Daily("mwf", "07:15", {1, 3, 5})};
  // Sunday 2026-03-01 to Sunday 2026-03-08 (before the change at 02:00).
  sim.Run(Eas(2026, 3, 1, 0, 0), Eas(2026, 3, 8, 1, 0));
  EXPECT_EQ(sim.fired, (std::vector<std::string>{
                           "mwf@2026-03-02T07:15:00-05:00",
                           "mwf@2026-03-04T07:15:00-05:00",
                           "mwf@2026-03-06T07:15:00-05:00",
                       }));
}

TEST(Schedules, StartingWithinAMinuteOfTheSlotFiresAtTheFirstCheck) {
  struct Case {
    int start_min, start_sec;
    size_t want;
  };
  for (const Case& c : {Case{0, 30, 1}, Case{0, 58, 1}, Case{1, 30, 0}}) {
    Sim sim;
    sim.list = {Daily("nine", "09:00")};
    sim.Run(Eas(2026, 5, 4, 9, c.start_min, c.start_sec), Eas(2026, 5, 4, 9, 10));
    EXPECT_EQ(sim.fired.size(), c.want) << c.start_min << ":" << c.start_sec;
    if (c.want) {
      EXPECT_EQ(sim.fired[0], "nine@" + common::FormatRFC3339(Eas(2026, 5, 4, 9, c.start_min, c.start_sec + 1)));
    }
  }
}

TEST(Schedules, OneOffFiresOnceAndStaysFiredWhenEnabledAgain) {
  Sim sim;
  sim.list = {Once("once", "2026-05-04T13:00:00Z")};
  sim.Run(Eas(2026, 5, 4, 8, 59), Eas(2026, 5, 4, 9, 5));
  EXPECT_EQ(sim.fired, (std::vector<std::string>{"once@2026-05-04T09:00:00-04:00"}));
  EXPECT_FALSE(sim.list[0].Enabled);
  EXPECT_EQ(common::FormatRFC3339(sim.list[0].LastFire), "2026-05-04T13:00:00Z");

  // Saved enabled again with the same moment: its stored lastFire keeps it from firing again.
  sim.list[0].Enabled = true;
  sim.fired.clear();
  sim.clock.Set(0);
  sim.Run(Eas(2026, 5, 4, 8, 59, 30), Eas(2026, 5, 4, 9, 2));
  EXPECT_TRUE(sim.fired.empty());
}

TEST(Schedules, NoBacklogAfterASleep) {
  // The machine sleeps from 08:59:30 to 12:00: the 09:00 slot is more than a minute back when it
  // wakes, so nothing fires, and the ticker resumes with a single check.
  Sim sim;
  sim.list = {Daily("nine", "09:00"), Once("late", "2026-05-04T13:30:00Z")};
  bool slept = false;
  sim.clock.on_wait = [&](sched::FakeClock& fc, const sched::FakeClock::Wait& w) {
    if (!slept && sim.base.AddNs(w.from).UnixNano() >= Eas(2026, 5, 4, 8, 59, 30).UnixNano()) {
      slept = true;
      fc.Set(w.from + (3 * 3600 + 30) * kSec);
    }
  };
  std::vector<int64_t> check_times;
  sim.before_check = [&](Sim& s) { check_times.push_back(s.clock.Now()); };
  sim.Run(Eas(2026, 5, 4, 8, 59), Eas(2026, 5, 4, 12, 0, 5));
  EXPECT_TRUE(sim.fired.empty());
  EXPECT_TRUE(sim.list[0].LastFire.IsZero());
  EXPECT_TRUE(sim.list[1].Enabled);
  // 30 checks before the sleep, then one per second again: 08:59:01 .. 08:59:30, 12:00:0x ...
  ASSERT_GT(check_times.size(), 31u);
  EXPECT_EQ(check_times[30] - check_times[29], (3 * 3600 + 30) * kSec);
  EXPECT_EQ(check_times[31] - check_times[30], kSec);
}

TEST(Schedules, MarkingTwoDueInOneCheckMarksBothBeforeAnyStart) {
  std::vector<model::Schedule> list = {Daily("a", "09:00"), Once("b", "2026-05-04T13:00:00Z"), Daily("c", "10:00")};
  const common::Time now = Eas(2026, 5, 4, 9, 0, 20);
  std::vector<model::Schedule> fired = MarkDueSchedules(list, now, Eastern());
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].ID, "a");
  EXPECT_EQ(fired[1].ID, "b");
  EXPECT_FALSE(fired[1].Enabled);
  EXPECT_TRUE(list[0].LastFire.Equal(Eas(2026, 5, 4, 9, 0)));
  EXPECT_FALSE(list[1].Enabled);
  EXPECT_TRUE(list[2].LastFire.IsZero());
  EXPECT_TRUE(MarkDueSchedules(list, now.AddNs(10 * kSec), Eastern()).empty());
}

}  // namespace
}  // namespace tapmill::core
