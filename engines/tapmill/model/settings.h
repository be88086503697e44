// The engine's settings records: how a clicker run clicks, how a key run presses keys, what the
// recorder records and how a recording plays back, and the whole settings document with its
// safety settings and hotkeys.
//
// Records are plain values. A value-initialised record is the zero record (every number 0, every
// text empty, lists and optionals unset), which is what JSON decoding of a fresh record starts
// from; the Default* functions give the defaults of a fresh data folder. Normalize clamps every
// number into its range and replaces unknown enumeration texts; it never fails. JSON binding
// follows the shared conventions (common/json.h): keys in declaration order, matched without
// regard to case, missing keys keep the field's value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engines/tapmill/model/keys.h"

namespace tapmill::model {

// ---- Enumerations written as names ------------------------------------------------------------

// Mouse buttons, written to JSON as their names and read from a name in any letter case, a
// decimal string or a number.
enum class Button : uint8_t { kNone = 0, kLeft = 1, kRight = 2, kMiddle = 3, kBack = 4, kForward = 5 };
// Clicks per click, written and read like Button.
enum class ClickType : uint8_t { kNone = 0, kSingle = 1, kDouble = 2, kTriple = 3 };

// "left" .. "forward"; "left" for a value outside 1..5.
std::string_view Name(Button b);
// "single" .. "triple"; "single" for a value outside 1..3.
std::string_view Name(ClickType t);
// The name with an upper-case first letter ("Left" .. "Forward"); "Left" outside 1..5.
std::string_view Title(Button b);
// Clicks of a click type: 1, 2 or 3; 1 for any other value.
int Count(ClickType t);

common::Error FromJSON(common::json::Value v, Button& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const Button& b);
common::Error FromJSON(common::json::Value v, ClickType& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const ClickType& t);

// The enumeration reader shared by Button and ClickType: `table` has an empty entry 0 and the
// names after it. Returns the number or "unknown value %q", "value %d out of range", "want a name
// or a number: %s" (unwrapped; callers add their type's prefix).
common::Result<int> EnumFromJSON(common::json::Value v, const std::vector<std::string_view>& table);

// Enumerations stored as text. Unknown texts survive reading and are repaired by Normalize.
using RepeatMode = std::string;
using CursorMode = std::string;
using PointAction = std::string;

inline constexpr std::string_view kRepeatTimes = "times";
inline constexpr std::string_view kRepeatUntilStopped = "untilStopped";

inline constexpr std::string_view kCursorCurrent = "current";
inline constexpr std::string_view kCursorFixed = "fixed";
inline constexpr std::string_view kCursorList = "list";
inline constexpr std::string_view kCursorPicked = "picked";  // read as "list"

inline constexpr std::string_view kActionLeft = "left";
inline constexpr std::string_view kActionRight = "right";
inline constexpr std::string_view kActionMiddle = "middle";
inline constexpr std::string_view kActionBack = "back";
inline constexpr std::string_view kActionForward = "forward";
inline constexpr std::string_view kActionDouble = "double";
inline constexpr std::string_view kActionTriple = "triple";
inline constexpr std::string_view kActionMove = "move";

// End actions of a clicker run (empty: none).
inline constexpr std::string_view kEndQuit = "quit";
inline constexpr std::string_view kEndSound = "sound";
inline constexpr std::string_view kEndNotify = "notify";

// Playback relative modes (empty: absolute positions).
inline constexpr std::string_view kRelativeCursor = "cursor";
inline constexpr std::string_view kRelativeWindow = "window";

// Button presses of a point action: 0 for "move", 2 "double", 3 "triple", 1 otherwise.
int Clicks(std::string_view action);

// ---- Small records ----------------------------------------------------------------------------

struct Point {
  PointAction Action;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t DelayMs = 0;  // pause after this point before the next point of the same cycle

  bool operator==(const Point&) const = default;
};

template <class M>
void JsonFields(M& m, Point& p) {
  m("action", p.Action);
  m("x", p.X);
  m("y", p.Y);
  m("delayMs", p.DelayMs);
}

// A target window for window-relative runs.
struct WindowTarget {
  std::string App;
  std::string Title;
  bool Relative = false;
  bool Background = false;

  bool operator==(const WindowTarget&) const = default;
};

template <class M>
void JsonFields(M& m, WindowTarget& t) {
  m("app", t.App, common::json::kOmitEmpty);
  m("title", t.Title, common::json::kOmitEmpty);
  m("relative", t.Relative);
  m("background", t.Background, common::json::kOmitEmpty);
}

// A rectangle in global points.
struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;

  // True when the rectangle is not empty and (px, py) lies in it (right and bottom edges excluded).
  bool Contains(int64_t px, int64_t py) const {
    return W > 0 && H > 0 && X <= px && px < X + W && Y <= py && py < Y + H;
  }
  bool operator==(const Rect&) const = default;
};

template <class M>
void JsonFields(M& m, Rect& r) {
  m("x", r.X);
  m("y", r.Y);
  m("w", r.W);
  m("h", r.H);
}

// ---- Run settings -----------------------------------------------------------------------------

// How a clicker run clicks.
struct ClickSettings {
  int64_t IntervalHours = 0;
  int64_t IntervalMins = 0;
  int64_t IntervalSecs = 0;
  int64_t IntervalMillis = 0;
  int64_t RandomMs = 0;
  model::Button Button = model::Button::kNone;
  model::ClickType ClickType = model::ClickType::kNone;
  int64_t HoldMs = 0;
  model::RepeatMode RepeatMode;
  int64_t RepeatCount = 0;
  model::CursorMode CursorMode;
  int64_t FixedX = 0;
  int64_t FixedY = 0;
  std::optional<std::vector<Point>> Points;  // unset (null) until normalised
  int64_t DurationHours = 0;
  int64_t DurationMins = 0;
  int64_t DurationSecs = 0;
  std::optional<bool> StopOnMouseMove;  // unset: the cursor mode decides
  bool HumanPath = false;
  int64_t JitterPx = 0;
  std::optional<WindowTarget> Window;
  std::string EndAction;

  // Interval between cycles in ms (the sum of its parts).
  int64_t IntervalMs() const;
  // Time limit in ms; 0 means none.
  int64_t DurationMs() const;
  // The run ends by itself: repeat mode "times" or a time limit.
  bool HasLimit() const;
  // StopOnMouseMove when set; else true for cursor modes "fixed" and "list".
  bool StopsOnMouseMove() const;
  void Normalize();

  bool operator==(const ClickSettings&) const = default;
};

template <class M>
void JsonFields(M& m, ClickSettings& s) {
  using common::json::kOmitEmpty;
  m("intervalHours", s.IntervalHours);
  m("intervalMins", s.IntervalMins);
  m("intervalSecs", s.IntervalSecs);
  m("intervalMillis", s.IntervalMillis);
  m("randomMs", s.RandomMs);
  m("button", s.Button);
  m("clickType", s.ClickType);
  m("holdMs", s.HoldMs);
  m("repeatMode", s.RepeatMode);
  m("repeatCount", s.RepeatCount);
  m("cursorMode", s.CursorMode);
  m("fixedX", s.FixedX);
  m("fixedY", s.FixedY);
  m("points", s.Points);
  m("durationHours", s.DurationHours);
  m("durationMins", s.DurationMins);
  m("durationSecs", s.DurationSecs);
  m("stopOnMouseMove", s.StopOnMouseMove, kOmitEmpty);
  m("humanPath", s.HumanPath, kOmitEmpty);
  m("jitterPx", s.JitterPx, kOmitEmpty);
  m("window", s.Window, kOmitEmpty);
  m("endAction", s.EndAction, kOmitEmpty);
}

// How a key run presses keys (or types a text instead).
struct KeySettings {
  uint16_t Usage = 0;  // HID usage; 0 with an empty text normalises to Space
  uint16_t Mods = 0;
  std::string Text;  // typed instead of the key when not empty
  int64_t HoldMs = 0;
  int64_t IntervalHours = 0;
  int64_t IntervalMins = 0;
  int64_t IntervalSecs = 0;
  int64_t IntervalMillis = 0;
  int64_t RandomMs = 0;
  model::RepeatMode RepeatMode;
  int64_t RepeatCount = 0;
  int64_t DurationHours = 0;
  int64_t DurationMins = 0;
  int64_t DurationSecs = 0;

  int64_t IntervalMs() const;
  int64_t DurationMs() const;
  bool HasLimit() const;
  void Normalize();

  bool operator==(const KeySettings&) const = default;
};

template <class M>
void JsonFields(M& m, KeySettings& s) {
  m("usage", s.Usage);
  m("mods", s.Mods);
  m("text", s.Text, common::json::kOmitEmpty);
  m("holdMs", s.HoldMs);
  m("intervalHours", s.IntervalHours);
  m("intervalMins", s.IntervalMins);
  m("intervalSecs", s.IntervalSecs);
  m("intervalMillis", s.IntervalMillis);
  m("randomMs", s.RandomMs);
  m("repeatMode", s.RepeatMode);
  m("repeatCount", s.RepeatCount);
  m("durationHours", s.DurationHours);
  m("durationMins", s.DurationMins);
  m("durationSecs", s.DurationSecs);
}

// What the recorder records and how a recording plays back.
struct RecorderSettings {
  bool RecordMouseClicks = false;
  bool RecordKeyboard = false;
  bool RecordMouseMovement = false;
  bool RecordScroll = false;
  bool UseRealDelays = false;
  int64_t FixedDelayMs = 0;
  bool PlaybackRepeatUntilStopped = false;
  int64_t PlaybackRepeatCount = 0;
  double PlaybackSpeed = 0;
  std::string PlaybackRelative;
  std::optional<WindowTarget> Window;
  int64_t JitterPx = 0;

  void Normalize();

  bool operator==(const RecorderSettings&) const = default;
};

template <class M>
void JsonFields(M& m, RecorderSettings& s) {
  using common::json::kOmitEmpty;
  m("recordMouseClicks", s.RecordMouseClicks);
  m("recordKeyboard", s.RecordKeyboard);
  m("recordMouseMovement", s.RecordMouseMovement);
  m("recordScroll", s.RecordScroll);
  m("useRealDelays", s.UseRealDelays);
  m("fixedDelayMs", s.FixedDelayMs);
  m("playbackRepeatUntilStopped", s.PlaybackRepeatUntilStopped);
  m("playbackRepeatCount", s.PlaybackRepeatCount);
  m("playbackSpeed", s.PlaybackSpeed);
  m("playbackRelative", s.PlaybackRelative, kOmitEmpty);
  m("window", s.Window, kOmitEmpty);
  m("jitterPx", s.JitterPx, kOmitEmpty);
}

// The defaults of a fresh data folder: a left single click every 100 ms at the pointer until
// stopped; Space every 100 ms until stopped; clicks, keys and wheel recorded with real delays,
// played once at speed 1.
ClickSettings DefaultClickSettings();
KeySettings DefaultKeySettings();
RecorderSettings DefaultRecorderSettings();

// A settings record that decoding brings into being (a profile's own settings) starts from these
// defaults, so a key the text leaves out keeps its default instead of becoming 0: a profile saved
// without its interval clicks every 100 ms, not as fast as it can.
inline ClickSettings JsonDefault(std::type_identity<ClickSettings>) { return DefaultClickSettings(); }
inline KeySettings JsonDefault(std::type_identity<KeySettings>) { return DefaultKeySettings(); }
inline RecorderSettings JsonDefault(std::type_identity<RecorderSettings>) { return DefaultRecorderSettings(); }

// ---- Engine settings --------------------------------------------------------------------------

struct Safety {
  int64_t CountdownSec = 0;
  bool CornerFailsafe = false;
  int64_t MoveStopPx = 0;
  bool SkipOwnWindows = false;
  bool PauseOnLock = false;

  // Mouse movement in px that stops a run: MoveStopPx, or 25 when it is below 1.
  int64_t MoveThreshold() const { return MoveStopPx < 1 ? 25 : MoveStopPx; }

  bool operator==(const Safety&) const = default;
};

template <class M>
void JsonFields(M& m, Safety& s) {
  m("countdownSec", s.CountdownSec);
  m("cornerFailsafe", s.CornerFailsafe);
  m("moveStopPx", s.MoveStopPx);
  m("skipOwnWindows", s.SkipOwnWindows);
  m("pauseOnLock", s.PauseOnLock);
}

using HotkeyMap = std::map<std::string, Combo>;

// The engine's settings document (settings.json).
struct EngineSettings {
  std::optional<HotkeyMap> Hotkeys;  // unset (null) gets the defaults on normalising; {} stays empty
  std::string StartTarget;
  model::Safety Safety;
  ClickSettings Clicker;
  KeySettings Keys;
  RecorderSettings Recorder;
  std::string Recording;  // identifier of the working recording's saved copy
  bool Imported = false;

  // Clamps in place for the operating system `os` ("darwin" for macOS).
  void Normalize(std::string_view os);

  bool operator==(const EngineSettings&) const = default;
};

template <class M>
void JsonFields(M& m, EngineSettings& s) {
  m("hotkeys", s.Hotkeys);
  m("startTarget", s.StartTarget);
  m("safety", s.Safety);
  m("clicker", s.Clicker);
  m("keys", s.Keys);
  m("recorder", s.Recorder);
  m("recording", s.Recording, common::json::kOmitEmpty);
  m("imported", s.Imported, common::json::kOmitEmpty);
}

// The hotkeys a fresh data folder binds on `os`: "start" ⌥⌘S and "stop" ⌥⌘P on "darwin"; "toggle"
// F6 and "stop" F7 elsewhere.
HotkeyMap DefaultHotkeys(std::string_view os);

// The settings of a fresh data folder on `os`.
EngineSettings DefaultEngineSettings(std::string_view os);

}  // namespace tapmill::model
