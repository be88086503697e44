#include "engines/tapmill/model/settings.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"

namespace tapmill::model {
namespace {

namespace json = common::json;

std::string Encode(const auto& v) {
  auto text = json::EncodeText(v);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

TEST(Button, ReadsNamesInAnyCaseDecimalStringsAndNumbers) {
  struct Case {
    const char* json;
    int want;  // 0: an error
    const char* error;
  };
  const Case cases[] = {
      {R"("left")", 1, ""},
      {R"("Left")", 1, ""},
      {R"("LEFT")", 1, ""},
      {R"("1")", 1, ""},
      {"1", 1, ""},
      {R"("Forward")", 5, ""},
      {R"("5")", 5, ""},
      {R"("+3")", 3, ""},
      {"0", 0, "button: value 0 out of range"},
      {"6", 0, "button: value 6 out of range"},
      {"-1", 0, "button: value -1 out of range"},
      {"1.5", 0, "button: want a name or a number: 1.5"},
      {"true", 0, "button: want a name or a number: true"},
      {R"(["left"])", 0, R"(button: want a name or a number: ["left"])"},
      {R"("0")", 0, R"(button: unknown value "0")"},
      {R"("up")", 0, R"(button: unknown value "up")"},
      {R"("6")", 0, R"(button: unknown value "6")"},
  };
  for (const Case& c : cases) {
    ClickSettings s;
    common::Error err = json::DecodeText(std::string(R"({"button":)") + c.json + "}", s);
    if (c.want == 0) {
      EXPECT_EQ(err.Message(), c.error) << c.json;
    } else {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
      EXPECT_EQ(static_cast<int>(s.Button), c.want) << c.json;
    }
  }
}

TEST(ClickType, ReadsLikeButtonAndWrapsItsOwnName) {
  ClickSettings s;
  EXPECT_FALSE(json::DecodeText(R"({"clickType":"Triple"})", s));
  EXPECT_EQ(s.ClickType, ClickType::kTriple);
  EXPECT_FALSE(json::DecodeText(R"({"clickType":2})", s));
  EXPECT_EQ(s.ClickType, ClickType::kDouble);
  EXPECT_EQ(json::DecodeText(R"({"clickType":4})", s).Message(), "clickType: value 4 out of range");
  EXPECT_EQ(json::DecodeText(R"({"clickType":"left"})", s).Message(), R"(clickType: unknown value "left")");
}

TEST(Button, WritesNamesAndTitles) {
  EXPECT_EQ(Encode(Button::kForward), R"("forward")");
  EXPECT_EQ(Encode(static_cast<Button>(9)), R"("left")");
  EXPECT_EQ(Encode(Button::kNone), R"("left")");
  EXPECT_EQ(Encode(static_cast<ClickType>(7)), R"("single")");
  EXPECT_EQ(Title(Button::kMiddle), "Middle");
  EXPECT_EQ(Title(static_cast<Button>(9)), "Left");
  EXPECT_EQ(Count(ClickType::kTriple), 3);
  EXPECT_EQ(Count(static_cast<ClickType>(0)), 1);
  EXPECT_EQ(Clicks("move"), 0);
  EXPECT_EQ(Clicks("double"), 2);
  EXPECT_EQ(Clicks("triple"), 3);
  EXPECT_EQ(Clicks("right"), 1);
  EXPECT_EQ(Clicks("bogus"), 1);
}

TEST(ClickSettings, NormalizeClampsAndRepairs) {
  ClickSettings s;  // the zero record, as a fresh decode starts from
  s.IntervalHours = 5000;
  s.IntervalMins = -1;
  s.IntervalSecs = 4'000'000;
  s.IntervalMillis = 2'000'000'000;
  s.RandomMs = 9'999'999;
  s.Button = static_cast<Button>(7);
  s.HoldMs = 70'000;
  s.RepeatMode = "Times";
  s.RepeatCount = 0;
  s.CursorMode = "List";
  s.FixedX = -50;
  s.Points = std::vector<Point>{{"Double", 1, 2, -5}, {"triple", 3, 4, 100'000'000}, {"move", 5, 6, 10}};
  s.DurationHours = 10'000;
  s.DurationMins = 600'000;
  s.DurationSecs = -3;
  s.JitterPx = 51;
  s.EndAction = "beep";
  s.Normalize();
  EXPECT_EQ(s.IntervalHours, 999);
  EXPECT_EQ(s.IntervalMins, 0);
  EXPECT_EQ(s.IntervalSecs, 3'599'999);
  EXPECT_EQ(s.IntervalMillis, 999'999'999);
  EXPECT_EQ(s.RandomMs, 3'600'000);
  EXPECT_EQ(s.Button, Button::kLeft);
  EXPECT_EQ(s.ClickType, ClickType::kSingle);
  EXPECT_EQ(s.HoldMs, 60'000);
  EXPECT_EQ(s.RepeatMode, "untilStopped");
  EXPECT_EQ(s.RepeatCount, 1);
  EXPECT_EQ(s.CursorMode, "current");
  EXPECT_EQ(s.FixedX, -50);
  ASSERT_TRUE(s.Points);
  EXPECT_EQ((*s.Points)[0], (Point{"left", 1, 2, 0}));
  EXPECT_EQ((*s.Points)[1], (Point{"triple", 3, 4, 86'400'000}));
  EXPECT_EQ((*s.Points)[2], (Point{"move", 5, 6, 10}));
  EXPECT_EQ(s.DurationHours, 9'999);
  EXPECT_EQ(s.DurationMins, 599'999);
  EXPECT_EQ(s.DurationSecs, 0);
  EXPECT_EQ(s.JitterPx, 50);
  EXPECT_EQ(s.EndAction, "");
  EXPECT_FALSE(s.StopOnMouseMove);
}

TEST(ClickSettings, CursorModeAndRepeatModeAreComparedExactly) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"picked", "list"}, Case{"List", "current"}, Case{"fixed", "fixed"},
                        Case{"list", "list"}, Case{"", "current"}}) {
    ClickSettings s;
    s.CursorMode = c.in;
    s.Normalize();
    EXPECT_EQ(s.CursorMode, c.want) << c.in;
  }
  for (const Case& c : {Case{"times", "times"}, Case{"Times", "untilStopped"}, Case{"", "untilStopped"}}) {
    ClickSettings s;
    s.RepeatMode = c.in;
    s.Normalize();
    EXPECT_EQ(s.RepeatMode, c.want) << c.in;
  }
}

TEST(ClickSettings, ZeroIntervalIsKeptAndAbsentPointsBecomeEmpty) {
  ClickSettings s = DefaultClickSettings();
  s.IntervalMillis = 0;
  s.Normalize();
  EXPECT_EQ(s.IntervalMs(), 0);
  ASSERT_TRUE(s.Points);
  EXPECT_TRUE(s.Points->empty());
}

TEST(ClickSettings, DerivedValues) {
  ClickSettings s = DefaultClickSettings();
  s.IntervalHours = 1;
  s.IntervalMins = 2;
  s.IntervalSecs = 3;
  s.IntervalMillis = 4;
  EXPECT_EQ(s.IntervalMs(), 3'723'004);
  EXPECT_EQ(s.DurationMs(), 0);
  EXPECT_FALSE(s.HasLimit());
  s.DurationSecs = 2;
  EXPECT_EQ(s.DurationMs(), 2'000);
  EXPECT_TRUE(s.HasLimit());
  s.DurationSecs = 0;
  s.RepeatMode = "times";
  EXPECT_TRUE(s.HasLimit());

  struct Case {
    const char* mode;
    std::optional<bool> flag;
    bool want;
  };
  const Case cases[] = {{"current", std::nullopt, false}, {"fixed", std::nullopt, true},
                        {"list", std::nullopt, true},     {"list", false, false},
                        {"current", true, true}};
  for (const Case& c : cases) {
    s.CursorMode = c.mode;
    s.StopOnMouseMove = c.flag;
    EXPECT_EQ(s.StopsOnMouseMove(), c.want) << c.mode;
  }
}

TEST(ClickSettings, JsonOmitsEmptyOptionalsAndReadsOverExistingValues) {
  ClickSettings s = DefaultClickSettings();
  s.Normalize();
  EXPECT_EQ(Encode(s),
            R"({"intervalHours":0,"intervalMins":0,"intervalSecs":0,"intervalMillis":100,"randomMs":0,)"
            R"("button":"left","clickType":"single","holdMs":0,"repeatMode":"untilStopped","repeatCount":10,)"
            R"("cursorMode":"current","fixedX":0,"fixedY":0,"points":[],"durationHours":0,"durationMins":0,)"
            R"("durationSecs":0})");

  s.StopOnMouseMove = false;
  s.HumanPath = true;
  s.JitterPx = 3;
  s.Window = WindowTarget{"Notes", "", true, false};
  s.EndAction = "quit";
  const std::string text = Encode(s);
  EXPECT_NE(text.find(R"("stopOnMouseMove":false,"humanPath":true,"jitterPx":3,)"
                      R"("window":{"app":"Notes","relative":true},"endAction":"quit"})"),
            std::string::npos)
      << text;

  // Keys in any case; missing keys keep what was there.
  ClickSettings over = DefaultClickSettings();
  ASSERT_FALSE(json::DecodeText(R"({"INTERVALMILLIS":250,"Button":"right","unknown":1})", over));
  EXPECT_EQ(over.IntervalMillis, 250);
  EXPECT_EQ(over.Button, Button::kRight);
  EXPECT_EQ(over.RepeatCount, 10);

  ClickSettings back;
  ASSERT_FALSE(json::DecodeText(text, back));
  EXPECT_EQ(back, s);
}

TEST(KeySettings, NormalizeKeepsTextKeysAndDefaultsToSpace) {
  KeySettings s;
  s.Text = "hi";
  s.Normalize();
  EXPECT_EQ(s.Usage, 0);
  EXPECT_EQ(s.RepeatMode, "untilStopped");
  EXPECT_EQ(s.RepeatCount, 1);

  KeySettings none;
  none.HoldMs = -1;
  none.RandomMs = -1;
  none.Normalize();
  EXPECT_EQ(none.Usage, 44);
  EXPECT_EQ(none.HoldMs, 0);
  EXPECT_EQ(none.RandomMs, 0);
}

TEST(KeySettings, LongTextIsCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t want_size;
  };
  const Case cases[] = {
      {std::string(10'001, 'a'), 10'000},
      {std::string(10'000, 'a'), 10'000},
      {std::string(9'999, 'a') + "é", 9'999},     // é would straddle the limit
      {std::string(9'998, 'a') + "é!", 10'000},   // é fits exactly
      {std::string(9'998, 'a') + "€", 9'998},     // three-byte character
      {std::string(9'997, 'a') + "😀", 9'997},    // four-byte character
  };
  for (const Case& c : cases) {
    KeySettings s = DefaultKeySettings();
    s.Text = c.text;
    s.Normalize();
    EXPECT_EQ(s.Text.size(), c.want_size);
    EXPECT_TRUE(common::ValidUTF8(s.Text));
    EXPECT_EQ(s.Text, c.text.substr(0, c.want_size));
  }
}

TEST(RecorderSettings, NormalizeClamps) {
  struct Case {
    int64_t count;
    double speed;
    const char* relative;
    int64_t want_count;
    double want_speed;
    const char* want_relative;
  };
  const Case cases[] = {
      {0, 0, "cursor", 1, 0.05, "cursor"},
      {-4, 1000, "window", 1, 100, "window"},
      {2'000'000, 2.5, "Cursor", 1'000'000, 2.5, ""},
      {3, std::nan(""), "screen", 3, 0.05, ""},
  };
  for (const Case& c : cases) {
    RecorderSettings s = DefaultRecorderSettings();
    s.PlaybackRepeatCount = c.count;
    s.PlaybackSpeed = c.speed;
    s.PlaybackRelative = c.relative;
    s.FixedDelayMs = -1;
    s.JitterPx = 99;
    s.Normalize();
    EXPECT_EQ(s.PlaybackRepeatCount, c.want_count);
    EXPECT_EQ(s.PlaybackSpeed, c.want_speed);
    EXPECT_EQ(s.PlaybackRelative, c.want_relative);
    EXPECT_EQ(s.FixedDelayMs, 0);
    EXPECT_EQ(s.JitterPx, 50);
  }
}

TEST(EngineSettings, HotkeysAbsentGetDefaultsButEmptyStaysEmpty) {
  EngineSettings s;
  ASSERT_FALSE(json::DecodeText(R"({"hotkeys":{"failsafe":{"usage":41,"mods":84},"stop":{"usage":0,"mods":64}}})", s));
  s.Normalize("darwin");
  ASSERT_TRUE(s.Hotkeys);
  EXPECT_TRUE(s.Hotkeys->empty());
  s.Normalize("darwin");
  EXPECT_TRUE(s.Hotkeys->empty());

  EngineSettings absent;
  absent.Normalize("darwin");
  EXPECT_EQ(absent.Hotkeys, (HotkeyMap{{"start", {22, 0x50}}, {"stop", {19, 0x50}}}));
  EngineSettings nulled = DefaultEngineSettings("linux");
  ASSERT_FALSE(json::DecodeText(R"({"hotkeys":null})", nulled));
  nulled.Normalize("linux");
  EXPECT_EQ(nulled.Hotkeys, (HotkeyMap{{"toggle", {63, 0}}, {"stop", {64, 0}}}));
  EXPECT_EQ(ComboDisplay(22, 0x50, "darwin"), "⌥⌘S");
}

TEST(EngineSettings, StartTargetAndSafety) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"macro:", "macro:"},       {"Macro:x", "clicker"},   {"profile:abc", "profile:abc"},
                        {"keys", "keys"},           {"playback", "playback"}, {"", "clicker"},
                        {"Keys", "clicker"},        {"clicker", "clicker"}};
  for (const Case& c : cases) {
    EngineSettings s = DefaultEngineSettings("darwin");
    s.StartTarget = c.in;
    s.Normalize("darwin");
    EXPECT_EQ(s.StartTarget, c.want) << c.in;
  }
  EngineSettings s = DefaultEngineSettings("darwin");
  s.Safety.CountdownSec = 99;
  s.Safety.MoveStopPx = -3;
  s.Clicker.IntervalMillis = -1;
  s.Keys.Usage = 0;
  s.Recorder.PlaybackSpeed = 0;
  s.Normalize("darwin");
  EXPECT_EQ(s.Safety.CountdownSec, 60);
  EXPECT_EQ(s.Safety.MoveStopPx, 0);
  EXPECT_EQ(s.Safety.MoveThreshold(), 25);
  EXPECT_EQ(s.Clicker.IntervalMillis, 0);
  EXPECT_EQ(s.Keys.Usage, 44);
  EXPECT_EQ(s.Recorder.PlaybackSpeed, 0.05);
  s.Safety.MoveStopPx = 5000;
  s.Normalize("darwin");
  EXPECT_EQ(s.Safety.MoveThreshold(), 2000);
}

TEST(EngineSettings, DefaultDocument) {
  // The defaults are already normal: normalising them changes nothing, on any system.
  for (const char* os : {"darwin", "linux", "windows"}) {
    const EngineSettings defaults = DefaultEngineSettings(os);
    EngineSettings normal = defaults;
    normal.Normalize(os);
    EXPECT_TRUE(normal == defaults) << os << ": " << Encode(defaults) << "\nnormalised: " << Encode(normal);
  }
  EngineSettings s = DefaultEngineSettings("darwin");
  EXPECT_EQ(Encode(s),
            R"({"hotkeys":{"start":{"usage":22,"mods":80},"stop":{"usage":19,"mods":80}},"startTarget":"clicker",)"
            R"("safety":{"countdownSec":0,"cornerFailsafe":true,"moveStopPx":0,"skipOwnWindows":true,"pauseOnLock":true},)"
            R"("clicker":{"intervalHours":0,"intervalMins":0,"intervalSecs":0,"intervalMillis":100,"randomMs":0,)"
            R"("button":"left","clickType":"single","holdMs":0,"repeatMode":"untilStopped","repeatCount":10,)"
            R"("cursorMode":"current","fixedX":0,"fixedY":0,"points":[],"durationHours":0,"durationMins":0,"durationSecs":0},)"
            R"("keys":{"usage":44,"mods":0,"holdMs":0,"intervalHours":0,"intervalMins":0,"intervalSecs":0,)"
            R"("intervalMillis":100,"randomMs":0,"repeatMode":"untilStopped","repeatCount":10,"durationHours":0,)"
            R"("durationMins":0,"durationSecs":0},)"
            R"("recorder":{"recordMouseClicks":true,"recordKeyboard":true,"recordMouseMovement":false,"recordScroll":true,)"
            R"("useRealDelays":true,"fixedDelayMs":50,"playbackRepeatUntilStopped":false,"playbackRepeatCount":1,)"
            R"("playbackSpeed":1}})");

  // A deep copy through JSON gives an equal, independent record.
  EngineSettings copy;
  ASSERT_FALSE(json::DecodeText(Encode(s), copy));
  EXPECT_EQ(copy, s);
}

TEST(Rect, ContainsExcludesFarEdgesAndEmptyRects) {
  const Rect r{10, 20, 5, 5};
  EXPECT_TRUE(r.Contains(10, 20));
  EXPECT_TRUE(r.Contains(14, 24));
  EXPECT_FALSE(r.Contains(15, 20));
  EXPECT_FALSE(r.Contains(10, 25));
  EXPECT_FALSE(r.Contains(9, 20));
  EXPECT_FALSE((Rect{0, 0, 0, 5}).Contains(0, 0));
}

}  // namespace
}  // namespace tapmill::model
