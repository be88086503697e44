#include "helper/service/injector.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/scheduler.h"
#include "helper/service/test_rig.h"

namespace tapmill::helper::service {
namespace {

using platform::Event;
using platform::EventField;
using platform::EventType;
using testing::ContextRig;

struct InjectorRig : ContextRig {
  explicit InjectorRig(platform::SimDesktop d = {}) : ContextRig(std::move(d)) {}
  Injector inj{ctx};
  std::string Inject(const std::string& json) {
    std::optional<Req> r = Req::parse(json);
    EXPECT_TRUE(r) << json;
    return inj.inject(*r);
  }
};

// Rigs live as long as the test program: their main queue's thread keeps using them.
InjectorRig& NewRig(platform::SimDesktop d = {}) {
  static auto* rigs = new std::vector<InjectorRig*>();
  rigs->push_back(new InjectorRig(std::move(d)));
  return *rigs->back();
}

TEST(Injector, RefusalsAndTheirTexts) {
  InjectorRig& r = NewRig();
  struct Case {
    const char* req;
    const char* want;
  } cases[] = {
      {R"({"x":1})", "inject without ev"},
      {R"({"ev":5})", "inject without ev"},
      {R"({"ev":"foo"})", "cannot inject foo events"},
      {R"({"ev":""})", "cannot inject  events"},
      {R"({"ev":"gesture"})", "gestures cannot be injected with public macOS API"},
      {R"({"ev":"button","b":0,"d":true})", "button number out of range"},
      {R"({"ev":"button","b":33,"d":true})", "button number out of range"},
      {R"({"ev":"button","d":true})", "button number out of range"},
      {R"({"ev":"button","b":"1","d":true})", "button number out of range"},
      {R"({"ev":"key","u":65535,"d":true})", "no macOS key for HID usage 0xFFFF"},
      {R"({"ev":"key","u":65535,"d":true})", ""},  // reported once only
      {R"({"ev":"media","u":291,"d":true})", "no macOS media key for consumer usage 0x123"},
      {R"({"ev":"media","u":5,"d":true})", "no macOS media key for consumer usage 0x005"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Inject(c.req), c.want) << c.req;
  EXPECT_TRUE(r.takePosted().empty());
}

TEST(Injector, ClickCountingAndExplicitCounts) {
  InjectorRig& r = NewRig();
  r.Inject(R"({"ev":"move","x":100,"y":100})");
  auto click = [&](int b) {
    r.Inject(R"({"ev":"button","b":)" + std::to_string(b) + R"(,"d":true})");
    r.Inject(R"({"ev":"button","b":)" + std::to_string(b) + R"(,"d":false})");
    r.advance(0.1);
  };
  click(1);
  click(1);
  click(1);
  r.takePosted();
  std::vector<int64_t> states;
  r.inj.releaseAll({}, {});
  r.Inject(R"({"ev":"move","x":105,"y":100})");  // 5 points away: a new series
  click(1);
  click(1);
  click(2);  // another button in between
  click(1);
  r.Inject(R"({"ev":"button","b":1,"d":true,"c":2})");
  r.Inject(R"({"ev":"button","b":1,"d":false,"c":2})");
  r.Inject(R"({"ev":"button","b":32,"d":true})");
  for (const Event& e : r.takePosted()) {
    if (e.type != EventType::kMouseMoved) states.push_back(e.Integer(EventField::kMouseEventClickState));
  }
  EXPECT_EQ(states, (std::vector<int64_t>{1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 1}));
  // Three quick clicks in one place count 1, 2, 3 on the presses and the releases.
  InjectorRig& q = NewRig();
  q.Inject(R"({"ev":"move","x":10,"y":10})");
  q.takePosted();
  for (int i = 0; i < 3; ++i) {
    q.Inject(R"({"ev":"button","b":1,"d":true})");
    q.Inject(R"({"ev":"button","b":1,"d":false})");
    q.advance(0.2);
  }
  std::vector<int64_t> got;
  for (const Event& e : q.takePosted()) got.push_back(e.Integer(EventField::kMouseEventClickState));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 1, 2, 2, 3, 3}));
  // Button 32: an other-button event numbered 31.
  q.Inject(R"({"ev":"button","b":32,"d":true})");
  std::vector<Event> other = q.takePosted();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].type, EventType::kOtherMouseDown);
  EXPECT_EQ(other[0].Integer(EventField::kMouseEventButtonNumber), 31);
  EXPECT_EQ(other[0].Integer(EventField::kEventSourceUserData), kOwnEventMarker);
}

// A button post leaves the pointer where it is, so it never makes the last posted position look
// fresh: a run of presses faster than the trust in that position (0.25 s) still follows the user
// once the injector's own move is older than that, and never pulls the pointer back.
TEST(Injector, ButtonsFollowThePointerTheUserMoved) {
  struct Case {
    const char* name;
    const char* move;       // the injector's move before the presses, if any
    std::string start;      // where the presses land until the user moves
    int user_moves_before;  // the press before which the user moves the pointer (20 ms each)
  } cases[] = {
      {"after a move of its own", R"({"ev":"move","x":100,"y":100})", "100,100", 15},
      {"without a move", nullptr, "720,450", 3},
  };
  auto at = [](platform::Point p) { return std::to_string(std::lround(p.x)) + "," + std::to_string(std::lround(p.y)); };
  // Each press and its release as "x,y click-state".
  auto text = [&](const Event& e) {
    return at(e.location) + " " + std::to_string(e.Integer(EventField::kMouseEventClickState));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectorRig& r = NewRig();
    if (c.move) r.Inject(c.move);
    r.takePosted();
    std::vector<std::string> got, want;
    for (int i = 0; i < 40; ++i) {
      if (i == c.user_moves_before) {
        r.sim.Update([](platform::SimDesktop& d) { d.cursor = platform::Point{800, 600}; });
      }
      r.Inject(R"({"ev":"button","b":1,"d":true})");
      r.Inject(R"({"ev":"button","b":1,"d":false})");
      for (const Event& e : r.takePosted()) got.push_back(text(e));
      // Click counting goes on from the position read: a new place starts a new series.
      const bool moved = i >= c.user_moves_before;
      const std::string at = moved ? "800,600" : c.start;
      const int count = moved ? i - c.user_moves_before + 1 : i + 1;
      want.insert(want.end(), 2, at + " " + std::to_string(count));
      r.advance(0.02);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(at(r.sim.Snapshot().cursor), "800,600");
    // A relative move starts from where the user left the pointer too.
    r.Inject(R"({"ev":"rel","dx":10,"dy":0})");
    EXPECT_EQ(at(r.sim.Snapshot().cursor), "810,600");
  }
}

TEST(Injector, PointerRemaindersAndClamping) {
  InjectorRig& r = NewRig();
  std::vector<int64_t> dx;
  for (int i = 0; i < 3; ++i) r.Inject(R"({"ev":"rel","dx":0.4})");
  // A non-finite delta is ignored instead of poisoning the remainder.
  r.Inject(R"({"ev":"rel","dx":1e999})");
  for (int i = 0; i < 2; ++i) r.Inject(R"({"ev":"rel","dx":0.4})");
  for (const Event& e : r.takePosted()) dx.push_back(e.Integer(EventField::kMouseEventDeltaX));
  EXPECT_EQ(dx, (std::vector<int64_t>{0, 0, 1, 0, 0, 1}));
  // "move" beyond the display goes to its nearest point and posts the distance travelled.
  InjectorRig& m = NewRig();
  m.Inject(R"({"ev":"move","x":100,"y":100})");
  m.Inject(R"({"ev":"move","x":5000,"y":100})");
  std::vector<Event> moves = m.takePosted();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].location, (platform::Point{1439, 100}));
  EXPECT_EQ(moves[1].Integer(EventField::kMouseEventDeltaX), 1339);
  // Dragging with button 2 held.
  m.Inject(R"({"ev":"button","b":2,"d":true})");
  m.Inject(R"({"ev":"rel","dx":3,"dy":-2})");
  std::vector<Event> drag = m.takePosted();
  ASSERT_EQ(drag.size(), 2u);
  EXPECT_EQ(drag[1].type, EventType::kRightMouseDragged);
  EXPECT_EQ(drag[1].location, (platform::Point{1439, 98}));
  EXPECT_EQ(drag[1].Integer(EventField::kMouseEventDeltaX), 3);  // rel posts what was asked
}

TEST(Injector, WheelLinesPixelsAndPhases) {
  InjectorRig& r = NewRig();  // natural scrolling on by default
  r.inj.refreshSystemValues();
  EXPECT_EQ(r.Inject(R"({"ev":"wheel","dy":60})"), "");
  EXPECT_TRUE(r.takePosted().empty());
  r.Inject(R"({"ev":"wheel","dy":60})");
  std::vector<Event> line = r.takePosted();
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Integer(EventField::kScrollWheelEventDeltaAxis1), -1);
  EXPECT_FALSE(line[0].Has(EventField::kScrollWheelEventScrollPhase));
  r.Inject(R"({"ev":"wheel","p":true,"ph":256})");
  std::vector<Event> px = r.takePosted();
  ASSERT_EQ(px.size(), 1u);
  EXPECT_EQ(px[0].Integer(EventField::kScrollWheelEventMomentumPhase), 1);
  EXPECT_FALSE(px[0].Has(EventField::kScrollWheelEventScrollPhase));
  EXPECT_EQ(px[0].Integer(EventField::kScrollWheelEventIsContinuous), 1);

  EXPECT_EQ(Wheel::phaseFromWire(0x0204), (std::pair<int64_t, int64_t>{8, 2}));
  EXPECT_EQ(Wheel::phaseFromWire(6), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(Wheel::phaseFromWire(0x10305), (std::pair<int64_t, int64_t>{128, 3}));
  EXPECT_EQ(Wheel::phaseToWire(4, 3), 0x0303);
  EXPECT_EQ(Wheel::phaseToWire(3, 0), 0);
  EXPECT_EQ(Wheel::phaseToWire(128, 7), 5);
  EXPECT_EQ(Injector::clamp32(1e9), 100000);
  EXPECT_EQ(Injector::clamp32(-2.7), -2);
  EXPECT_EQ(Injector::clamp32(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(Injector::clamp32(std::nan("")), 0);
}

TEST(Injector, ReleaseAllOrderKeysButtonsModifiers) {
  InjectorRig& r = NewRig();
  r.Inject(R"({"ev":"key","u":4,"d":true})");
  r.Inject(R"({"ev":"key","u":225,"d":true})");
  r.Inject(R"({"ev":"button","b":2,"d":true})");
  EXPECT_EQ(r.inj.heldCounts(), (std::pair<int64_t, int64_t>{2, 1}));
  r.takePosted();
  r.inj.releaseAll({0x04}, {1, 40});
  std::vector<std::string> got;
  for (const Event& e : r.takePosted()) {
    if (e.type == EventType::kKeyUp) {
      got.push_back("key-up " + std::to_string(e.Integer(EventField::kKeyboardEventKeycode)));
    } else if (e.type == EventType::kLeftMouseUp) {
      got.push_back("button-up 1");
    } else if (e.type == EventType::kRightMouseUp) {
      got.push_back("button-up 2");
    } else {
      got.push_back("other");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"key-up 0", "button-up 1", "button-up 2", "key-up 56"}));
  EXPECT_EQ(r.inj.heldCounts(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(r.sim.Snapshot().held_keys.empty());
  EXPECT_TRUE(r.sim.Snapshot().held_buttons.empty());
}

TEST(Injector, KeysTextMediaAndCapsLock) {
  InjectorRig& r = NewRig();
  r.Inject(R"({"ev":"key","u":0,"d":true,"t":")" + std::string(45, 'x') + R"("})");
  r.Inject(R"({"ev":"key","u":0,"d":false,"t":"ignored"})");
  std::vector<size_t> units;
  for (const Event& e : r.takePosted()) {
    EXPECT_EQ(e.flags, 0x100u);
    units.push_back(e.unicode.size());
  }
  EXPECT_EQ(units, (std::vector<size_t>{20, 20, 20, 20, 5, 5}));

  // A modifier press carries the held-modifier flags; a key with Command bits carries them.
  r.Inject(R"({"ev":"key","u":225,"d":true})");
  r.Inject(R"({"ev":"key","u":4,"d":true,"m":64})");
  std::vector<Event> keys = r.takePosted();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].flags, 0x20102u);  // Shift (left) + non-coalesced
  EXPECT_EQ(keys[1].flags & 0x100000u, 0x100000u);
  EXPECT_EQ(keys[1].flags & 0x20000u, 0x20000u);
  EXPECT_EQ(keys[1].Integer(EventField::kKeyboardEventKeyboardType), 40);
  r.inj.releaseAll({}, {});
  r.takePosted();

  // Caps Lock toggles on a press only; the state follows the HID system.
  r.Inject(R"({"ev":"key","u":57,"d":true})");
  r.Inject(R"({"ev":"key","u":57,"d":true,"r":true})");
  r.Inject(R"({"ev":"key","u":57,"d":false})");
  std::vector<Event> caps = r.takePosted();
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].type, EventType::kFlagsChanged);
  EXPECT_EQ(caps[0].flags & 0x10000u, 0x10000u);
  EXPECT_TRUE(r.sim.Snapshot().caps_lock);

  // Media keys are system-defined events, on the desktop by the time inject returns.
  EXPECT_EQ(r.Inject(R"({"ev":"media","u":205,"d":true})"), "");  // play
  std::vector<Event> media = r.takePosted();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].type, EventType::kSystemDefined);
  EXPECT_EQ(media[0].subtype, 8);
  EXPECT_EQ(media[0].data1, (16 << 16) | 0xA00);
  EXPECT_EQ(media[0].Integer(EventField::kEventSourceUserData), kOwnEventMarker);
  // A special key posts a plain key event of its virtual key.
  r.Inject(R"({"ev":"media","u":671,"d":true})");
  std::vector<Event> special = r.takePosted();
  ASSERT_EQ(special.size(), 1u);
  EXPECT_EQ(special[0].Integer(EventField::kKeyboardEventKeycode), 160);
}

// A posted key as text: "kd 58" and "ku 58" for a key's down and up, "sd 0xA00" for a media key
// (its data1 in hex), the type's number for anything else.
std::string KeyText(const Event& e) {
  char buf[32];
  if (e.type == EventType::kSystemDefined) {
    std::snprintf(buf, sizeof buf, "sd 0x%llX", static_cast<unsigned long long>(e.data1));
  } else if (e.type == EventType::kKeyDown || e.type == EventType::kKeyUp) {
    std::snprintf(buf, sizeof buf, "%s %lld", e.type == EventType::kKeyDown ? "kd" : "ku",
                  static_cast<long long>(e.Integer(EventField::kKeyboardEventKeycode)));
  } else {
    std::snprintf(buf, sizeof buf, "type %u", static_cast<unsigned>(e.type));
  }
  return buf;
}

std::vector<std::string> KeyTexts(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(KeyText(e));
  return out;
}

// Option + Volume Up (a keyboard-page media key), then play (a consumer media key), then A:
// each media key is posted by the main queue, but in its place among the keys around it.
constexpr const char* kMediaAmongKeys[] = {
    R"({"ev":"key","u":226,"d":true})",   R"({"ev":"key","u":128,"d":true})",
    R"({"ev":"key","u":128,"d":false})",  R"({"ev":"key","u":226,"d":false})",
    R"({"ev":"media","u":205,"d":true})", R"({"ev":"media","u":205,"d":false})",
    R"({"ev":"key","u":4,"d":true})",     R"({"ev":"key","u":4,"d":false})",
};
const std::vector<std::string> kMediaAmongKeysPosted = {
    "kd 58", "sd 0xA00", "sd 0xB00", "ku 58", "sd 0x100A00", "sd 0x100B00", "kd 0", "ku 0"};

TEST(Injector, AMediaKeyIsOnTheDesktopWhenItsRequestReturns) {
  InjectorRig& r = NewRig();
  std::vector<std::string> got;
  for (const char* req : kMediaAmongKeys) {
    EXPECT_EQ(r.Inject(req), "") << req;
    // Nothing is left to come later: what the request posted is there, and only that.
    const std::vector<std::string> now = KeyTexts(r.takePosted());
    EXPECT_EQ(now.size(), 1u) << req;
    got.insert(got.end(), now.begin(), now.end());
  }
  EXPECT_EQ(got, kMediaAmongKeysPosted);
}

// Timed posting posts each item through inject, so a media key keeps its place there too, even
// with every item due at once.
TEST(Injector, TimedPostingKeepsAMediaKeyInItsPlace) {
  ContextRig& r = *new ContextRig();  // leaked with the scheduler's threads, which use it
  r.components.injector = std::make_unique<Injector>(r.ctx);
  Scheduler& sched = *Scheduler::Create(r.ctx).release();
  Scheduler::Begun b;
  ASSERT_EQ(sched.begin(0, StopOn{}, &b), "");
  std::vector<SchedItem> items;
  int64_t seq = 0;
  for (std::string req : kMediaAmongKeys) {
    req.insert(1, R"("seq":)" + std::to_string(++seq) + R"(,"at":0,)");
    std::string err;
    std::optional<SchedItem> item = SchedItem::parse(*Req::parse(req), err);
    ASSERT_TRUE(item) << req << ": " << err;
    items.push_back(std::move(*item));
  }
  int64_t queued = 0;
  ASSERT_EQ(sched.add(b.sid, std::move(items), &queued), "");
  ASSERT_EQ(sched.end(b.sid), "");
  const std::string end = R"({"ev":"sched.end","sid":)" + std::to_string(b.sid) + R"(,"why":"end","posted":8,"dropped":0})";
  bool ended = false;
  for (int i = 0; i < 30000 && !ended; ++i) {
    for (const std::string& l : r.takeLines()) ended = ended || l == end;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(ended) << "no " << end;
  EXPECT_EQ(KeyTexts(r.takePosted()), kMediaAmongKeysPosted);
}

// A main thread that does not take a media key in time: the request gives the key up with an
// error instead of holding up its caller, and the key is never posted late, out of its place; nor
// is its release, which would reach the desktop without it.
TEST(Injector, AMediaKeyTheMainThreadDoesNotTakeInTimeIsDropped) {
  InjectorRig& r = NewRig();
  std::promise<void> gate;
  r.main.async([opened = gate.get_future().share()] { opened.wait(); });
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":128,"d":true})"),
            "media key not posted: the main thread did not take it in time");
  // The injector's lock was not held meanwhile: the next request is served, and the main thread
  // can take the lock once it runs again.
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":4,"d":true})"), "");
  gate.set_value();
  EXPECT_TRUE(r.main.syncFor(10, [&r] { r.inj.refreshSystemValues(); }));
  EXPECT_EQ(KeyTexts(r.takePosted()), (std::vector<std::string>{"kd 0"}));
  // Volume Up is not held: its release posts nothing, and releaseAll has only A to let go of.
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":128,"d":false})"), "");
  EXPECT_EQ(r.inj.heldCounts(), (std::pair<int64_t, int64_t>{1, 0}));
  r.inj.releaseAll({}, {});
  EXPECT_EQ(KeyTexts(r.takePosted()), (std::vector<std::string>{"ku 0"}));
  // With the main thread back, media keys are posted again.
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":128,"d":true})"), "");
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":128,"d":false})"), "");
  EXPECT_EQ(KeyTexts(r.takePosted()), (std::vector<std::string>{"sd 0xA00", "sd 0xB00"}));
}

// A media key that waits for the main thread is given up as soon as its caller asks (a timed
// item whose session ended), not when the wait would have timed out, and never posted later.
TEST(Injector, AMediaKeyWaitingForTheMainThreadIsGivenUpWhenAsked) {
  InjectorRig& r = NewRig();
  std::promise<void> gate;
  r.main.async([opened = gate.get_future().share()] { opened.wait(); });
  std::stop_source give_up;
  std::future<std::string> press = std::async(std::launch::async, [&r, &give_up] {
    return r.inj.inject(*Req::parse(R"({"ev":"media","u":205,"d":true})"), give_up.get_token());
  });
  EXPECT_EQ(press.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // it waits
  give_up.request_stop();
  ASSERT_EQ(press.wait_for(std::chrono::milliseconds(800)), std::future_status::ready) << "not given up at once";
  EXPECT_EQ(press.get(), "media key not posted: its posting session ended while it waited for the main thread");
  gate.set_value();
  EXPECT_TRUE(r.main.syncFor(10, [] {}));
  EXPECT_TRUE(r.takePosted().empty());
  EXPECT_EQ(r.inj.heldCounts(), (std::pair<int64_t, int64_t>{0, 0}));
}

// releaseAll lets go of the media keys held, keyboard-page and consumer-page alike, after the
// keys, buttons and modifiers (the main thread posts them), on each thread that releases held
// input; a media key let go of already, or named by the engine but not held, posts nothing (a
// key-up of its keyboard key would release nothing that was pressed).
TEST(Injector, ReleaseAllLetsGoOfTheMediaKeysHeld) {
  struct Case {
    std::string name;
    std::vector<std::string> reqs;  // what was injected before
    std::vector<int64_t> usages;    // what releaseAll names
    bool on_main;                   // releaseAll on the main thread (shutdown)
    std::pair<int64_t, int64_t> held;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Volume Up held", {R"({"ev":"key","u":128,"d":true})"}, {}, false, {1, 0}, {"sd 0xB00"}},
      {"at shutdown", {R"({"ev":"key","u":128,"d":true})"}, {}, true, {1, 0}, {"sd 0xB00"}},
      {"play, A and the left button held",
       {R"({"ev":"media","u":205,"d":true})", R"({"ev":"key","u":4,"d":true})", R"({"ev":"button","b":1,"d":true})"},
       {},
       false,
       {2, 1},
       {"ku 0", "type 2", "sd 0x100B00"}},
      {"Mute pressed and released", {R"({"ev":"key","u":127,"d":true})", R"({"ev":"key","u":127,"d":false})"}, {}, false,
       {0, 0}, {}},
      {"Volume Down named, not held", {}, {0x81}, false, {0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectorRig& r = NewRig();
    for (const std::string& q : c.reqs) EXPECT_EQ(r.Inject(q), "") << q;
    r.takePosted();
    EXPECT_EQ(r.inj.heldCounts(), c.held);
    if (c.on_main) {
      EXPECT_TRUE(r.main.syncFor(10, [&] { r.inj.releaseAll(c.usages, {}); }));
    } else {
      r.inj.releaseAll(c.usages, {});
    }
    // On the desktop when releaseAll returns.
    EXPECT_EQ(KeyTexts(r.takePosted()), c.want);
    EXPECT_EQ(r.inj.heldCounts(), (std::pair<int64_t, int64_t>{0, 0}));
    // Let go of: a second releaseAll and a late release post nothing.
    r.inj.releaseAll(c.usages, {});
    r.Inject(R"({"ev":"key","u":128,"d":false})");
    r.Inject(R"({"ev":"media","u":205,"d":false})");
    EXPECT_TRUE(r.takePosted().empty());
  }
}

// With the main thread stalled, releaseAll waits for it a bounded time only; the release stays
// queued there and reaches the desktop, once, when the main thread runs again.
TEST(Injector, ReleaseAllLetsGoOfAMediaKeyOnceTheStalledMainThreadRuns) {
  InjectorRig& r = NewRig();
  EXPECT_EQ(r.Inject(R"({"ev":"key","u":128,"d":true})"), "");
  r.takePosted();
  std::promise<void> gate;
  r.main.async([opened = gate.get_future().share()] { opened.wait(); });
  std::future<void> release = std::async(std::launch::async, [&r] { r.inj.releaseAll({}, {}); });
  ASSERT_EQ(release.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "releaseAll waited for good";
  EXPECT_TRUE(r.takePosted().empty());
  r.inj.releaseAll({}, {});  // a second one meanwhile does not let go of it twice
  gate.set_value();
  EXPECT_TRUE(r.main.syncFor(10, [] {}));
  EXPECT_EQ(KeyTexts(r.takePosted()), (std::vector<std::string>{"sd 0xB00"}));
}

TEST(Injector, ReleaseUsesTheKeyItWasPressedAs) {
  platform::SimDesktop iso;
  iso.keyboard_type = 41;  // ISO
  InjectorRig& r = NewRig(iso);
  r.layout.refresh();
  r.Inject(R"({"ev":"key","u":53,"d":true})");  // 0x35 on ISO: vk 10
  r.sim.Update([](platform::SimDesktop& d) { d.keyboard_type = 40; });
  r.layout.refresh();
  r.Inject(R"({"ev":"key","u":53,"d":false})");
  std::vector<Event> ev = r.takePosted();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Integer(EventField::kKeyboardEventKeycode), 10);
  EXPECT_EQ(ev[1].Integer(EventField::kKeyboardEventKeycode), 10);
}

}  // namespace
}  // namespace tapmill::helper::service
