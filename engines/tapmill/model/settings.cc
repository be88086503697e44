#include "engines/tapmill/model/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.h"
#include "engines/tapmill/model/record_json.h"

namespace tapmill::model {
namespace {

namespace json = common::json;

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr int64_t kMsPerHour = 3'600'000;
constexpr int64_t kMsPerMin = 60'000;
constexpr int64_t kMsPerSec = 1'000;

constexpr size_t kMaxKeyTextBytes = 10'000;

const std::vector<std::string_view>& ButtonNames() {
  static const std::vector<std::string_view> kNames = {"", "left", "right", "middle", "back", "forward"};
  return kNames;
}
const std::vector<std::string_view>& ClickTypeNames() {
  static const std::vector<std::string_view> kNames = {"", "single", "double", "triple"};
  return kNames;
}

// strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void NormalizeInterval(int64_t& h, int64_t& m, int64_t& s, int64_t& ms) {
  h = Clamp(h, 0, 999);
  m = Clamp(m, 0, 59'999);
  s = Clamp(s, 0, 3'599'999);
  ms = Clamp(ms, 0, 999'999'999);
}

void NormalizeDuration(int64_t& h, int64_t& m, int64_t& s) {
  h = Clamp(h, 0, 9'999);
  m = Clamp(m, 0, 599'999);
  s = Clamp(s, 0, 35'999'999);
}

void NormalizeRepeat(std::string& mode, int64_t& count) {
  if (mode != kRepeatTimes) mode = kRepeatUntilStopped;
  count = Clamp(count, 1, 1'000'000);
}

bool IsPointAction(std::string_view a) {
  return a == kActionLeft || a == kActionRight || a == kActionMiddle || a == kActionBack ||
         a == kActionForward || a == kActionDouble || a == kActionTriple || a == kActionMove;
}

}  // namespace

// ---- Enumerations ------------------------------------------------------------------------------

std::string_view Name(Button b) {
  const int n = static_cast<int>(b);
  return ButtonNames()[n >= 1 && n <= 5 ? n : 1];
}

std::string_view Name(ClickType t) {
  const int n = static_cast<int>(t);
  return ClickTypeNames()[n >= 1 && n <= 3 ? n : 1];
}

std::string_view Title(Button b) {
  static constexpr std::string_view kTitles[] = {"Left", "Left", "Right", "Middle", "Back", "Forward"};
  const int n = static_cast<int>(b);
  return kTitles[n >= 1 && n <= 5 ? n : 0];
}

int Count(ClickType t) {
  const int n = static_cast<int>(t);
  return n >= 1 && n <= 3 ? n : 1;
}

int Clicks(std::string_view action) {
  if (action == kActionMove) return 0;
  if (action == kActionDouble) return 2;
  if (action == kActionTriple) return 3;
  return 1;
}

namespace internal {

const std::vector<std::string_view>& ButtonNameTable() { return ButtonNames(); }

common::Result<int> EnumFromText(std::string_view s, const std::vector<std::string_view>& table) {
  for (size_t i = 1; i < table.size(); ++i) {
    if (!table[i].empty() && common::EqualFold(table[i], s)) return static_cast<int>(i);
  }
  if (auto n = Atoi(s); n && *n > 0 && *n < static_cast<int64_t>(table.size())) return static_cast<int>(*n);
  return common::Error::New("unknown value " + common::Quote(s));
}

common::Result<int> EnumFromNumber(std::string_view literal, const std::vector<std::string_view>& table) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec == std::errc() && p == literal.data() + literal.size()) {
    if (n > 0 && n < static_cast<int64_t>(table.size())) return static_cast<int>(n);
    return common::Newf("value {} out of range", n);
  }
  return common::Newf("want a name or a number: {}", literal);
}

}  // namespace internal

common::Result<int> EnumFromJSON(json::Value v, const std::vector<std::string_view>& table) {
  if (v.IsString()) return internal::EnumFromText(v.Str(), table);
  if (v.IsNumber()) return internal::EnumFromNumber(v.NumberText(), table);
  return common::Newf("want a name or a number: {}", v.Raw());
}

// A null leaves the value as it was, as for every other field.
common::Error FromJSON(json::Value v, Button& out, const json::Path&) {
  if (v.IsNull()) return {};
  auto n = EnumFromJSON(v, ButtonNames());
  if (!n.ok()) return common::Errorf("button: {}", n.error());
  out = static_cast<Button>(*n);
  return {};
}

void ToJSON(json::Writer& w, const Button& b) { w.String(Name(b)); }

common::Error FromJSON(json::Value v, ClickType& out, const json::Path&) {
  if (v.IsNull()) return {};
  auto n = EnumFromJSON(v, ClickTypeNames());
  if (!n.ok()) return common::Errorf("clickType: {}", n.error());
  out = static_cast<ClickType>(*n);
  return {};
}

void ToJSON(json::Writer& w, const ClickType& t) { w.String(Name(t)); }

// ---- ClickSettings -----------------------------------------------------------------------------

int64_t ClickSettings::IntervalMs() const {
  return IntervalHours * kMsPerHour + IntervalMins * kMsPerMin + IntervalSecs * kMsPerSec + IntervalMillis;
}

int64_t ClickSettings::DurationMs() const {
  return DurationHours * kMsPerHour + DurationMins * kMsPerMin + DurationSecs * kMsPerSec;
}

bool ClickSettings::HasLimit() const { return RepeatMode == kRepeatTimes || DurationMs() > 0; }

bool ClickSettings::StopsOnMouseMove() const {
  if (StopOnMouseMove) return *StopOnMouseMove;
  return CursorMode == kCursorFixed || CursorMode == kCursorList;
}

void ClickSettings::Normalize() {
  NormalizeInterval(IntervalHours, IntervalMins, IntervalSecs, IntervalMillis);
  RandomMs = Clamp(RandomMs, 0, 3'600'000);
  if (static_cast<int>(Button) < 1 || static_cast<int>(Button) > 5) Button = model::Button::kLeft;
  if (static_cast<int>(ClickType) < 1 || static_cast<int>(ClickType) > 3) ClickType = model::ClickType::kSingle;
  HoldMs = Clamp(HoldMs, 0, 60'000);
  NormalizeRepeat(RepeatMode, RepeatCount);
  if (CursorMode == kCursorPicked) {
    CursorMode = kCursorList;
  } else if (CursorMode != kCursorCurrent && CursorMode != kCursorFixed && CursorMode != kCursorList) {
    CursorMode = kCursorCurrent;
  }
  if (!Points) Points.emplace();
  for (Point& p : *Points) {
    if (!IsPointAction(p.Action)) p.Action = kActionLeft;
    p.DelayMs = Clamp(p.DelayMs, 0, 86'400'000);
  }
  NormalizeDuration(DurationHours, DurationMins, DurationSecs);
  JitterPx = Clamp(JitterPx, 0, 50);
  if (EndAction != kEndQuit && EndAction != kEndSound && EndAction != kEndNotify) EndAction.clear();
}

ClickSettings DefaultClickSettings() {
  ClickSettings s;
  s.IntervalMillis = 100;
  s.Button = Button::kLeft;
  s.ClickType = ClickType::kSingle;
  s.RepeatMode = kRepeatUntilStopped;
  s.RepeatCount = 10;
  s.CursorMode = kCursorCurrent;
  s.Points.emplace();  // an empty list, written as [] like a normalised one
  return s;
}

// ---- KeySettings -------------------------------------------------------------------------------

int64_t KeySettings::IntervalMs() const {
  return IntervalHours * kMsPerHour + IntervalMins * kMsPerMin + IntervalSecs * kMsPerSec + IntervalMillis;
}

int64_t KeySettings::DurationMs() const {
  return DurationHours * kMsPerHour + DurationMins * kMsPerMin + DurationSecs * kMsPerSec;
}

bool KeySettings::HasLimit() const { return RepeatMode == kRepeatTimes || DurationMs() > 0; }

void KeySettings::Normalize() {
  HoldMs = Clamp(HoldMs, 0, 60'000);
  NormalizeInterval(IntervalHours, IntervalMins, IntervalSecs, IntervalMillis);
  RandomMs = Clamp(RandomMs, 0, 3'600'000);
  NormalizeRepeat(RepeatMode, RepeatCount);
  NormalizeDuration(DurationHours, DurationMins, DurationSecs);
  // Cut at a character boundary: a cut inside a character would be stored as U+FFFD and no
  // longer match what the run typed.
  if (Text.size() > kMaxKeyTextBytes) Text.resize(common::TruncateUTF8(Text, kMaxKeyTextBytes).size());
  if (Usage == 0 && Text.empty()) Usage = 44;  // Space
}

KeySettings DefaultKeySettings() {
  KeySettings s;
  s.Usage = 44;
  s.IntervalMillis = 100;
  s.RepeatMode = kRepeatUntilStopped;
  s.RepeatCount = 10;
  return s;
}

// ---- RecorderSettings --------------------------------------------------------------------------

void RecorderSettings::Normalize() {
  FixedDelayMs = Clamp(FixedDelayMs, 0, 86'400'000);
  if (PlaybackRepeatCount <= 0) PlaybackRepeatCount = 1;
  PlaybackRepeatCount = std::min<int64_t>(PlaybackRepeatCount, 1'000'000);
  // NaN fails both comparisons; it plays at the lowest speed.
  if (!(PlaybackSpeed >= 0.05)) PlaybackSpeed = 0.05;
  if (PlaybackSpeed > 100) PlaybackSpeed = 100;
  if (PlaybackRelative != kRelativeCursor && PlaybackRelative != kRelativeWindow) PlaybackRelative.clear();
  JitterPx = Clamp(JitterPx, 0, 50);
}

RecorderSettings DefaultRecorderSettings() {
  RecorderSettings s;
  s.RecordMouseClicks = true;
  s.RecordKeyboard = true;
  s.RecordScroll = true;
  s.UseRealDelays = true;
  s.FixedDelayMs = 50;
  s.PlaybackRepeatCount = 1;
  s.PlaybackSpeed = 1.0;
  return s;
}

// ---- EngineSettings ----------------------------------------------------------------------------

HotkeyMap DefaultHotkeys(std::string_view os) {
  if (os == "darwin") {
    const uint16_t kOptCmd = kModLeftOption | kModLeftCommand;
    return {{"start", Combo{22, kOptCmd}}, {"stop", Combo{19, kOptCmd}}};
  }
  return {{"toggle", Combo{63, 0}}, {"stop", Combo{64, 0}}};
}

void EngineSettings::Normalize(std::string_view os) {
  if (!Hotkeys) Hotkeys = DefaultHotkeys(os);
  // The failsafe keys are fixed and never configurable.
  Hotkeys->erase("failsafe");
  std::erase_if(*Hotkeys, [](const auto& entry) { return entry.second.Usage == 0; });
  const std::string_view t = StartTarget;
  if (t != "clicker" && t != "keys" && t != "playback" && !t.starts_with("macro:") && !t.starts_with("profile:")) {
    StartTarget = "clicker";
  }
  Safety.CountdownSec = Clamp(Safety.CountdownSec, 0, 60);
  Safety.MoveStopPx = Clamp(Safety.MoveStopPx, 0, 2'000);
  Clicker.Normalize();
  Keys.Normalize();
  Recorder.Normalize();
}

EngineSettings DefaultEngineSettings(std::string_view os) {
  EngineSettings s;
  s.Hotkeys = DefaultHotkeys(os);
  s.StartTarget = "clicker";
  s.Safety.CornerFailsafe = true;
  s.Safety.SkipOwnWindows = true;
  s.Safety.PauseOnLock = true;
  s.Clicker = DefaultClickSettings();
  s.Keys = DefaultKeySettings();
  s.Recorder = DefaultRecorderSettings();
  return s;
}

}  // namespace tapmill::model
