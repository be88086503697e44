#include "engines/tapmill/core/recorder_convert.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engines/tapmill/core/hotkey_bindings.h"

namespace tapmill::core {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

bool IsHotkey(const RecState& r, uint16_t usage, uint16_t mods) {
  const model::Combo c{usage, mods};
  for (const model::Combo& h : r.hotkeys) {
    if (h.Same(c)) return true;
  }
  return false;
}

bool OnOwnWindow(const std::vector<model::Rect>& own, int64_t x, int64_t y) {
  for (const model::Rect& rc : own) {
    if (rc.Contains(x, y)) return true;
  }
  return false;
}

// Cut toward zero to a whole number; values outside the int64 range saturate, NaN is 0.
int64_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(v));
}

void Stamp(RecState& r, const input::Event& ev, int64_t now_ns, model::RecEvent& out) {
  out.TS = ev.TS;
  int64_t elapsed;
  if (ev.TS != 0 && r.lastTS != 0 && ev.TS >= r.lastTS) {
    elapsed = ev.TS - r.lastTS;
  } else if (!ev.Time.IsZero() && !r.lastTime.IsZero()) {
    elapsed = std::max<int64_t>(0, ev.Time.SubNs(r.lastTime));
  } else {
    elapsed = std::max<int64_t>(0, now_ns - r.lastNs);
  }
  if (r.first) {
    out.DelayMs = 0;
    r.carry = 0;
  } else if (r.s.UseRealDelays) {
    // Saturating: a clock that jumped cannot wrap the delay negative.
    const int64_t total = elapsed > INT64_MAX - r.carry ? INT64_MAX : elapsed + r.carry;
    out.DelayMs = total / kNsPerMs;
    r.carry = total % kNsPerMs;
  } else {
    out.DelayMs = r.s.FixedDelayMs;
  }
  r.lastTS = ev.TS;
  r.lastTime = ev.Time;
  r.lastNs = now_ns;
  r.first = false;
}

}  // namespace

RecState NewRecState(const model::RecorderSettings& settings, const model::HotkeyMap& bindings, bool append) {
  RecState r;
  r.s = settings;
  r.appendTo = append;
  for (const auto& [name, combo] : bindings) r.hotkeys.push_back(combo);
  r.hotkeys.push_back(kFailsafeCombo);
  return r;
}

std::optional<model::RecEvent> ConvertInput(RecState& r, const input::Event& ev, int64_t now_ns,
                                            const std::vector<model::Rect>& own) {
  model::RecEvent out;
  if (ev.Kind == "key") {
    if (!r.s.RecordKeyboard || ev.Usage == 0 || IsHotkey(r, ev.Usage, ev.Mods)) return std::nullopt;
    out.Kind = ev.Down ? model::RecKind::kKeyDown : model::RecKind::kKeyUp;
    out.Usage = ev.Usage;
    out.Mods = ev.Mods;
  } else if (ev.Kind == "move") {
    r.x = ev.X;
    r.y = ev.Y;
    r.posKnown = true;
    if (!r.s.RecordMouseMovement) return std::nullopt;
    out.X = ev.X;
    out.Y = ev.Y;
    out.Kind = model::RecKind::kMouseMove;
    for (int b = 1; b <= 5; ++b) {
      if (r.held & (1u << (b - 1))) {
        out.Kind = model::RecKind::kMouseDrag;
        out.Button = static_cast<model::Button>(b);
        out.Clicks = 1;
        break;
      }
    }
  } else if (ev.Kind == "wheel") {
    const int64_t dx = Trunc(ev.DX), dy = Trunc(ev.DY);
    if (!r.s.RecordScroll || (dx == 0 && dy == 0)) return std::nullopt;
    out.Kind = model::RecKind::kScroll;
    const bool at_zero = ev.X == 0 && ev.Y == 0;
    out.X = at_zero ? r.x : ev.X;
    out.Y = at_zero ? r.y : ev.Y;
    out.ScrollX = dx;
    out.ScrollY = dy;
    out.Pixel = ev.Pixel;
  } else if (ev.Kind == "button") {
    if (ev.Button < 1 || ev.Button > 5) return std::nullopt;
    // Held buttons are tracked even while clicks are not recorded, so drags are still known.
    const uint8_t bit = static_cast<uint8_t>(1u << (ev.Button - 1));
    r.held = ev.Down ? (r.held | bit) : (r.held & ~bit);
    if (!r.s.RecordMouseClicks) return std::nullopt;
    const bool at_zero = ev.X == 0 && ev.Y == 0;
    const int64_t x = at_zero ? r.x : ev.X;
    const int64_t y = at_zero ? r.y : ev.Y;
    if (OnOwnWindow(own, x, y)) return std::nullopt;
    out.Kind = ev.Down ? model::RecKind::kMouseDown : model::RecKind::kMouseUp;
    out.X = x;
    out.Y = y;
    out.Button = static_cast<model::Button>(ev.Button);
    out.Clicks = std::clamp<int64_t>(ev.Clicks, 1, 3);
    r.x = x;
    r.y = y;
    r.posKnown = true;
  } else {
    return std::nullopt;
  }
  Stamp(r, ev, now_ns, out);
  return out;
}

}  // namespace tapmill::core
