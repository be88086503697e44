#include "engines/tapmill/core/recorder_convert.h"

#include <gtest/gtest.h>

namespace tapmill::core {
namespace {

using model::RecKind;

model::RecorderSettings Rec(bool clicks, bool keys, bool moves, bool scroll) {
  model::RecorderSettings s;
  s.RecordMouseClicks = clicks;
  s.RecordKeyboard = keys;
  s.RecordMouseMovement = moves;
  s.RecordScroll = scroll;
  s.UseRealDelays = true;
  return s;
}

input::Event Move(int64_t x, int64_t y) { return input::MoveEvent(x, y); }
input::Event Btn(int64_t b, bool down, int64_t x = 0, int64_t y = 0, int64_t clicks = 1) {
  return input::ButtonEvent(b, down, clicks, x, y);
}
input::Event Wheel(double dx, double dy, int64_t x = 0, int64_t y = 0) {
  input::Event e;
  e.Kind = "wheel";
  e.DX = dx;
  e.DY = dy;
  e.X = x;
  e.Y = y;
  return e;
}

TEST(RecorderConvert, ScrollAndDragsFollowThePointerWhenMovesOrClicksAreOff) {
  RecState r = NewRecState(Rec(false, false, false, true), {}, false);
  EXPECT_FALSE(ConvertInput(r, Move(10, 20), 0, {}));
  EXPECT_FALSE(ConvertInput(r, Btn(1, true, 11, 21), 0, {}));
  auto s = ConvertInput(r, Wheel(0, -2.7), 0, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, RecKind::kScroll);
  EXPECT_EQ(s->X, 10);  // the moves' position: the unrecorded click does not move it
  EXPECT_EQ(s->Y, 20);
  EXPECT_EQ(s->ScrollY, -2);
  EXPECT_FALSE(ConvertInput(r, Wheel(0, 0.4), 0, {})) << "cut toward zero, nothing is left";
  EXPECT_FALSE(ConvertInput(r, Wheel(-0.9, 0.9), 0, {}));
  auto px = ConvertInput(r, [] { input::Event e = Wheel(3.9, 0, 7, 8); e.Pixel = true; return e; }(), 0, {});
  ASSERT_TRUE(px);
  EXPECT_EQ(px->ScrollX, 3);
  EXPECT_TRUE(px->Pixel);
  EXPECT_EQ(px->X, 7);

  // Movement on, clicks off: a held button still makes the move a drag.
  RecState d = NewRecState(Rec(false, false, true, false), {}, false);
  ConvertInput(d, Btn(3, true), 0, {});
  ConvertInput(d, Btn(2, true), 0, {});
  auto drag = ConvertInput(d, Move(5, 5), 0, {});
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->Kind, RecKind::kMouseDrag);
  EXPECT_EQ(drag->Button, model::Button::kRight);
  EXPECT_EQ(drag->Clicks, 1);
  ConvertInput(d, Btn(2, false), 0, {});
  ConvertInput(d, Btn(3, false), 0, {});
  EXPECT_EQ(ConvertInput(d, Move(6, 6), 0, {})->Kind, RecKind::kMouseMove);
  EXPECT_FALSE(ConvertInput(d, Btn(6, true), 0, {})) << "buttons past 5 are ignored entirely";
  EXPECT_EQ(ConvertInput(d, Move(6, 7), 0, {})->Kind, RecKind::kMouseMove);
}

TEST(RecorderConvert, ButtonsAtZeroClickCountsAndOwnWindows) {
  RecState r = NewRecState(Rec(true, false, true, false), {}, false);
  ConvertInput(r, Move(300, 400), 0, {});
  auto at0 = ConvertInput(r, Btn(1, true, 0, 0, 0), 0, {});
  ASSERT_TRUE(at0);
  EXPECT_EQ(at0->Kind, RecKind::kMouseDown);
  EXPECT_EQ(at0->X, 300);
  EXPECT_EQ(at0->Y, 400);
  const std::pair<int64_t, int64_t> counts[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
  for (auto [in, want] : counts) {
    EXPECT_EQ(ConvertInput(r, Btn(1, false, 1, 1, in), 0, {})->Clicks, want) << in;
  }
  const std::vector<model::Rect> own = {{100, 100, 50, 50}, {0, 0, 0, 1000}};
  EXPECT_FALSE(ConvertInput(r, Btn(1, true, 120, 120), 0, own));
  EXPECT_FALSE(ConvertInput(r, Btn(1, false, 149, 149), 0, own));
  EXPECT_TRUE(ConvertInput(r, Btn(1, true, 150, 120), 0, own)) << "the right edge is outside";
  EXPECT_EQ(r.x, 150);
  EXPECT_FALSE(ConvertInput(r, Btn(1, false, 101, 101), 0, own));
  EXPECT_EQ(r.x, 150) << "a click left out does not move the last known position";
}

TEST(RecorderConvert, HotkeysAndTheFailsafeAreNotRecorded) {
  const model::HotkeyMap bindings = {{"stop", model::Combo{0x13, 0x50}}};
  RecState r = NewRecState(Rec(false, true, false, false), bindings, false);
  auto key = [](uint16_t u, uint16_t m, bool down) { return input::KeyEvent(u, m, down); };
  struct Case {
    const char* what;
    input::Event ev;
    bool kept;
  };
  const Case cases[] = {
      {"stop key, left side", key(0x13, 0x50, true), false},
      {"stop key, right side, with Caps Lock", key(0x13, 0x20 | 0x80 | 0x100, false), false},
      {"stop key without modifiers", key(0x13, 0, true), true},
      {"stop key with Shift added", key(0x13, 0x51, true), true},
      {"failsafe, right side", key(0x29, 0x08 | 0x20 | 0x80, true), false},
      {"escape alone", key(0x29, 0, true), true},
      {"no usage", key(0, 0, true), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertInput(r, c.ev, 0, {}).has_value(), c.kept) << c.what;
  input::Event rep = key(4, 0x02, true);
  rep.Repeat = true;
  auto k = ConvertInput(r, rep, 0, {});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Kind, RecKind::kKeyDown);
  EXPECT_EQ(k->Mods, 0x02);
  input::Event other;
  other.Kind = "rel";
  EXPECT_FALSE(ConvertInput(r, other, 0, {}));
}

TEST(RecorderConvert, DelaysCarryBelowAMillisecondAndSpanDroppedEvents) {
  RecState r = NewRecState(Rec(false, false, true, false), {}, false);
  std::vector<int64_t> delays;
  for (int64_t t : {1'000'000'000LL, 1'001'400'000LL, 1'002'800'000LL, 1'004'200'000LL}) {
    delays.push_back(ConvertInput(r, Move(1, 1), t, {})->DelayMs);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 1, 1, 2}));

  // Helper time stamps win over the engine clock; a time stamp that goes back falls to the
  // receipt time, then to the clock.
  RecState t = NewRecState(Rec(false, true, false, false), {}, false);
  auto at = [&](int64_t ts, int64_t wall_ms, int64_t now_ms) {
    input::Event e = input::KeyEvent(4, 0, true);
    e.TS = ts;
    if (wall_ms) e.Time = common::Time::FromUnixNano(wall_ms * 1'000'000);
    return ConvertInput(t, e, now_ms * 1'000'000, {});
  };
  EXPECT_EQ(at(5'000'000, 100, 1)->DelayMs, 0);
  EXPECT_EQ(at(25'000'000, 900, 900)->DelayMs, 20);      // ts: 20 ms
  ConvertInput(t, input::KeyEvent(0, 0, true), 5000 * 1'000'000LL, {});  // dropped: changes nothing
  EXPECT_EQ(at(1'000'000, 950, 2000)->DelayMs, 50);      // ts went back: receipt times, 50 ms
  EXPECT_EQ(at(0, 0, 2100)->DelayMs, 100);               // neither: the clock since the last kept event
  EXPECT_EQ(t.events.size(), 0u) << "the caller appends";

  RecState f = NewRecState(Rec(false, false, true, false), {}, false);
  f.s.UseRealDelays = false;
  f.s.FixedDelayMs = 50;
  EXPECT_EQ(ConvertInput(f, Move(1, 1), 0, {})->DelayMs, 0);
  EXPECT_EQ(ConvertInput(f, Move(1, 2), 3, {})->DelayMs, 50);
  EXPECT_EQ(ConvertInput(f, Move(1, 3), 999'999'999, {})->DelayMs, 50);
}

}  // namespace
}  // namespace tapmill::core
