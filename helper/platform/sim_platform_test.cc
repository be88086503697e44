#include "helper/platform/sim_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tapmill::helper::platform {
namespace {

TEST(SimPlatform, DefaultDesktop) {
  SimPlatform sim;
  uint32_t count = 0;
  ASSERT_EQ(sim.GetActiveDisplayList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 1u);
  uint32_t id = 0;
  ASSERT_EQ(sim.GetActiveDisplayList(1, &id, &count), 0);
  EXPECT_EQ(sim.Bounds(id), (Rect{0, 0, 1440, 900}));
  EXPECT_TRUE(sim.IsMain(id));
  EXPECT_TRUE(sim.IsBuiltin(id));
  EXPECT_EQ(sim.CopyDisplayMode(id)->pixel_width, 2880u);
  EXPECT_TRUE(sim.IsProcessTrusted(false));
  EXPECT_TRUE(sim.PreflightScreenCaptureAccess());
  auto dict = sim.CopyCurrentDictionary();
  ASSERT_TRUE(dict);
  EXPECT_EQ(std::get<bool>(dict->at("CGSSessionScreenIsLocked")), false);
  EXPECT_EQ(std::get<bool>(dict->at("kCGSSessionOnConsoleKey")), true);
  EXPECT_FALSE(sim.OpenURL("x-apple.systempreferences:x"));  // no settings pane here

  // The framebuffer is a fixed pattern of the display and device pixel; the older capture call
  // reads at the display's own resolution (scale 2 here).
  auto img = sim.DisplayCreateImageForRect(id, Rect{5, 10, 1, 0.5});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 2);
  EXPECT_EQ(img->height, 1);
  const uint32_t p = SimPlatform::PatternPixel(id, 11, 20);
  EXPECT_EQ(static_cast<uint8_t>(img->rgba[4]), p >> 24);
  EXPECT_EQ(static_cast<uint8_t>(img->rgba[5]), (p >> 16) & 0xff);
  EXPECT_EQ(sim.DisplayCreateImageForRect(id, Rect{1439.5, 0, 10, 10})->width, 1);  // clipped
}

TEST(SimPlatform, DesktopJSONMergesOverTheDefault) {
  SimDesktop d;
  std::string err = SimPlatform::ApplyDesktopJSON(R"({
    "os": "15.4.1",
    "permissions": {"screen-recording": false},
    "displays": [{}, {"cg": 7, "x": 1440, "w": 1920, "h": 1080, "scale": 1, "serial": 5,
                      "screen": {"name": "Side"}, "mirrors": 0}],
    "session": {"locked": true},
    "secureInput": {"on": true, "pid": 312},
    "front": {"pid": 9, "name": "Tool"},
    "layouts": {"current": "com.apple.keylayout.French", "keyboardTypes": {"45": "jis"}},
    "clipboardAccess": "deny"
  })", d);
  ASSERT_EQ(err, "");
  EXPECT_EQ(d.os.major, 15);
  EXPECT_EQ(d.os.minor, 4);
  EXPECT_TRUE(d.accessibility);  // untouched members keep the default
  EXPECT_FALSE(d.screen_recording);
  ASSERT_EQ(d.displays.size(), 2u);
  EXPECT_EQ(d.displays[0].cg, 1u);
  EXPECT_TRUE(d.displays[0].main);
  EXPECT_EQ(d.displays[1].cg, 7u);
  EXPECT_FALSE(d.displays[1].main);
  EXPECT_EQ(d.displays[1].mode->pixel_width, 1920u);
  EXPECT_EQ(d.displays[1].screen->localized_name, "Side");
  EXPECT_EQ(d.displays[1].screen->screen_number, 7);
  EXPECT_EQ(std::get<bool>(d.session->at("CGSSessionScreenIsLocked")), true);
  EXPECT_EQ(std::get<bool>(d.session->at("kCGSSessionOnConsoleKey")), true);
  EXPECT_EQ(std::get<int64_t>(d.session->at("kCGSSessionSecureInputPID")), 312);
  EXPECT_TRUE(d.secure_input);
  EXPECT_EQ(d.front->localized_name, "Tool");
  EXPECT_EQ(d.current_layout, "com.apple.keylayout.French");
  EXPECT_EQ(d.layout_types[45], 0x4A495320u);
  EXPECT_EQ(d.clipboard_access, PasteboardAccess::kAlwaysDeny);

  SimDesktop e;
  EXPECT_NE(SimPlatform::ApplyDesktopJSON("[]", e), "");
  EXPECT_NE(SimPlatform::ApplyDesktopJSON("{", e), "");
  EXPECT_NE(SimPlatform::ApplyDesktopJSON(R"({"displays":{}})", e), "");
  EXPECT_EQ(SimPlatform::ApplyDesktopJSON(R"({"session":null})", e), "");
  EXPECT_FALSE(e.session.has_value());
}

TEST(SimPlatform, DesktopNumbersOutOfRangeAreRefusedByName) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"displays":[{"w":-1440}]})", "displays: w must not be negative"},
      {R"({"displays":[{"h":-1}]})", "displays: h must not be negative"},
      {R"({"displays":[{"scale":-2}]})", "displays: scale must not be negative"},
      {R"({"displays":[{"w":1e300}]})", "displays: w is too large"},
      {R"({"displays":[{"cg":-1}]})", "displays: cg must be a number from 0 to 4294967295"},
      {R"({"displays":[{"vendor":4294967296}]})", "displays: vendor must be a number from 0 to 4294967295"},
      {R"({"displays":[{"mode":{"pixelWidth":-5}}]})",
       "displays: pixelWidth must be a number from 0 to 18446744073709551615"},
      {R"({"displays":[{"screen":{"number":1e30}}]})",
       "displays: screen: number must be a number from -9223372036854775808 to 9223372036854775807"},
      {R"({"displayListError":1e10})", "displayListError must be a number from -2147483648 to 2147483647"},
      {R"({"secureInput":{"on":true,"pid":1e19}})",
       "secureInput: pid must be a number from -9223372036854775808 to 9223372036854775807"},
      {R"({"apps":[{"pid":3000000000}]})", "apps: pid must be a number from -2147483648 to 2147483647"},
      {R"({"windows":[{"layer":1e400}]})",
       "windows: layer must be a number from -9223372036854775808 to 9223372036854775807"},
      {R"({"windows":[{"pid":-1e300}]})",
       "windows: pid must be a number from -9223372036854775808 to 9223372036854775807"},
      {R"({"layouts":{"keyboardType":-40}})", "layouts: keyboardType must be a number from 0 to 4294967295"},
      {R"({"layouts":{"keyboardTypes":{"4294967296":"iso"}}})",
       "layouts: keyboardTypes: 4294967296 is not a keyboard type from 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    SimDesktop d;
    EXPECT_EQ(SimPlatform::ApplyDesktopJSON(c.json, d), c.error) << c.json;
  }
  // The largest values that fit are taken as they are.
  SimDesktop d;
  ASSERT_EQ(SimPlatform::ApplyDesktopJSON(
                R"({"displays":[{"cg":4294967295,"w":0,"h":0,"scale":0,"screen":{"number":-7}}],)"
                R"("windows":[{"pid":5,"layer":-20}]})",
                d),
            "");
  EXPECT_EQ(d.displays[0].cg, 4294967295u);
  EXPECT_EQ(d.displays[0].mode->pixel_width, 0u);
  EXPECT_EQ(d.displays[0].screen->screen_number, -7);
  EXPECT_EQ((*d.windows)[0].owner_pid, 5);
  EXPECT_EQ((*d.windows)[0].layer, -20);
}

TEST(SimPlatform, JournalAppendsOneLinePerSideEffect) {
  char path[] = "/tmp/tapmill-simjournal-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    SimPlatform sim;
    ASSERT_TRUE(sim.OpenJournal(path));
    sim.Warp({1.5, 2});
    EXPECT_EQ(sim.Hide(), 0);
    EXPECT_EQ(sim.Show(), 0);
    std::unique_ptr<EventSource> src = sim.CreateSource(SourceState::kHIDSystem);
    ASSERT_TRUE(src);
    src->SetUserData(77);
    std::optional<Event> ev =
        sim.CreateMouse(src.get(), EventType::kMouseMoved, {3, 4}, MouseButton::kLeft);
    ASSERT_TRUE(ev);
    ev->SetInteger(EventField::kMouseEventDeltaX, -2);
    sim.Post(TapLocation::kHID, *ev);
    sim.RequestPostEventAccess();
    sim.WriteObjects({{{"public.utf8-plain-text", "hi"}}});
    EXPECT_EQ(sim.LocationFromNewEvent(), (Point{3, 4}));
  }
  std::string text;
  char buf[4096];
  fd = open(path, O_RDONLY);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  const char* want[] = {
      R"("fx":"warp","x":1.5,"y":2})", R"("fx":"cursor.hide"})", R"("fx":"cursor.show"})",
      R"("fx":"post","tap":0,"type":"mouseMoved","x":3,"y":4,"flags":0,"fields":{"1":1,"3":0,"4":-2,)",
      R"("42":77},"thread":")", R"("fx":"prompt","perm":"post"})",
      R"("fx":"pasteboard","items":[["public.utf8-plain-text"]]})",
  };
  size_t pos = 0;
  for (const char* w : want) {
    size_t at = text.find(w, pos);
    ASSERT_NE(at, std::string::npos) << w << "\n" << text;
    size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    EXPECT_EQ(text.compare(line_start, 6, "{\"ns\":"), 0);
    pos = at;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

// Posted events drive the simulated desktop as the window server would: mouse events move the
// cursor, key and button downs are held until their ups; failing factories make nothing.
TEST(SimPlatform, PostedEventsMoveTheCursorAndHoldInput) {
  SimPlatform sim;
  auto post = [&](std::optional<Event> ev) {
    ASSERT_TRUE(ev);
    sim.Post(TapLocation::kHID, *ev);
  };
  post(sim.CreateMouse(nullptr, EventType::kLeftMouseDown, {10, 20}, MouseButton::kLeft));
  std::optional<Event> other =
      sim.CreateMouse(nullptr, EventType::kOtherMouseDown, {11, 21}, MouseButton::kCenter);
  ASSERT_TRUE(other);
  other->SetInteger(EventField::kMouseEventButtonNumber, 4);
  post(other);
  post(sim.CreateKeyboard(nullptr, 56, true));
  post(sim.CreateKeyboard(nullptr, 0, true));
  post(sim.CreateKeyboard(nullptr, 0, false));
  SimDesktop d = sim.Snapshot();
  EXPECT_EQ(d.cursor, (Point{11, 21}));
  EXPECT_EQ(d.held_buttons, (std::set<int64_t>{1, 5}));
  EXPECT_EQ(d.held_keys, (std::set<uint16_t>{56}));
  EXPECT_EQ(sim.Create(nullptr)->Integer(EventField::kEventSourceUserData), 0);

  sim.Update([](SimDesktop& x) { x.events_fail = true; });
  EXPECT_FALSE(sim.CreateKeyboard(nullptr, 0, true));
  EXPECT_FALSE(sim.LocationFromNewEvent());
}

TEST(SimPlatform, RealTimeGrantIsADesktopSetting) {
  SimPlatform sim;
  EXPECT_FALSE(sim.SetThreadTimeConstraint({1'000'000, 300'000, 1'000'000, true}));
  sim.Update([](SimDesktop& x) { x.realtime = SimDesktop::RealTime::kGrant; });
  EXPECT_TRUE(sim.SetThreadTimeConstraint({1'000'000, 300'000, 1'000'000, true}));
  SimDesktop e;
  EXPECT_EQ(SimPlatform::ApplyDesktopJSON(R"({"realtime":"grant","timebase":[125,3]})", e), "");
  EXPECT_EQ(e.realtime, SimDesktop::RealTime::kGrant);
  EXPECT_EQ(e.timebase.numer, 125u);
  EXPECT_NE(SimPlatform::ApplyDesktopJSON(R"({"realtime":"yes"})", e), "");
  // An absolute wait returns once the clock has reached the deadline.
  const uint64_t until = sim.AbsoluteTime() + 200'000;
  sim.WaitUntil(until);
  EXPECT_GE(sim.AbsoluteTime(), until);
}

}  // namespace
}  // namespace tapmill::helper::platform
