// The event tap and captured mode over the simulated desktop: user input arrives on the tap
// thread as the window server delivers it, and each test reads the event lines and the verdict.
#include "helper/service/capture_component.h"

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "helper/service/identity.h"
#include "helper/service/test_rig.h"

namespace tapmill::helper::service {
namespace {

using devices::Keymap;
using platform::Point;
using platform::SimDesktop;

struct StopWatchFake : SchedulerComponent {
  std::atomic<bool> failsafe_armed{false};
  std::atomic<int> motions{0};
  void handle(const std::string&, const Req&, std::optional<int64_t>) override {}
  void halt(double) override {}
  bool endRunning(const std::string&) override { return false; }
  bool stopConditionsArmed() override { return failsafe_armed; }
  bool observeKey(uint16_t vk, uint16_t, uint16_t, uint64_t flags) override {
    return failsafe_armed && vk == 53 && (flags & 0x1C0000) == 0x1C0000;
  }
  void observeMotion(double, double, Point, const std::vector<platform::Rect>&) override {
    ++motions;
  }
};

// A capture over its own desktop. The rig is leaked (its queue thread may outlive the test); the
// capture ends with the test and joins its threads.
struct TapRig {
  explicit TapRig(SimDesktop desktop = {}) : rig(new testing::ContextRig(std::move(desktop))) {
    rig->components.scheduler.reset(stop);
    rig->layout.refresh();
    hooks = CaptureHooksFor(rig->ctx);
  }
  devices::Capture& Start(bool started = true) {
    cap = std::make_unique<devices::Capture>(rig->sim.AsPlatform(), rig->layout, hooks);
    EXPECT_TRUE(cap->ensureTap());
    cap->setStarted(started);
    rig->takeLines();
    return *cap;
  }
  // Delivers one scripted command; returns the verdict journal's last word for it.
  void Do(const std::string& what, const std::string& json) {
    ASSERT_EQ(rig->sim.ApplyInputCommand(what, json), "") << json;
  }
  std::string Verdict(uint32_t type, const platform::Event& e,
                      std::optional<platform::AppKitEvent> k = std::nullopt) {
    return rig->sim.DeliverUserEvent(type, e, k);
  }
  // Lines without their time stamps.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    static const std::regex ts(",\"ts\":[0-9]+");
    for (std::string& l : rig->takeLines()) out.push_back(std::regex_replace(l, ts, ""));
    return out;
  }

  testing::ContextRig* rig;
  StopWatchFake* stop = new StopWatchFake();
  devices::CaptureHooks hooks;
  std::unique_ptr<devices::Capture> cap;
};

platform::Event KeyEvent(uint16_t vk, bool down, uint64_t flags = 0) {
  platform::Event e;
  e.type = down ? platform::EventType::kKeyDown : platform::EventType::kKeyUp;
  e.flags = flags;
  e.SetInteger(platform::EventField::kKeyboardEventKeycode, vk);
  e.SetInteger(platform::EventField::kKeyboardEventKeyboardType, 40);
  return e;
}

std::string KeyCmd(int vk, bool down, uint64_t flags = 0, bool rep = false, int kb = 40) {
  return "{\"vk\":" + std::to_string(vk) + ",\"down\":" + (down ? "true" : "false") +
         ",\"flags\":" + std::to_string(flags) + ",\"rep\":" + (rep ? "true" : "false") +
         ",\"kbType\":" + std::to_string(kb) + "}";
}

TEST(EventTap, InstallCheckAndRecreate) {
  TapRig r;
  devices::Capture& c = r.Start();
  EXPECT_TRUE(c.tapWorking());
  EXPECT_TRUE(c.ensureTap());  // present already: nothing logged
  EXPECT_TRUE(r.Lines().empty());

  // Switched off by the system: the callback switches it on again and counts it.
  r.Do("tap.disable", R"({"why":"user"})");
  r.Do("tap.disable", "{}");
  EXPECT_EQ(c.disabledCount(), 2);
  EXPECT_TRUE(c.tapWorking());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           R"({"ev":"log","l":"warn","msg":"the system disabled the event tap (user input); re-enabled"})",
                           R"({"ev":"log","l":"warn","msg":"the system disabled the event tap (timeout); re-enabled"})"}));

  // Invalid: dropped with a warning, then created again.
  r.Do("tap.invalidate", "{}");
  EXPECT_FALSE(c.tapWorking());
  EXPECT_FALSE(c.checkTap());
  EXPECT_FALSE(c.checkTap());  // already dropped: no second warning
  EXPECT_TRUE(c.ensureTap());
  EXPECT_TRUE(c.tapWorking());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           R"({"ev":"log","l":"warn","msg":"the event tap became invalid; it will be created again"})",
                           R"({"ev":"log","l":"info","msg":"event tap installed"})"}));

  // Without Accessibility no tap is made, and captured mode is refused with the product's name.
  TapRig denied([] {
    SimDesktop d;
    d.accessibility = false;
    return d;
  }());
  devices::Capture c2(denied.rig->sim.AsPlatform(), denied.rig->layout, denied.hooks);
  EXPECT_FALSE(c2.ensureTap());
  EXPECT_EQ(c2.setCaptured(true, std::nullopt),
            "the event tap is not installed: " + Identity::product() +
                " needs the Accessibility permission");
  EXPECT_FALSE(c2.captured());
}

TEST(EventTap, KeysHotkeysAndUsages) {
  TapRig r;
  devices::Capture& c = r.Start();
  const uint64_t cmd = Keymap::Flags(uint16_t{0x40});
  const uint64_t cmd_shift = Keymap::Flags(uint16_t{0x41});
  c.setHotkeys({{"go", 4, 8}});
  struct Case {
    const char* name;
    std::string cmd;
    std::string verdict;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain A: no n for vk 0", KeyCmd(0, true), "passed", {R"({"ev":"key","u":4,"d":true})"}},
      {"release", KeyCmd(0, false), "passed", {R"({"ev":"key","u":4})"}},
      {"hotkey press", KeyCmd(0, true, cmd), "swallowed", {R"({"ev":"hotkey","hk":"go"})"}},
      {"its repeat", KeyCmd(0, true, cmd, true), "swallowed", {}},
      {"its release", KeyCmd(0, false, cmd), "swallowed", {}},
      {"either Command key, Caps Lock on", KeyCmd(0, true, Keymap::Flags(uint16_t{0x180})),
       "swallowed", {R"({"ev":"hotkey","hk":"go"})"}},
      {"release", KeyCmd(0, false), "swallowed", {}},
      {"an extra Shift prevents it", KeyCmd(0, true, cmd_shift), "passed",
       {R"({"ev":"key","u":4,"d":true,"m":65})"}},
      {"ANSI vk 50", KeyCmd(50, true, 0, false, 40), "passed", {R"({"ev":"key","u":53,"d":true,"n":50})"}},
      {"ANSI vk 10", KeyCmd(10, true, 0, false, 40), "passed", {R"({"ev":"key","u":100,"d":true,"n":10})"}},
      {"ISO vk 50", KeyCmd(50, true, 0, false, 41), "passed", {R"({"ev":"key","u":100,"d":true,"n":50})"}},
      {"ISO vk 10", KeyCmd(10, true, 0, false, 41), "passed", {R"({"ev":"key","u":53,"d":true,"n":10})"}},
      {"Mission Control is a media key", KeyCmd(160, true), "passed",
       {R"({"ev":"media","u":671,"d":true})"}},
      {"failsafe keys without a session or capture", KeyCmd(53, true, 0x1C0000), "passed",
       {R"({"ev":"key","u":41,"d":true,"m":84,"n":53})"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto doc = common::json::Document::Parse(k.cmd);
    const auto& root = doc->Root();
    platform::Event e = KeyEvent(static_cast<uint16_t>(*root.Find("vk").Int64()),
                                 root.Find("down").Bool(), *root.Find("flags").Uint64());
    e.SetInteger(platform::EventField::kKeyboardEventAutorepeat, root.Find("rep").Bool() ? 1 : 0);
    e.SetInteger(platform::EventField::kKeyboardEventKeyboardType, *root.Find("kbType").Int64());
    e.timestamp = 5;
    EXPECT_EQ(r.Verdict(e.type == platform::EventType::kKeyDown ? 10 : 11, e), k.verdict);
    EXPECT_EQ(r.Lines(), k.lines);
  }
  // Without started nothing is reported and no hotkey matches.
  c.setStarted(false);
  r.Do("key", KeyCmd(0, true, cmd));
  EXPECT_TRUE(r.Lines().empty());
}

TEST(EventTap, FailsafeEndsCapturedModeOrTheSession) {
  TapRig r;
  devices::Capture& c = r.Start();
  ASSERT_EQ(c.setCaptured(true, std::nullopt), "");
  r.Lines();
  EXPECT_EQ(r.Verdict(10, KeyEvent(53, true, 0x1C0000)), "swallowed");
  c.drainCursorQueue();
  EXPECT_FALSE(c.captured());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{R"({"ev":"released","why":"failsafe"})"}));
  EXPECT_EQ(r.Verdict(11, KeyEvent(53, false, 0x1C0000)), "swallowed");
  EXPECT_TRUE(r.Lines().empty());

  // With stop conditions armed the key check reports the failsafe: swallowed, no line.
  r.stop->failsafe_armed = true;
  EXPECT_EQ(r.Verdict(10, KeyEvent(53, true, 0x1C0000 | 0x20000)), "swallowed");
  EXPECT_EQ(r.Verdict(11, KeyEvent(53, false)), "swallowed");
  EXPECT_TRUE(r.Lines().empty());
}

TEST(EventTap, CapturedModeParksHidesAndGivesBack) {
  TapRig r;
  devices::Capture& c = r.Start();
  // Outside every display: parked 8 points inside the nearest one.
  ASSERT_EQ(c.setCaptured(true, Point{-50, 2000}), "");
  EXPECT_EQ(c.park(), (Point{8, 891}));
  SimDesktop d = r.rig->sim.Snapshot();
  EXPECT_EQ(d.cursor, (Point{8, 891}));
  EXPECT_FALSE(d.mouse_associated);
  EXPECT_FALSE(d.cursor_visible);
  EXPECT_EQ(c.hideCount(), 1);
  // A second request changes nothing, not even the park point.
  ASSERT_EQ(c.setCaptured(true, Point{300, 300}), "");
  EXPECT_EQ(c.park(), (Point{8, 891}));

  // Another application shows the cursor: the rehide timer hides it again.
  r.rig->sim.Update([](SimDesktop& s) { s.cursor_visible = true; });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.hideCount() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(c.hideCount(), 2);

  // Leaving warps to the given point, associates again and shows the cursor once per hide.
  c.setCaptured(false, Point{100, 200});
  d = r.rig->sim.Snapshot();
  EXPECT_EQ(d.cursor, (Point{100, 200}));
  EXPECT_TRUE(d.mouse_associated);
  EXPECT_EQ(d.cursor_hides, 0);
  EXPECT_TRUE(d.cursor_visible);
  EXPECT_EQ(c.hideCount(), 0);
  EXPECT_TRUE(r.Lines().empty());  // no reason: no released event
  // Off again with a point while not captured: just a warp.
  c.setCaptured(false, Point{5, 6});
  EXPECT_EQ(r.rig->sim.Snapshot().cursor, (Point{5, 6}));
}

TEST(EventTap, CapturedKeysCarryTextAndAreSwallowed) {
  TapRig r;
  devices::Capture& c = r.Start(false);
  ASSERT_EQ(c.setCaptured(true, std::nullopt), "");
  r.Lines();
  const uint64_t shift = Keymap::Flags(uint16_t{0x01});
  const uint64_t option = Keymap::Flags(uint16_t{0x10});
  struct Case {
    std::string cmd;
    std::string line;
  };
  const Case cases[] = {
      {KeyCmd(0, true), R"({"ev":"key","u":4,"d":true,"t":"a"})"},
      {KeyCmd(0, false), R"({"ev":"key","u":4})"},
      {KeyCmd(0, true, shift), R"({"ev":"key","u":4,"d":true,"m":1,"t":"A"})"},
      {KeyCmd(14, true, option), R"({"ev":"key","u":8,"d":true,"m":16,"n":14})"},  // dead key
      {KeyCmd(14, true), "{\"ev\":\"key\",\"u\":8,\"d\":true,\"n\":14,\"t\":\"\xc3\xa9\"}"},
      {KeyCmd(36, true), R"({"ev":"key","u":40,"d":true,"n":36})"},  // Return: no text
      {KeyCmd(123, true), R"({"ev":"key","u":80,"d":true,"n":123})"},
  };
  for (const Case& k : cases) {
    r.Do("key", k.cmd);
    EXPECT_EQ(r.Lines(), (std::vector<std::string>{k.line})) << k.cmd;
  }
  // The own-event marker passes untouched even while captured.
  platform::Event own = KeyEvent(0, true);
  own.SetInteger(platform::EventField::kEventSourceUserData, kOwnEventMarker);
  EXPECT_EQ(r.Verdict(10, own), "passed");
  EXPECT_EQ(r.Verdict(10, KeyEvent(0, true)), "swallowed");
  EXPECT_TRUE(r.Lines().size() == 1);
  // Tablet events: swallowed while captured, passed otherwise.
  platform::Event tablet;
  EXPECT_EQ(r.Verdict(24, tablet), "swallowed");
  c.release(std::nullopt, "", true);
  EXPECT_EQ(r.Verdict(24, tablet), "passed");
}

TEST(EventTap, PointerButtonsWheelAndGestures) {
  TapRig r;
  devices::Capture& c = r.Start();
  // Started, not captured: move and edge lines, buttons with their click count, passed.
  r.Do("move", R"({"x":1439.6,"y":10.2})");
  r.Do("move", R"({"dx":3,"dy":0})");
  r.Do("button", R"({"b":1,"down":true,"clicks":1,"x":10.5,"y":20.9})");
  r.Do("wheel", R"({"dy":-1})");
  r.Do("wheel", R"({"dy":-1,"inverted":true})");
  r.Do("wheel", R"({"dx":2.5,"dy":-4,"pixels":true,"phase":1})");
  r.Do("gesture", R"({"type":30,"magnification":0.5,"phase":1})");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           R"({"ev":"move","x":1439,"y":10})",
                           R"({"ev":"edge","x":1439,"y":10,"e":"right"})",
                           R"({"ev":"move","x":1439,"y":10})",  // the system keeps it on screen
                           R"({"ev":"edge","x":1439,"y":10,"e":"right"})",
                           R"({"ev":"button","b":1,"d":true,"c":1,"x":10,"y":20})",
                           R"({"ev":"wheel","dy":-120})",
                           R"({"ev":"wheel","dy":120})",
                           R"({"ev":"wheel","dx":-2.5,"dy":-4,"p":true,"ph":1})"}));
  EXPECT_EQ(r.stop->motions, 2);
  c.setEdges(false);
  r.Do("move", R"({"dx":3,"dy":0})");
  EXPECT_EQ(r.Lines().size(), 1u);

  // Captured: relative motion, no click count, everything swallowed.
  ASSERT_EQ(c.setCaptured(true, Point{700, 400}), "");
  r.Lines();
  platform::Event b;
  b.location = {700.5, 400};
  b.SetInteger(platform::EventField::kMouseEventClickState, 1);
  EXPECT_EQ(r.Verdict(1, b), "swallowed");
  platform::Event m;
  m.location = {700, 400};
  m.SetDouble(platform::EventField::kMouseEventDeltaX, 3);
  m.SetDouble(platform::EventField::kMouseEventDeltaY, -2);
  EXPECT_EQ(r.Verdict(5, m), "swallowed");
  platform::AppKitEvent swipe;
  swipe.delta_x = 1;
  swipe.delta_y = -1;
  EXPECT_EQ(r.Verdict(31, platform::Event{}, swipe), "swallowed");
  EXPECT_EQ(r.Verdict(19, platform::Event{}, swipe), "swallowed");  // begin gesture: no line
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           R"({"ev":"button","b":1,"d":true,"x":700,"y":400})",
                           R"({"ev":"rel","dx":3,"dy":-2})",
                           R"({"ev":"gesture","g":"swipe","dx":1,"dy":-1})"}));
}

TEST(EventTap, DroppedRelativeMotionIsCarried) {
  TapRig r;
  int dropped = 0;
  auto send = r.hooks.send;
  r.hooks.send = [&, send](std::string line, bool droppable) {
    if (droppable && line.find("\"rel\"") != std::string::npos && dropped == 0) {
      ++dropped;
      return false;
    }
    return send(std::move(line), droppable);
  };
  devices::Capture& c = r.Start();
  ASSERT_EQ(c.setCaptured(true, std::nullopt), "");
  r.Lines();
  r.Do("move", R"({"dx":5,"dy":0})");
  r.Do("move", R"({"dx":3,"dy":-2})");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{R"({"ev":"rel","dx":8,"dy":-2})"}));
}

TEST(EventTap, ParkedCursorDriftIsWarpedBackAndLoggedOnce) {
  TapRig r;
  devices::Capture& c = r.Start();
  ASSERT_EQ(c.setCaptured(true, Point{700, 400}), "");
  r.Lines();
  platform::Event m;
  m.location = {760, 400};
  m.SetDouble(platform::EventField::kMouseEventDeltaX, 1);
  r.rig->sim.Update([](SimDesktop& d) { d.cursor = {760, 400}; });
  EXPECT_EQ(r.Verdict(5, m), "swallowed");
  c.drainCursorQueue();
  EXPECT_EQ(r.rig->sim.Snapshot().cursor, (Point{700, 400}));
  EXPECT_FALSE(r.rig->sim.Snapshot().mouse_associated);
  // Within 0.25 s of uptime no second warp; later one more, without a second warning.
  r.rig->sim.Update([](SimDesktop& d) { d.cursor = {760, 400}; });
  EXPECT_EQ(r.Verdict(5, m), "swallowed");
  c.drainCursorQueue();
  EXPECT_EQ(r.rig->sim.Snapshot().cursor, (Point{760, 400}));
  r.rig->advance(0.3);
  EXPECT_EQ(r.Verdict(5, m), "swallowed");
  c.drainCursorQueue();
  EXPECT_EQ(r.rig->sim.Snapshot().cursor, (Point{700, 400}));
  std::vector<std::string> lines = r.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       R"({"ev":"log","l":"warn","msg":"the parked cursor moved while captured; warping it back"})"),
            1);
}

TEST(EventTap, CapsLockMediaAndModifiers) {
  TapRig r;
  devices::Capture& c = r.Start();
  r.Do("flags", R"({"vk":57,"flags":65536})");
  r.Do("media", R"({"keyType":0,"down":true})");
  r.Do("media", R"({"keyType":6,"down":true})");  // power: not a media row
  r.Do("flags", R"({"vk":56,"flags":131074})");     // left Shift down
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{R"({"ev":"key","u":57,"d":true,"m":256,"n":57})",
                                                 R"({"ev":"key","u":57,"m":256,"n":57})",
                                                 R"({"ev":"media","u":233,"d":true})",
                                                 R"({"ev":"key","u":225,"d":true,"m":1,"n":56})"}));
  EXPECT_TRUE(r.rig->sim.Snapshot().caps_lock);  // the change reached the system

  // Captured: Caps Lock and media keys are reported and swallowed; the Shift that went down
  // before captured mode goes up on the system's side too.
  ASSERT_EQ(c.setCaptured(true, std::nullopt), "");
  r.Lines();
  platform::Event caps;
  caps.SetInteger(platform::EventField::kKeyboardEventKeycode, 57);
  EXPECT_EQ(r.Verdict(12, caps), "swallowed");
  platform::AppKitEvent vol{14, 8, (0 << 16) | (0x0A << 8), false, false, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(r.Verdict(14, platform::Event{}, vol), "swallowed");
  platform::AppKitEvent power{14, 8, (6 << 16) | (0x0A << 8), false, false, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(r.Verdict(14, platform::Event{}, power), "passed");
  platform::Event shift_up;
  shift_up.SetInteger(platform::EventField::kKeyboardEventKeycode, 56);
  EXPECT_EQ(r.Verdict(12, shift_up), "passed");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{R"({"ev":"key","u":57,"d":true,"n":57})",
                                                 R"({"ev":"key","u":57,"n":57})",
                                                 R"({"ev":"media","u":233,"d":true})",
                                                 R"({"ev":"key","u":225,"n":56})"}));

  // Leaving captured mode puts Caps Lock back as it was at the start and keeps quiet for 0.5 s.
  r.rig->sim.Update([](SimDesktop& d) { d.caps_lock = false; });
  c.release(std::nullopt, "", true);
  EXPECT_TRUE(r.rig->sim.Snapshot().caps_lock);
  r.Do("flags", R"({"vk":57,"flags":0})");
  EXPECT_TRUE(r.Lines().empty());
  r.rig->advance(0.6);
  r.Do("flags", R"({"vk":57,"flags":0})");
  EXPECT_EQ(r.Lines().size(), 2u);
}

}  // namespace
}  // namespace tapmill::helper::service
