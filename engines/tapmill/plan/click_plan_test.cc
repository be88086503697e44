#include "engines/tapmill/plan/click_plan.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engines/tapmill/plan/drain.h"
#include "engines/tapmill/plan/scripted_rand.h"

namespace tapmill::plan {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

model::ClickSettings Settings() {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = 100;
  return s;
}

std::unique_ptr<ClickPlan> Plan(const model::ClickSettings& s, int64_t start = 0, Rand* rand = nullptr,
                                int64_t min_gap = 0) {
  return NewClickPlan(s, start, rand, 0, 0, 0, 0, false, min_gap);
}

TEST(ClickPlan, FirstActionAtStartOrNow) {
  for (int64_t now : {int64_t{0}, 3 * kSec, 7 * kSec}) {
    auto p = Plan(Settings(), 3 * kSec);
    Action a;
    ASSERT_TRUE(p->Next(now, a));
    EXPECT_EQ(a.At, std::max(now, 3 * kSec));
    EXPECT_EQ(a.Gap, 0);
    EXPECT_EQ(a.Cycle, 1);
  }
}

TEST(ClickPlan, CurrentModeClickIsAtTheCursor) {
  model::ClickSettings s = Settings();
  s.Button = model::Button::kRight;
  auto p = Plan(s);
  Action a;
  ASSERT_TRUE(p->Next(0, a));
  EXPECT_TRUE(a.AtCursor);
  EXPECT_FALSE(a.HasPos);
  EXPECT_EQ(a.X, 0);
  EXPECT_EQ(a.Clicks, 1);
  EXPECT_TRUE(a.EndOfCycle);
  EXPECT_EQ(a.Index, -1);
  ASSERT_EQ(a.Events.size(), 2u);
  EXPECT_EQ(a.Events[0], ButtonEvent(2, true, 1, 0, 0));
  EXPECT_EQ(a.Events[1], ButtonEvent(2, false, 1, 0, 0));
}

TEST(ClickPlan, RepeatCountEndsRightAfterTheLastClick) {
  for (int64_t count : {1, 3}) {
    model::ClickSettings s = Settings();
    s.RepeatMode = "times";
    s.RepeatCount = count;
    auto p = Plan(s);
    std::vector<Action> got = Drain(*p, 0);
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    EXPECT_EQ(got.back().At, (count - 1) * 100 * kMs);
    EXPECT_EQ(p->Done().Reason, "Repeat count reached");
    EXPECT_EQ(p->Done().EndTime, 0);
    EXPECT_EQ(p->Cycles(), count);
    Action a;
    EXPECT_FALSE(p->Next(10 * kSec, a)) << "an ended plan stays ended";
  }
}

TEST(ClickPlan, TimeLimitStopsBeforeTheLimit) {
  model::ClickSettings s = Settings();
  s.IntervalMillis = 300;
  s.DurationSecs = 1;
  const int64_t start = 5 * kSec;
  auto p = Plan(s, start);
  std::vector<Action> got = Drain(*p, start);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].At, start + static_cast<int64_t>(i) * 300 * kMs);
  EXPECT_EQ(p->Done().Reason, "Time limit reached");
  EXPECT_EQ(p->Done().EndTime, start + 1 * kSec);
}

TEST(ClickPlan, UntilStoppedNeverEndsAndDoneSaysFinished) {
  auto p = Plan(Settings());
  EXPECT_EQ(Drain(*p, 0, 1000).size(), 1000u);
  EXPECT_EQ(p->Done().Reason, "Finished");
  EXPECT_EQ(p->Done().EndTime, 0);
}

TEST(ClickPlan, LateCallSlipsInsteadOfCatchingUp) {
  auto p = Plan(Settings());
  Action a;
  ASSERT_TRUE(p->Next(0, a));
  ASSERT_TRUE(p->Next(150 * kMs, a));  // due at 100 ms, asked 50 ms later
  EXPECT_EQ(a.At, 150 * kMs);
  EXPECT_EQ(a.Gap, 100 * kMs);
  ASSERT_TRUE(p->Next(150 * kMs, a));
  EXPECT_EQ(a.At, 250 * kMs);
}

TEST(ClickPlan, ShiftMovesLaterTimesAndTheEndTime) {
  model::ClickSettings s = Settings();
  s.DurationSecs = 1;
  auto p = Plan(s);
  Action a;
  ASSERT_TRUE(p->Next(0, a));
  p->Shift(3 * kSec);
  ASSERT_TRUE(p->Next(0, a));
  EXPECT_EQ(a.At, 3 * kSec + 100 * kMs);
  std::vector<Action> rest = Drain(*p, a.At);
  EXPECT_EQ(rest.back().At, 3 * kSec + 900 * kMs);
  EXPECT_EQ(p->Done().EndTime, 4 * kSec);
}

TEST(ClickPlan, IntervalGapAndRandomSpread) {
  struct Case {
    int64_t interval_ms;
    int64_t random_ms;
    int64_t draw;  // scripted Int64N answer
    int64_t want_gap;
  };
  const Case cases[] = {
      {0, 0, 0, 1 * kMs},                      // an interval of 0 gives 1 ms
      {100, 500, 0, 1 * kMs},                  // 100 - 500 ms is raised to 1 ms
      {100, 500, 1000 * kMs, 600 * kMs},       // the top of the spread
      {100, 500, 500 * kMs + 7, 100 * kMs + 7},  // whole nanoseconds
  };
  for (const Case& c : cases) {
    model::ClickSettings s = Settings();
    s.IntervalMillis = c.interval_ms;
    s.RandomMs = c.random_ms;
    ScriptedRand rand({}, {c.draw});
    auto p = Plan(s, 0, &rand);
    std::vector<Action> got = Drain(*p, 0, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Gap, c.want_gap) << c.interval_ms << "/" << c.random_ms << "/" << c.draw;
    if (c.random_ms > 0) {
      EXPECT_EQ(rand.int_bounds, (std::vector<int64_t>{2 * c.random_ms * kMs + 1}));
    } else {
      EXPECT_TRUE(rand.int_bounds.empty());
    }
  }
}

TEST(ClickPlan, IntervalPartsAddUp) {
  model::ClickSettings s = Settings();
  s.IntervalHours = 1;
  s.IntervalMins = 2;
  s.IntervalSecs = 3;
  s.IntervalMillis = 4;
  std::vector<Action> got = Drain(*Plan(s), 0, 2);
  EXPECT_EQ(got[1].Gap, (3600'000 + 120'000 + 3'000 + 4) * kMs);
}

TEST(ClickPlan, HoldSplitsEachClickIntoPressAndRelease) {
  model::ClickSettings s = Settings();
  s.ClickType = model::ClickType::kDouble;
  s.HoldMs = 50;
  s.IntervalMillis = 1000;
  std::vector<Action> got = Drain(*Plan(s), 0, 5);
  ASSERT_EQ(got.size(), 5u);
  const int64_t want_at[] = {0, 50 * kMs, 50 * kMs, 100 * kMs, 1100 * kMs};
  const int64_t want_gap[] = {0, 50 * kMs, 0, 50 * kMs, 1000 * kMs};
  const int64_t want_clicks[] = {1, 0, 1, 0, 1};
  const bool want_down[] = {true, false, true, false, true};
  const int64_t want_count[] = {1, 1, 2, 2, 1};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].At, want_at[i]);
    EXPECT_EQ(got[i].Gap, want_gap[i]);
    EXPECT_EQ(got[i].Clicks, want_clicks[i]);
    ASSERT_EQ(got[i].Events.size(), 1u);
    EXPECT_EQ(got[i].Events[0].Down, want_down[i]);
    EXPECT_EQ(got[i].Events[0].Clicks, want_count[i]);
    EXPECT_EQ(got[i].EndOfCycle, i == 3);
  }
}

TEST(ClickPlan, MinimumGapSeparatesTheClicksOfAMultiClick) {
  model::ClickSettings s = Settings();
  s.ClickType = model::ClickType::kDouble;
  s.CursorMode = "fixed";
  s.FixedX = 10;
  s.FixedY = 20;
  std::vector<Action> got = Drain(*Plan(s, 0, nullptr, 30 * kMs), 0, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Events,
            (std::vector<Event>{MoveEvent(10, 20), ButtonEvent(1, true, 1, 10, 20), ButtonEvent(1, false, 1, 10, 20)}));
  EXPECT_EQ(got[0].Clicks, 1);
  EXPECT_FALSE(got[0].EndOfCycle);
  EXPECT_EQ(got[1].At, 30 * kMs);
  EXPECT_EQ(got[1].Events, (std::vector<Event>{ButtonEvent(1, true, 2, 10, 20), ButtonEvent(1, false, 2, 10, 20)}));
  EXPECT_EQ(got[1].Clicks, 1);
  EXPECT_TRUE(got[1].EndOfCycle);
  // A negative minimum gap counts as 0: one action again.
  EXPECT_EQ(Drain(*Plan(s, 0, nullptr, -5), 0, 1)[0].Clicks, 2);
}

TEST(ClickPlan, TripleClickIsOneActionWithSevenEvents) {
  model::ClickSettings s = Settings();
  s.ClickType = model::ClickType::kTriple;
  s.CursorMode = "fixed";
  s.FixedX = 5;
  s.FixedY = 6;
  Action a = Drain(*Plan(s), 0, 1)[0];
  ASSERT_EQ(a.Events.size(), 7u);
  EXPECT_EQ(a.Events[0], MoveEvent(5, 6));
  for (int64_t j = 1; j <= 3; ++j) {
    EXPECT_EQ(a.Events[2 * j - 1], ButtonEvent(1, true, j, 5, 6));
    EXPECT_EQ(a.Events[2 * j], ButtonEvent(1, false, j, 5, 6));
  }
  EXPECT_EQ(a.Clicks, 3);
  EXPECT_TRUE(a.HasPos);
  EXPECT_FALSE(a.AtCursor);
  EXPECT_EQ(a.X, 5);
}

TEST(ClickPlan, ListModeWalksThePoints) {
  model::ClickSettings s = Settings();
  s.CursorMode = "list";
  s.IntervalMillis = 1000;
  s.Points = std::vector<model::Point>{{"move", 10, 20, 200}, {"right", 30, 40, 999}};
  auto p = NewClickPlan(s, 0, nullptr, 100, 1000, 0, 0, false, 0);
  std::vector<Action> got = Drain(*p, 0, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Events, std::vector<Event>{MoveEvent(110, 1020)});
  EXPECT_EQ(got[0].Index, 0);
  EXPECT_EQ(got[0].Clicks, 0);
  EXPECT_TRUE(got[0].HasPos);
  EXPECT_FALSE(got[0].EndOfCycle);
  EXPECT_EQ(got[1].At, 200 * kMs);
  EXPECT_EQ(got[1].Index, 1);
  EXPECT_EQ(got[1].Events[1], ButtonEvent(2, true, 1, 130, 1040));
  EXPECT_EQ(got[1].Clicks, 1);
  EXPECT_TRUE(got[1].EndOfCycle);
  EXPECT_EQ(got[2].At, 1200 * kMs) << "the last point's delay is not used";
  EXPECT_EQ(got[2].Cycle, 2);
  EXPECT_EQ(got[2].Index, 0);
}

TEST(ClickPlan, ListActionsMapToButtonsAndCounts) {
  struct Case {
    const char* action;
    int64_t button;
    int64_t clicks;
  };
  const Case cases[] = {{"left", 1, 1},   {"right", 2, 1}, {"middle", 3, 1}, {"back", 4, 1},
                        {"forward", 5, 1}, {"double", 1, 2}, {"triple", 1, 3}, {"bogus", 1, 1}};
  for (const Case& c : cases) {
    model::ClickSettings s = Settings();
    s.CursorMode = "list";
    s.Points = std::vector<model::Point>{{c.action, 1, 2, 0}};
    Action a = Drain(*Plan(s), 0, 1)[0];
    EXPECT_EQ(a.Clicks, c.clicks) << c.action;
    EXPECT_EQ(a.Events[1].Button, c.button) << c.action;
  }
}

TEST(ClickPlan, ListModeWithoutPointsClicksAtTheCursor) {
  model::ClickSettings s = Settings();
  s.CursorMode = "list";
  Action a = Drain(*Plan(s), 0, 1)[0];
  EXPECT_TRUE(a.AtCursor);
  EXPECT_EQ(a.Index, -1);
}

TEST(ClickPlan, JitterDrawsXThenYAndOffsetsApply) {
  model::ClickSettings s = Settings();
  s.CursorMode = "fixed";
  s.FixedX = 100;
  s.FixedY = 200;
  s.JitterPx = 5;
  ScriptedRand rand({}, {0, 10, 7, 3});
  auto p = NewClickPlan(s, 0, &rand, 1000, 2000, 0, 0, false, 0);
  std::vector<Action> got = Drain(*p, 0, 2);
  EXPECT_EQ(got[0].X, 1095);
  EXPECT_EQ(got[0].Y, 2205);
  EXPECT_EQ(got[0].Events[0], MoveEvent(1095, 2205));
  EXPECT_EQ(got[1].X, 1102);
  EXPECT_EQ(got[1].Y, 2198);
  EXPECT_EQ(rand.int_bounds, (std::vector<int64_t>{11, 11, 11, 11}));
}

TEST(ClickPlan, NoDrawsWithoutJitterOrHumanPath) {
  model::ClickSettings s = Settings();
  s.CursorMode = "list";
  s.Points = std::vector<model::Point>{{"left", 1, 2, 30}, {"move", 300, 400, 30}};
  ScriptedRand rand;
  Drain(*Plan(s, 0, &rand), 0, 50);
  EXPECT_TRUE(rand.int_bounds.empty());
  EXPECT_EQ(rand.float_draws, 0);
}

TEST(HumanSteps, HundredPixelsBeforeAOneSecondGap) {
  ScriptedRand rand({0.5}, {});
  std::vector<Step> path = HumanSteps(0, 0, 100, 0, 1 * kSec, &rand);
  ASSERT_EQ(path.size(), 26u);
  EXPECT_EQ(rand.float_draws, 1);
  const int64_t travel = 210 * kMs;
  EXPECT_EQ(path[0].Gap, 790 * kMs + travel / 26);
  int64_t sum = 0;
  for (const Step& st : path) {
    sum += st.Gap;
    EXPECT_GT(st.Gap, 0);
    EXPECT_EQ(st.Action.Index, -1);
    EXPECT_TRUE(st.Action.HasPos);
    EXPECT_EQ(st.Action.Clicks, 0);
    ASSERT_EQ(st.Action.Events.size(), 1u);
    EXPECT_EQ(st.Action.Events[0], MoveEvent(st.Action.X, st.Action.Y));
  }
  EXPECT_EQ(sum, 1 * kSec);
  EXPECT_EQ(path.back().Action.X, 100);
  EXPECT_EQ(path.back().Action.Y, 0);
  // r = 0.5 gives no bend: the path stays on the line and moves forward only.
  for (size_t i = 1; i < path.size(); ++i) {
    EXPECT_EQ(path[i].Action.Y, 0);
    EXPECT_GE(path[i].Action.X, path[i - 1].Action.X);
  }
}

TEST(HumanSteps, BendsToOneSideAndIsBounded) {
  ScriptedRand rand({0.999}, {});
  std::vector<Step> path = HumanSteps(0, 0, 1000, 0, 10 * kSec, &rand);
  ASSERT_EQ(path.size(), 50u) << "travel is capped at 400 ms";
  int64_t max_y = 0;
  for (const Step& st : path) max_y = std::max(max_y, st.Action.Y);
  EXPECT_GT(max_y, 50);
  EXPECT_LT(max_y, 200);
}

TEST(HumanSteps, NoPath) {
  struct Case {
    int64_t to_x;
    int64_t gap;
  };
  // Under 20 ms of gap, under 3 px, or fewer than 2 steps (gap 25 ms: 15 ms of travel).
  for (const Case& c : {Case{100, 19 * kMs}, Case{2, 1 * kSec}, Case{100, 25 * kMs}}) {
    ScriptedRand rand({0.3}, {});
    EXPECT_TRUE(HumanSteps(0, 0, c.to_x, 0, c.gap, &rand).empty()) << c.to_x << " " << c.gap;
  }
  EXPECT_TRUE(HumanSteps(0, 0, 100, 0, 1 * kSec, nullptr).empty());
}

TEST(ClickPlan, HumanPathPrecedesClicksButNeverTheFirst) {
  model::ClickSettings s = Settings();
  s.CursorMode = "list";
  s.HumanPath = true;
  s.Points = std::vector<model::Point>{{"left", 0, 0, 1000}, {"left", 100, 0, 0}};
  ScriptedRand rand({0.5, 0.5}, {});
  // The pointer starts on the first point: no path (and no path before the first click anyway).
  auto p = NewClickPlan(s, 0, &rand, 0, 0, 0, 0, true, 0);
  std::vector<Action> got = Drain(*p, 0, 28);
  ASSERT_EQ(got.size(), 28u);
  EXPECT_EQ(got[0].Index, 0);
  EXPECT_EQ(got[0].Clicks, 1);
  for (size_t i = 1; i <= 26; ++i) {
    EXPECT_EQ(got[i].Index, -1);
    EXPECT_EQ(got[i].Clicks, 0);
    EXPECT_EQ(got[i].Cycle, 1);
  }
  EXPECT_EQ(got[26].X, 100);
  EXPECT_EQ(got[26].At, 1 * kSec);
  EXPECT_EQ(got[27].Index, 1);
  EXPECT_EQ(got[27].Gap, 0);
  EXPECT_EQ(got[27].At, 1 * kSec);
  EXPECT_TRUE(got[27].EndOfCycle);
  EXPECT_EQ(rand.float_draws, 1);
}

TEST(ClickPlan, HumanPathNeedsAKnownStartAndARandomSource) {
  model::ClickSettings s = Settings();
  s.CursorMode = "fixed";
  s.FixedX = 500;
  s.HumanPath = true;
  s.IntervalMillis = 1000;
  ScriptedRand rand({0.5}, {});
  // Not known at the start: the first click has gap 0 anyway; afterwards the pointer rests on
  // the fixed position, so no later click needs a path either.
  std::vector<Action> got = Drain(*NewClickPlan(s, 0, &rand, 0, 0, 0, 0, false, 0), 0, 3);
  for (const Action& a : got) EXPECT_EQ(a.Clicks, 1);
  EXPECT_EQ(rand.float_draws, 0);
}

}  // namespace
}  // namespace tapmill::plan
