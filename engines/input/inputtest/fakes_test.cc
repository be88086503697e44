#include <gtest/gtest.h>

#include "engines/input/inputtest/fake_backend.h"
#include "engines/input/inputtest/fake_remote.h"

namespace tapmill::inputtest {
namespace {

input::Event Key(uint16_t usage, bool down, bool repeat = false) {
  input::Event e = input::KeyEvent(usage, 0, down);
  e.Repeat = repeat;
  return e;
}

TEST(FakeBackend, TracksHeldInputAndLogsReleases) {
  FakeBackend b;
  ASSERT_TRUE(b.Inject(Key(4, true)).ok());
  ASSERT_TRUE(b.Inject(Key(4, true, true)).ok());  // a repeat adds nothing
  ASSERT_TRUE(b.Inject(Key(0x39, true)).ok());     // Caps Lock is never held
  ASSERT_TRUE(b.Inject(Key(5, true)).ok());
  ASSERT_TRUE(b.Inject(Key(5, false)).ok());
  ASSERT_TRUE(b.Inject(input::ButtonEvent(2, true, 1, 30, 40)).ok());
  EXPECT_EQ(b.HeldKeys(), (std::set<uint16_t>{4}));
  EXPECT_EQ(b.HeldButtons(), (std::set<int64_t>{2}));
  // As the helper: a button acts where the pointer is and leaves it there; a move takes it along.
  EXPECT_EQ(*b.Cursor(), (std::pair<int64_t, int64_t>{720, 450}));
  ASSERT_TRUE(b.Inject(input::MoveEvent(30, 40)).ok());
  EXPECT_EQ(*b.Cursor(), (std::pair<int64_t, int64_t>{30, 40}));
  ASSERT_TRUE(b.ReleaseAll().ok());
  auto rel = b.Releases();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].keys, (std::vector<uint16_t>{4}));
  EXPECT_EQ(rel[0].buttons, (std::vector<int64_t>{2}));
  EXPECT_EQ(rel[0].after_seq, 7u);
  EXPECT_TRUE(b.HeldKeys().empty());
  EXPECT_EQ(b.InjectedCount(), 7u);
}

// As the helper, the fake holds a media key pressed and not released, and ReleaseAll lets go of
// it with everything else.
TEST(FakeBackend, ReleaseAllLetsGoOfAHeldMediaKey) {
  FakeBackend b;
  input::Event play;
  play.Kind = "media";
  play.Usage = 0xCD;
  play.Down = true;
  ASSERT_TRUE(b.Inject(play).ok());
  EXPECT_EQ(b.HeldMedia(), (std::set<uint16_t>{0xCD}));
  ASSERT_TRUE(b.ReleaseAll().ok());
  ASSERT_EQ(b.Releases().size(), 1u);
  EXPECT_EQ(b.Releases()[0].media, (std::vector<uint16_t>{0xCD}));
  EXPECT_TRUE(b.HeldMedia().empty());
}

TEST(FakeBackend, ScriptedCursorFailuresAndHooks) {
  FakeBackend b;
  b.ScriptCursor({{1, 2}, {3, 4}});
  EXPECT_EQ(*b.Cursor(), (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(*b.Cursor(), (std::pair<int64_t, int64_t>{3, 4}));
  EXPECT_EQ(*b.Cursor(), (std::pair<int64_t, int64_t>{3, 4}));

  b.Fail(Op::kInject, common::Error::New("boom"), 1);
  EXPECT_EQ(b.Inject(input::MoveEvent(1, 1)).Message(), "boom");
  EXPECT_TRUE(b.Inject(input::MoveEvent(1, 1)).ok());
  b.Fail(Op::kCursor, common::Error::New("no helper"));
  EXPECT_FALSE(b.Cursor().ok());
  EXPECT_FALSE(b.Cursor().ok());
  b.ClearFailures();
  EXPECT_TRUE(b.Cursor().ok());
  EXPECT_EQ(b.Calls(Op::kInject), 2);

  int seen = 0;
  b.on_inject = [&](const input::Event&) {
    seen++;
    return seen == 2 ? common::Error::New("hook") : common::Error();
  };
  EXPECT_TRUE(b.Inject(input::MoveEvent(2, 2)).ok());
  EXPECT_EQ(b.Inject(input::MoveEvent(3, 3)).Message(), "hook");
  EXPECT_EQ(b.InjectedCount(), 2u);
}

TEST(FakeBackend, DeliversHotkeysAndSessionChanges) {
  FakeBackend b;
  EXPECT_FALSE(b.PressHotkey("stop"));  // no sink yet
  std::vector<input::Event> got;
  ASSERT_TRUE(b.Start([&](const input::Event& e) { got.push_back(e); }).ok());
  EXPECT_TRUE(b.PressHotkey("stop"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "hotkey");
  EXPECT_EQ(got[0].ID, "stop");
  EXPECT_FALSE(got[0].Time.IsZero());

  std::vector<std::string> order;
  b.WatchSession([&](const std::string& k) { order.push_back("a:" + k); });
  b.WatchSession(nullptr);
  b.WatchSession([&](const std::string& k) { order.push_back("b:" + k); });
  b.SendSession("lock");
  EXPECT_EQ(order, (std::vector<std::string>{"a:lock", "b:lock"}));
  EXPECT_EQ(b.SessionWatchers(), 2u);
}

TEST(FakeBackend, GrabReadsTheScriptedScreen) {
  FakePixelBackend b;
  vision::Image screen = vision::Image::New(vision::ColorModel::kRGBA, {0, 0, 4, 4});
  uint8_t* p = &screen.pix[screen.Offset(2, 1)];
  p[0] = 200;
  p[3] = 255;
  b.SetScreen(screen);
  auto c = input::PixelAt(b, 2, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (vision::Color{200, 0, 0, 255}));
  EXPECT_EQ(b.PixelCalls(), 1);
  auto off = b.Grab({10, 10, 8, 8});  // corners in any order; outside the screen reads black
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->bounds, (vision::Rectangle{8, 8, 10, 10}));
  EXPECT_EQ(vision::ColorAt(*off, 9, 9), (vision::Color{0, 0, 0, 255}));
}

TEST(FakeRemote, RecordsSessionsAndPostsAtEnd) {
  FakeRemote r;
  r.SetLate(7);
  sched::RemoteStopOn stop;
  stop.MovePx = 5;
  common::StopSignal run_stop;
  auto s = r.SchedBegin(1000, stop, run_stop);
  ASSERT_TRUE(s.ok());
  sched::RemoteItem items[2];
  items[0].Seq = 1;
  items[1].Seq = 2;
  ASSERT_TRUE((*s)->Add(items).ok());
  ASSERT_TRUE((*s)->End().ok());
  std::vector<sched::RemotePosted> batch;
  ASSERT_TRUE((*s)->TakePosted(batch));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].Late, 7);
  EXPECT_FALSE((*s)->TakePosted(batch));
  auto end = (*s)->Ended().TryPop();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "end");
  EXPECT_EQ(end->Posted, 2);
  auto sessions = r.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->period(), 1000);
  EXPECT_EQ(sessions[0]->stop_on().MovePx, 5);

  auto s2 = r.SchedBegin(1, {}, run_stop);
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(r.CancelAll(run_stop).ok());
  EXPECT_EQ((*s2)->Ended().TryPop()->Why, "cancel");
  r.FailBegin(common::Error::New("no sched"));
  EXPECT_FALSE(r.SchedBegin(1, {}, run_stop).ok());
}

// As the helper: what a session's posted items left pressed is let go of at its end, a media key
// included; an item given up is reported as posting nothing, is not held, and the release of a
// media key not held posts nothing.
TEST(FakeRemote, ASessionHoldsWhatItPressedLetsGoAtItsEndAndGivesUpItems) {
  FakeRemote r;
  r.SetAutoPost(false);
  r.SetGiveUp([](const sched::RemoteItem& it) { return it.Seq == 3 ? std::string("given up") : std::string(); });
  common::StopSignal run_stop;
  auto s = r.SchedBegin(1000, {}, run_stop);
  ASSERT_TRUE(s.ok());
  std::vector<sched::RemoteItem> items = {{1, 0, Key(0x80, true)}, {2, 0, Key(0x80, false)}, {3, 0, Key(0x80, true)},
                                          {4, 0, Key(0x80, false)}, {5, 0, Key(4, true)}, {6, 0, Key(0x81, true)}};
  ASSERT_TRUE((*s)->Add(items).ok());
  r.Sessions()[0]->PostAll();
  std::vector<sched::RemotePosted> batch;
  ASSERT_TRUE((*s)->TakePosted(batch));
  ASSERT_EQ(batch.size(), 6u);
  EXPECT_TRUE(batch[2].Unposted);
  EXPECT_EQ(batch[2].Err, "given up");
  EXPECT_FALSE(batch[3].Unposted);
  ASSERT_TRUE((*s)->Cancel().ok());
  EXPECT_EQ(r.Sessions()[0]->Released(), (std::vector<std::string>{"key 4", "key 129"}));
  EXPECT_EQ(r.Sessions()[0]->Desktop(),
            (std::vector<std::string>{"key 128 down", "key 128 up", "key 4 down", "key 129 down", "key 4 up",
                                      "key 129 up"}));
}

}  // namespace
}  // namespace tapmill::inputtest
