#include "engines/tapmill/importer/prefs.h"

#include <cmath>
#include <cstdlib>

#include "common/text.h"
#include "engines/input/darwin/keys.h"
#include "engines/tapmill/importer/plist.h"
#include "engines/tapmill/importer/read_file.h"

namespace tapmill::importer {

using common::Error;
using common::Result;

// The legacy app's JSON documents. Their type names show in the JSON reader's messages
// ("importer.corvelCombo"), as the legacy import has always reported them.
struct corvelPoint {
  int64_t action = 0;
  double x = 0;
  double y = 0;
  int64_t delayMs = 0;
};

template <class M>
void JsonFields(M& m, corvelPoint& p) {
  m("action", p.action);
  m("x", p.x);
  m("y", p.y);
  m("delayMs", p.delayMs);
}

struct corvelClickSettings {
  int64_t intervalHours = 0;
  int64_t intervalMins = 0;
  int64_t intervalSecs = 0;
  int64_t intervalMillis = 100;
  int64_t clickKind = 0;
  int64_t button = 0;
  int64_t repeatMode = 1;
  int64_t repeatCount = 10;
  int64_t cursorMode = 0;
  std::vector<corvelPoint> points;
  int64_t durationHours = 0;
  int64_t durationMins = 0;
  int64_t durationSecs = 0;
};

template <class M>
void JsonFields(M& m, corvelClickSettings& s) {
  m("intervalHours", s.intervalHours);
  m("intervalMins", s.intervalMins);
  m("intervalSecs", s.intervalSecs);
  m("intervalMillis", s.intervalMillis);
  m("clickKind", s.clickKind);
  m("button", s.button);
  m("repeatMode", s.repeatMode);
  m("repeatCount", s.repeatCount);
  m("cursorMode", s.cursorMode);
  m("points", s.points);
  m("durationHours", s.durationHours);
  m("durationMins", s.durationMins);
  m("durationSecs", s.durationSecs);
}

struct corvelCombo {
  int64_t keyCode = 0;
  uint32_t modifiers = 0;  // the system's classic modifier mask
};

template <class M>
void JsonFields(M& m, corvelCombo& c) {
  m("keyCode", c.keyCode);
  m("modifiers", c.modifiers);
}

namespace {

constexpr int64_t kCoordLimit = 1'000'000'000;

model::Button LegacyButton(int64_t b) {
  return b >= 0 && b <= 4 ? static_cast<model::Button>(b + 1) : model::Button::kLeft;
}

std::string_view LegacyAction(int64_t a) {
  static constexpr std::string_view kActions[] = {model::kActionLeft, model::kActionRight, model::kActionMiddle,
                                                  model::kActionDouble, model::kActionMove};
  return a >= 0 && a <= 4 ? kActions[a] : model::kActionLeft;
}

uint16_t LegacyMods(uint32_t m) {
  uint16_t mods = 0;
  if (m & 0x100) mods |= 0x40;   // Command
  if (m & 0x200) mods |= 0x01;   // Shift
  if (m & 0x800) mods |= 0x10;   // Option
  if (m & 0x1000) mods |= 0x04;  // Control
  return mods;
}

// An entry's JSON bytes: data as it is, a string as its text; nothing when the key is missing.
// Any other kind of value is a warning.
std::optional<std::string> EntryBytes(const PlistValue& top, std::string_view key, std::vector<std::string>& warnings) {
  const PlistValue* v = top.Find(key);
  if (!v) return std::nullopt;
  if (v->kind() != PlistValue::Kind::kData && v->kind() != PlistValue::Kind::kString) {
    warnings.push_back(std::string(key) + ": not a data value");
    return std::nullopt;
  }
  return v->AsString();
}

}  // namespace

int64_t RoundInt(double v) {
  if (!std::isfinite(v)) return 0;
  const double limit = static_cast<double>(kCoordLimit);
  if (v > limit) v = limit;
  if (v < -limit) v = -limit;
  return static_cast<int64_t>(std::round(v));  // std::round rounds halves away from zero
}

std::string CorvelPrefsPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return common::CleanPath(std::string(home) + "/Library/Preferences/com.local.tapmill.plist");
}

Result<model::ClickSettings> ConvertClickSettings(std::string_view json) {
  corvelClickSettings in;
  if (Error err = common::json::DecodeText(json, in)) return common::Errorf("ClickSettings: {}", err);

  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalHours = in.intervalHours;
  s.IntervalMins = in.intervalMins;
  s.IntervalSecs = in.intervalSecs;
  s.IntervalMillis = in.intervalMillis;
  s.ClickType = in.clickKind == 1 ? model::ClickType::kDouble : model::ClickType::kSingle;
  s.Button = LegacyButton(in.button);
  s.RepeatMode = std::string(in.repeatMode == 0 ? model::kRepeatTimes : model::kRepeatUntilStopped);
  s.RepeatCount = in.repeatCount;
  s.CursorMode = std::string(in.cursorMode == 1 ? model::kCursorList : model::kCursorCurrent);
  s.Points.emplace();
  for (const corvelPoint& p : in.points) {
    s.Points->push_back(model::Point{std::string(LegacyAction(p.action)), RoundInt(p.x), RoundInt(p.y), p.delayMs});
  }
  s.DurationHours = in.durationHours;
  s.DurationMins = in.durationMins;
  s.DurationSecs = in.durationSecs;
  s.Normalize();
  return s;
}

Result<model::RecorderSettings> ConvertRecorderSettings(std::string_view json) {
  model::RecorderSettings s = model::DefaultRecorderSettings();
  if (Error err = common::json::DecodeText(json, s)) return common::Errorf("RecorderSettings: {}", err);
  s.Normalize();
  return s;
}

Result<model::Combo> ConvertHotKey(std::string_view json) {
  corvelCombo in;
  if (Error err = common::json::DecodeText(json, in)) return common::Errorf("hotkey: {}", err);
  std::optional<uint16_t> usage;
  if (in.keyCode >= 0 && in.keyCode <= 0xFFFF) usage = darwin::UsageForKeyCode(static_cast<uint16_t>(in.keyCode));
  if (!usage) return common::Newf("hotkey: macOS key code {} has no HID usage", in.keyCode);
  return model::Combo{*usage, LegacyMods(in.modifiers)};
}

Result<CorvelPrefs> ParseCorvelPrefs(std::string_view data) {
  Result<PlistValue> top = ParsePlist(data);
  if (!top.ok()) return top.error();
  if (!top->IsDict()) return Error::New("preferences: the top level is not a dictionary");

  CorvelPrefs out;
  if (auto bytes = EntryBytes(*top, "ClickSettings", out.Warnings)) {
    Result<model::ClickSettings> c = ConvertClickSettings(*bytes);
    if (c.ok()) {
      out.Clicker = std::move(c).value();
    } else {
      out.Warnings.push_back(c.error().Message());
    }
  }
  if (auto bytes = EntryBytes(*top, "RecorderSettings", out.Warnings)) {
    Result<model::RecorderSettings> r = ConvertRecorderSettings(*bytes);
    if (r.ok()) {
      out.Recorder = std::move(r).value();
    } else {
      out.Warnings.push_back(r.error().Message());
    }
  }
  for (const auto& [key, name] : {std::pair{"StartHotKey", "start"}, std::pair{"StopHotKey", "stop"}}) {
    auto bytes = EntryBytes(*top, key, out.Warnings);
    if (!bytes) continue;
    Result<model::Combo> c = ConvertHotKey(*bytes);
    if (c.ok()) {
      out.Hotkeys[name] = *c;
    } else {
      out.Warnings.push_back(std::string(key) + ": " + c.error().Message());
    }
  }
  return out;
}

Result<CorvelPrefs> ReadCorvelPrefs(const std::string& path) {
  Result<std::string> data = ReadLimited(path, kMaxPrefsBytes);
  if (!data.ok()) return data.error();
  return ParseCorvelPrefs(*data);
}

}  // namespace tapmill::importer
