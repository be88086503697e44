#include "engines/tapmill/plan/playback_plan.h"

#include <gtest/gtest.h>

#include "engines/tapmill/plan/drain.h"
#include "engines/tapmill/plan/scripted_rand.h"

namespace tapmill::plan {
namespace {

constexpr int64_t kMs = 1'000'000;

model::RecEvent Ev(model::RecKind kind, int64_t delay_ms, int64_t x = 0, int64_t y = 0) {
  model::RecEvent e;
  e.Kind = kind;
  e.DelayMs = delay_ms;
  e.X = x;
  e.Y = y;
  if (kind == model::RecKind::kMouseDown || kind == model::RecKind::kMouseUp) e.Button = model::Button::kLeft;
  return e;
}

model::RecorderSettings Settings() { return model::DefaultRecorderSettings(); }

TEST(PlaybackPlan, EmptyRecordingHasNothingToDo) {
  std::vector<model::RecEvent> none;
  auto p = NewPlaybackPlan(none, {}, Settings());
  Action a;
  EXPECT_FALSE(p->Next(0, a));
  EXPECT_EQ(p->Done().Reason, "Nothing to do");
  EXPECT_EQ(p->Done().EndTime, 0);
}

TEST(PlaybackPlan, RealDelaysAtSpeedTwoOverTwoPasses) {
  using model::RecKind;
  std::vector<model::RecEvent> evs = {Ev(RecKind::kMouseMove, 0), Ev(RecKind::kMouseMove, 100),
                                      Ev(RecKind::kMouseMove, 50)};
  model::RecorderSettings s = Settings();
  s.PlaybackSpeed = 2;
  s.PlaybackRepeatCount = 2;
  auto p = NewPlaybackPlan(evs, {.Start = 1000 * kMs}, s);
  std::vector<Action> got = Drain(*p, 1000 * kMs);
  ASSERT_EQ(got.size(), 6u);
  const int64_t want[] = {0, 50, 75, 75, 125, 150};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].At, 1000 * kMs + want[i] * kMs);
    EXPECT_EQ(got[i].Cycle, i < 3 ? 1 : 2);
    EXPECT_EQ(got[i].Index, static_cast<int64_t>(i % 3));
    EXPECT_EQ(got[i].EndOfCycle, i % 3 == 2);
  }
  EXPECT_EQ(p->Pass(), 2);
  EXPECT_EQ(p->Done().Reason, "Playback finished");
  Action a;
  EXPECT_FALSE(p->Next(0, a));
}

TEST(PlaybackPlan, FixedDelayAppliesEvenToTheFirstEvent) {
  using model::RecKind;
  std::vector<model::RecEvent> evs = {Ev(RecKind::kMouseMove, 0), Ev(RecKind::kMouseMove, 100),
                                      Ev(RecKind::kMouseMove, 50)};
  model::RecorderSettings s = Settings();
  s.UseRealDelays = false;
  s.FixedDelayMs = 20;
  s.PlaybackRepeatUntilStopped = true;
  std::vector<Action> got = Drain(*NewPlaybackPlan(evs, {}, s), 0, 7);
  ASSERT_EQ(got.size(), 7u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].At, static_cast<int64_t>(i + 1) * 20 * kMs);
  EXPECT_EQ(got[6].Cycle, 3);
}

TEST(PlaybackPlan, GapRounding) {
  struct Case {
    int64_t delay_ms;
    double speed;
    int64_t want;
  };
  const Case cases[] = {
      {1, 3, 333'333}, {10, 0.05, 200 * kMs}, {2, 3, 666'667}, {10, 0.001, 200 * kMs}, {10, 1000, 100'000},
  };
  for (const Case& c : cases) {
    std::vector<model::RecEvent> evs = {Ev(model::RecKind::kMouseMove, c.delay_ms)};
    model::RecorderSettings s = Settings();
    s.PlaybackSpeed = c.speed;
    Action a;
    ASSERT_TRUE(NewPlaybackPlan(evs, {}, s)->Next(0, a));
    EXPECT_EQ(a.Gap, c.want) << c.delay_ms << " at " << c.speed;
    EXPECT_EQ(a.At, c.want);
  }
}

TEST(PlaybackPlan, EventsByKind) {
  using model::RecKind;
  model::RecEvent key = Ev(RecKind::kKeyDown, 0);
  key.Usage = 4;
  key.Mods = 0x02;
  model::RecEvent keyup = key;
  keyup.Kind = RecKind::kKeyUp;
  model::RecEvent scroll = Ev(RecKind::kScroll, 0, 10, 20);
  scroll.ScrollX = -3;
  scroll.ScrollY = 240;
  scroll.Pixel = true;
  model::RecEvent down = Ev(RecKind::kMouseDown, 0, 5, 6);
  down.Button = model::Button::kRight;
  down.Clicks = 2;
  model::RecEvent up = Ev(RecKind::kMouseUp, 0, 5, 6);
  up.Clicks = 0;
  std::vector<model::RecEvent> evs = {key, keyup, scroll, down, up, Ev(RecKind::kMouseDrag, 0, 7, 8),
                                      Ev(RecKind::kMouseMove, 0, 9, 10), Ev(RecKind::kUnknown, 0, 1, 1)};
  std::vector<Action> got = Drain(*NewPlaybackPlan(evs, {.OffsetX = 100}, Settings()), 0);
  ASSERT_EQ(got.size(), evs.size());

  EXPECT_EQ(got[0].Events, std::vector<Event>{KeyEvent(4, 0x02, true)});
  EXPECT_FALSE(got[0].HasPos);
  EXPECT_EQ(got[1].Events, std::vector<Event>{KeyEvent(4, 0x02, false)});

  Event wheel;
  wheel.Kind = "wheel";
  wheel.DX = -3;
  wheel.DY = 240;
  wheel.Pixel = true;
  EXPECT_EQ(got[2].Events, (std::vector<Event>{MoveEvent(110, 20), wheel}));
  EXPECT_TRUE(got[2].HasPos);

  // A press and a release act at their place: the pointer goes there first, as for a scroll.
  EXPECT_EQ(got[3].Events, (std::vector<Event>{MoveEvent(105, 6), ButtonEvent(2, true, 2, 105, 6)}));
  EXPECT_EQ(got[3].Clicks, 1);
  EXPECT_TRUE(got[3].HasPos);
  EXPECT_FALSE(got[3].AtCursor);
  EXPECT_EQ(got[3].X, 105);
  EXPECT_EQ(got[3].Y, 6);
  EXPECT_EQ(got[4].Events, std::vector<Event>{ButtonEvent(1, false, 1, 105, 6)});  // the press put it there
  EXPECT_EQ(got[4].Clicks, 0);
  EXPECT_TRUE(got[4].HasPos);
  EXPECT_EQ(got[5].Events, std::vector<Event>{MoveEvent(107, 8)});
  EXPECT_EQ(got[6].Events, std::vector<Event>{MoveEvent(109, 10)});
  EXPECT_TRUE(got[6].HasPos);
  EXPECT_TRUE(got[7].Events.empty());
  EXPECT_FALSE(got[7].HasPos);
  EXPECT_EQ(got[7].X, 101);
}

TEST(PlaybackPlan, JitterOnlyForPressesAndReleases) {
  using model::RecKind;
  std::vector<model::RecEvent> evs = {Ev(RecKind::kMouseMove, 0, 50, 50), Ev(RecKind::kMouseDown, 0, 50, 50),
                                      Ev(RecKind::kMouseUp, 0, 50, 50)};
  model::RecorderSettings s = Settings();
  s.JitterPx = 3;
  ScriptedRand rand({}, {0, 6, 4, 2});
  std::vector<Action> got = Drain(*NewPlaybackPlan(evs, {.OffsetX = 100, .OffsetY = -10, .Rand = &rand}, s), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Events, std::vector<Event>{MoveEvent(150, 40)});
  // The press and the release each move to their own jittered place, where they act.
  EXPECT_EQ(got[1].Events, (std::vector<Event>{MoveEvent(147, 43), ButtonEvent(1, true, 1, 147, 43)}));
  EXPECT_EQ(got[1].X, 147);
  EXPECT_EQ(got[1].Y, 43);
  EXPECT_EQ(got[2].Events, (std::vector<Event>{MoveEvent(151, 39), ButtonEvent(1, false, 1, 151, 39)}));
  EXPECT_EQ(got[2].X, 151);
  EXPECT_EQ(got[2].Y, 39);
  EXPECT_EQ(rand.int_bounds, (std::vector<int64_t>{7, 7, 7, 7}));
}

// A release moves the pointer only where the plan has not put it already: a release where its
// press or the drag before it left the pointer is posted alone, so a played-back click is a press
// and a release, not a press, a drag of nothing and a release.
TEST(PlaybackPlan, AReleaseMovesOnlyWhereThePlanHasNotPutThePointer) {
  using model::RecKind;
  const model::RecEvent press = Ev(RecKind::kMouseDown, 0, 5, 6);
  const model::RecEvent release = Ev(RecKind::kMouseUp, 0, 5, 6);
  const model::RecEvent elsewhere = Ev(RecKind::kMouseUp, 0, 7, 8);
  const model::RecEvent drag = Ev(RecKind::kMouseDrag, 0, 7, 8);
  model::RecEvent key = Ev(RecKind::kKeyDown, 0);
  key.Usage = 4;
  const struct {
    const char* name;
    std::vector<model::RecEvent> events;
    std::vector<Event> release;  // the last action's events
  } cases[] = {
      {"at its press", {press, release}, {ButtonEvent(1, false, 1, 5, 6)}},
      {"after a key, at its press", {press, key, release}, {ButtonEvent(1, false, 1, 5, 6)}},
      {"away from its press", {press, elsewhere}, {MoveEvent(7, 8), ButtonEvent(1, false, 1, 7, 8)}},
      {"at the end of a drag", {press, drag, elsewhere}, {ButtonEvent(1, false, 1, 7, 8)}},
      {"first of the plan", {release}, {MoveEvent(5, 6), ButtonEvent(1, false, 1, 5, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Action> got = Drain(*NewPlaybackPlan(c.events, {}, Settings()), 0);
    ASSERT_EQ(got.size(), c.events.size());
    EXPECT_EQ(got.back().Events, c.release);
    EXPECT_EQ(got.front().Events.front().Kind, "move");
  }
}

TEST(PlaybackPlan, ShiftMovesLaterEvents) {
  std::vector<model::RecEvent> evs = {Ev(model::RecKind::kMouseMove, 10), Ev(model::RecKind::kMouseMove, 10)};
  auto p = NewPlaybackPlan(evs, {}, Settings());
  Action a;
  ASSERT_TRUE(p->Next(0, a));
  EXPECT_EQ(a.At, 10 * kMs);
  p->Shift(500 * kMs);
  ASSERT_TRUE(p->Next(0, a));
  EXPECT_EQ(a.At, 520 * kMs);
  EXPECT_FALSE(p->Next(0, a));
  EXPECT_EQ(p->Done().Reason, "Playback finished");
}

}  // namespace
}  // namespace tapmill::plan
