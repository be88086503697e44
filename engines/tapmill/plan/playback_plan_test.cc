#include "engines/tapmill/plan/playback_plan.h"

#include <gtest/gtest.h>

#include <ostream>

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

// Where an action acts.
struct Place {
  int64_t x, y;
  bool operator==(const Place&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Place& p) { return os << "(" << p.x << "," << p.y << ")"; }
};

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

// Jitter moves whole gestures: the press that opens one draws an offset (x, then y), and every
// positioned event until the last held button is released takes it. A jittered click is a move,
// a press and a release at one place: the release needs no move, so nothing is dragged.
TEST(PlaybackPlan, AJitteredClickIsAPressAndAReleaseAtOnePlace) {
  using model::RecKind;
  std::vector<model::RecEvent> evs = {Ev(RecKind::kMouseMove, 0, 50, 50), Ev(RecKind::kMouseDown, 0, 50, 50),
                                      Ev(RecKind::kMouseUp, 0, 50, 50)};
  model::RecorderSettings s = Settings();
  s.JitterPx = 3;
  ScriptedRand rand({}, {0, 6, 4, 2});
  std::vector<Action> got = Drain(*NewPlaybackPlan(evs, {.OffsetX = 100, .OffsetY = -10, .Rand = &rand}, s), 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Events, std::vector<Event>{MoveEvent(150, 40)});
  EXPECT_EQ(got[1].Events, (std::vector<Event>{MoveEvent(147, 43), ButtonEvent(1, true, 1, 147, 43)}));
  EXPECT_EQ(got[2].Events, std::vector<Event>{ButtonEvent(1, false, 1, 147, 43)});
  EXPECT_EQ(got[2].X, 147);
  EXPECT_EQ(got[2].Y, 43);
  EXPECT_EQ(rand.int_bounds, (std::vector<int64_t>{7, 7}));
}

// Where each action lands, and the draws made, for the shapes a gesture can take.
TEST(PlaybackPlan, JitterTakesOneOffsetPerGesture) {
  using model::RecKind;
  auto down = [](int64_t x, int64_t y, model::Button b = model::Button::kLeft) {
    model::RecEvent e = Ev(RecKind::kMouseDown, 0, x, y);
    e.Button = b;
    return e;
  };
  auto up = [](int64_t x, int64_t y, model::Button b = model::Button::kLeft) {
    model::RecEvent e = Ev(RecKind::kMouseUp, 0, x, y);
    e.Button = b;
    return e;
  };
  auto drag = [](int64_t x, int64_t y) { return Ev(RecKind::kMouseDrag, 0, x, y); };
  auto move = [](int64_t x, int64_t y) { return Ev(RecKind::kMouseMove, 0, x, y); };
  auto scroll = [](int64_t x, int64_t y) {
    model::RecEvent e = Ev(RecKind::kScroll, 0, x, y);
    e.ScrollY = 120;
    return e;
  };
  model::RecEvent key = Ev(RecKind::kKeyDown, 0);
  key.Usage = 4;
  using model::Button;
  // The scripted draws answer offsets as value - 3 (jitter 3 draws from 0..6).
  const struct {
    const char* name;
    std::vector<model::RecEvent> events;
    int64_t jitter;
    int64_t passes;
    std::vector<int64_t> draws;
    std::vector<Place> want;  // X, Y of each action
    size_t draws_made;
  } cases[] = {
      {"a drag keeps its shape, shifted as a whole",
       {down(10, 10), drag(20, 15), drag(40, 35), up(40, 35)},
       3, 1, {5, 1}, {{12, 8}, {22, 13}, {42, 33}, {42, 33}}, 2},
      {"moves and scrolls inside a gesture take its offset, outside it none; a key changes nothing",
       {move(1, 1), scroll(2, 2), down(10, 10), move(12, 12), key, scroll(14, 14), up(14, 14), move(20, 20),
        scroll(30, 30)},
       3, 1, {6, 0}, {{1, 1}, {2, 2}, {13, 7}, {15, 9}, {0, 0}, {17, 11}, {17, 11}, {20, 20}, {30, 30}}, 2},
      {"each click draws its own offset",
       {down(10, 10), up(10, 10), down(10, 10), up(10, 10)},
       3, 1, {0, 1, 5, 6}, {{7, 8}, {7, 8}, {12, 13}, {12, 13}}, 4},
      {"a second button pressed inside the gesture keeps it open until the last release",
       {down(10, 10), down(20, 20, Button::kRight), up(20, 20), drag(30, 30), up(30, 30, Button::kRight),
        down(10, 10)},
       3, 1, {4, 2, 0, 0}, {{11, 9}, {21, 19}, {21, 19}, {31, 29}, {31, 29}, {7, 7}}, 4},
      {"a release with no gesture open draws its own offset",
       {up(10, 10), move(15, 15), down(20, 20), up(20, 20)},
       3, 1, {6, 6, 0, 0}, {{13, 13}, {15, 15}, {17, 17}, {17, 17}}, 4},
      {"a pass that ends with the button down goes on in that gesture",
       {down(10, 10), drag(20, 20)},
       3, 2, {6, 0}, {{13, 7}, {23, 17}, {13, 7}, {23, 17}}, 2},
      {"a pass that starts with the release of the last pass's press",
       {up(20, 20), down(10, 10)},
       3, 2, {6, 6, 0, 0, 1, 1}, {{23, 23}, {7, 7}, {17, 17}, {8, 8}}, 6},
      {"without jitter nothing is drawn and nothing moves",
       {move(1, 1), down(10, 10), drag(20, 20), up(20, 20), up(30, 30)},
       0, 1, {6, 6}, {{1, 1}, {10, 10}, {20, 20}, {20, 20}, {30, 30}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::RecorderSettings s = Settings();
    s.JitterPx = c.jitter;
    s.PlaybackRepeatCount = c.passes;
    ScriptedRand rand({}, c.draws);
    std::vector<Action> got = Drain(*NewPlaybackPlan(c.events, {.Rand = &rand}, s), 0);
    std::vector<Place> places;
    for (const Action& a : got) {
      places.push_back({a.X, a.Y});
      // Every event of an action with a position acts at the action's place.
      for (const Event& e : a.Events) {
        if (e.Kind == "move" || e.Kind == "button") {
          EXPECT_EQ(e.X, a.X);
          EXPECT_EQ(e.Y, a.Y);
        }
      }
    }
    EXPECT_EQ(places, c.want);
    EXPECT_EQ(rand.int_bounds.size(), c.draws_made);
  }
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
