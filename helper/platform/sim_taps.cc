// SimPlatform's event taps, captured-mode cursor calls and scripted user input.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>

#include "common/json.h"
#include "helper/platform/sim_platform.h"

namespace tapmill::helper::platform {
namespace {

namespace json = common::json;

constexpr uint32_t kDisabledByTimeout = 0xFFFFFFFE;
constexpr uint32_t kDisabledByUserInput = 0xFFFFFFFF;

double NumberOr(json::Value obj, std::string_view key, double fallback) {
  json::Value v = obj.Find(key);
  if (v.IsBool()) return v.Bool() ? 1 : 0;
  return v.IsNumber() ? v.Double().value_or(fallback) : fallback;
}

bool BoolOr(json::Value obj, std::string_view key, bool fallback) {
  json::Value v = obj.Find(key);
  if (v.IsBool()) return v.Bool();
  if (v.IsNumber()) return v.Double().value_or(0) != 0;
  return fallback;
}

void SetField(Event& e, uint32_t field, int64_t v) { e.SetInteger(static_cast<EventField>(field), v); }
void SetFieldD(Event& e, uint32_t field, double v) { e.SetDouble(static_cast<EventField>(field), v); }

std::string VerdictFields(uint32_t type, const std::string& verdict) {
  return ",\"type\":" + std::to_string(type) + ",\"verdict\":\"" + verdict + "\"";
}

}  // namespace

// ---- EventTaps ----------------------------------------------------------------------------------------

EventTaps::Tap SimPlatform::CreateTap(uint64_t mask, EventTaps::Callback callback) {
  std::lock_guard lock(mu_);
  if (!desktop_.accessibility) return 0;
  SimTap t;
  t.id = next_tap_++;
  t.mask = mask;
  t.callback = std::move(callback);
  taps_.push_back(std::move(t));
  JournalLocked("tap.create", ",\"tap\":" + std::to_string(taps_.back().id));
  return taps_.back().id;
}

void SimPlatform::AddSource(Tap tap, std::function<void(std::function<void()>)> perform) {
  std::lock_guard lock(mu_);
  for (SimTap& t : taps_) {
    if (t.id == tap) t.perform = std::move(perform);
  }
}

void SimPlatform::RemoveSource(Tap tap) {
  std::lock_guard lock(mu_);
  std::erase_if(taps_, [&](const SimTap& t) { return t.id == tap; });
}

bool SimPlatform::IsValid(Tap tap) {
  std::lock_guard lock(mu_);
  for (const SimTap& t : taps_) {
    if (t.id == tap) return t.valid;
  }
  return false;
}

bool SimPlatform::IsEnabled(Tap tap) {
  std::lock_guard lock(mu_);
  for (const SimTap& t : taps_) {
    if (t.id == tap) return t.valid && t.enabled;
  }
  return false;
}

void SimPlatform::Enable(Tap tap, bool on) {
  std::lock_guard lock(mu_);
  for (SimTap& t : taps_) {
    if (t.id == tap && t.valid) t.enabled = on;  // an invalid port cannot be switched on again
  }
}

int32_t SimPlatform::AssociateMouseAndCursor(bool on) {
  std::lock_guard lock(mu_);
  desktop_.mouse_associated = on;
  JournalLocked("cursor.associate", on ? ",\"on\":true" : ",\"on\":false");
  return 0;
}

std::optional<bool> SimPlatform::CursorIsVisible() {
  std::lock_guard lock(mu_);
  if (!desktop_.cursor_visible_call) return std::nullopt;
  return desktop_.cursor_visible;
}

std::optional<int32_t> SimPlatform::SetCursorInBackground() {
  std::lock_guard lock(mu_);
  JournalLocked("cursor.background", "");
  return desktop_.cursor_in_background;
}

std::optional<SimPlatform::SimTap> SimPlatform::TapForLocked(uint32_t type) const {
  for (const SimTap& t : taps_) {
    if (!t.valid || !t.enabled || !t.perform) continue;
    if (type < 64 && ((t.mask >> type) & 1) == 0) continue;
    return t;
  }
  return std::nullopt;
}

// ---- Delivery -----------------------------------------------------------------------------------------

std::string SimPlatform::DeliverUserEvent(uint32_t type, const Event& event,
                                          const std::optional<AppKitEvent>& appkit, double wait_s) {
  std::optional<SimTap> tap;
  {
    std::lock_guard lock(mu_);
    tap = TapForLocked(type);
  }
  std::optional<Event> out = event;
  std::string verdict = "untapped";
  if (tap) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<Event> out;
    };
    auto shared = std::make_shared<Shared>();
    EventTaps::Callback cb = tap->callback;
    tap->perform([shared, cb, type, event, appkit] {
      std::optional<Event> r = cb(type, event, appkit);
      std::lock_guard l(shared->mu);
      shared->out = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    });
    std::unique_lock l(shared->mu);
    if (!shared->cv.wait_for(l, std::chrono::duration<double>(wait_s), [&] { return shared->done; })) {
      // A tap that does not answer in time is switched off, as the window server does.
      l.unlock();
      std::lock_guard lock(mu_);
      for (SimTap& t : taps_) {
        if (t.id == tap->id) t.enabled = false;
      }
      JournalLocked("tap", VerdictFields(type, "timeout"));
      return "timeout";
    }
    out = shared->out;
    verdict = out ? "passed" : "swallowed";
  }
  std::lock_guard lock(mu_);
  JournalLocked("tap", VerdictFields(type, verdict));
  if (out) {
    // What the system does with an event that reached it.
    if (type == 5 || type == 6 || type == 7 || type == 27) {
      if (desktop_.mouse_associated) desktop_.cursor = out->location;
    } else if (type == 12 && out->Integer(EventField::kKeyboardEventKeycode) == 57) {
      desktop_.caps_lock = (out->flags & 0x10000) != 0;
    }
  }
  return verdict;
}

void SimPlatform::LoopBack(const Event& event) {
  const uint32_t type = static_cast<uint32_t>(event.type);
  std::optional<SimTap> tap;
  {
    std::lock_guard lock(mu_);
    tap = TapForLocked(type);
  }
  if (!tap) return;
  EventTaps::Callback cb = tap->callback;
  tap->perform([this, cb, type, event] {
    std::optional<Event> r = cb(type, event, std::nullopt);
    std::lock_guard lock(mu_);
    JournalLocked("tap", VerdictFields(type, r ? "passed" : "swallowed") + ",\"own\":true");
  });
}

Point SimPlatform::KeptOnScreen(Point p) {
  std::lock_guard lock(mu_);
  std::optional<Point> best;
  double best_d = 0;
  for (const SimDisplay& d : desktop_.displays) {
    const Rect& r = d.bounds;
    if (r.width <= 0 || r.height <= 0) continue;
    const Point q{std::min(std::max(p.x, r.x), r.x + r.width - 1),
                  std::min(std::max(p.y, r.y), r.y + r.height - 1)};
    if (q == p || (p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height)) return p;
    const double dist = std::hypot(q.x - p.x, q.y - p.y);
    if (!best || dist < best_d) {
      best = q;
      best_d = dist;
    }
  }
  return best.value_or(p);
}

// ---- Scripted input --------------------------------------------------------------------------------------

std::string SimPlatform::ApplyInputCommand(const std::string& what, std::string_view line) {
  auto doc = json::Document::ParseView(line);
  if (!doc.ok()) return doc.error().Message();
  json::Value c = doc->Root();
  Event e;
  std::optional<AppKitEvent> appkit;
  uint32_t type = 0;
  Point cursor;
  bool associated = true;
  uint32_t keyboard_type = 0;
  {
    std::lock_guard lock(mu_);
    cursor = desktop_.cursor;
    associated = desktop_.mouse_associated;
    keyboard_type = desktop_.keyboard_type;
  }
  e.location = cursor;
  e.flags = static_cast<uint64_t>(NumberOr(c, "flags", 0));
  e.timestamp = UptimeRawNs();
  if (what == "tap.disable" || what == "tap.invalidate") {
    const bool invalidate = what == "tap.invalidate";
    const bool user = c.Find("why").IsString() && c.Find("why").Str() == "user";
    std::optional<SimTap> tap;
    {
      std::lock_guard lock(mu_);
      for (SimTap& t : taps_) {
        t.enabled = false;
        if (invalidate) t.valid = false;
        if (!tap) tap = t;
      }
      JournalLocked(invalidate ? "tap.invalidate" : "tap.disable", "");
    }
    // A switched-off tap hears about it through its callback; an invalid one hears nothing.
    if (tap && !invalidate && tap->perform) {
      EventTaps::Callback cb = tap->callback;
      const uint32_t why = user ? kDisabledByUserInput : kDisabledByTimeout;
      auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
      auto flag = std::make_shared<bool>(false);
      tap->perform([cb, why, e, done, flag] {
        cb(why, e, std::nullopt);
        std::lock_guard l(done->first);
        *flag = true;
        done->second.notify_all();
      });
      std::unique_lock l(done->first);
      done->second.wait_for(l, std::chrono::seconds(5), [&] { return *flag; });
    }
    return "";
  }
  if (what == "key" || what == "flags") {
    const bool down = BoolOr(c, "down", true);
    type = what == "flags" ? 12 : (down ? 10 : 11);
    SetField(e, 9, static_cast<int64_t>(NumberOr(c, "vk", 0)));
    SetField(e, 8, BoolOr(c, "rep", false) ? 1 : 0);
    SetField(e, 10, static_cast<int64_t>(NumberOr(c, "kbType", keyboard_type)));
  } else if (what == "button") {
    const int64_t b = static_cast<int64_t>(NumberOr(c, "b", 1));
    const bool down = BoolOr(c, "down", true);
    type = b == 1 ? (down ? 1 : 2) : b == 2 ? (down ? 3 : 4) : (down ? 25 : 26);
    SetField(e, 3, b - 1);
    SetField(e, 1, static_cast<int64_t>(NumberOr(c, "clicks", down ? 1 : 0)));
    e.location = Point{NumberOr(c, "x", cursor.x), NumberOr(c, "y", cursor.y)};
  } else if (what == "move") {
    type = BoolOr(c, "drag", false) ? 6 : 5;
    const double dx = NumberOr(c, "dx", c.Find("x").IsNumber() ? NumberOr(c, "x", 0) - cursor.x : 0);
    const double dy = NumberOr(c, "dy", c.Find("y").IsNumber() ? NumberOr(c, "y", 0) - cursor.y : 0);
    SetFieldD(e, 4, dx);
    SetFieldD(e, 5, dy);
    // A disassociated cursor stays where it is unless the command places it; the system keeps
    // a moved cursor on a display.
    const Point moved = associated ? Point{cursor.x + dx, cursor.y + dy} : cursor;
    e.location = KeptOnScreen(Point{NumberOr(c, "x", moved.x), NumberOr(c, "y", moved.y)});
  } else if (what == "wheel") {
    type = 22;
    const bool pixels = BoolOr(c, "pixels", false);
    SetField(e, 88, pixels ? 1 : 0);
    if (pixels) {
      SetFieldD(e, 96, NumberOr(c, "dy", 0));
      SetFieldD(e, 97, NumberOr(c, "dx", 0));
    } else {
      SetFieldD(e, 93, NumberOr(c, "dy", 0));
      SetFieldD(e, 94, NumberOr(c, "dx", 0));
    }
    SetField(e, 99, static_cast<int64_t>(NumberOr(c, "phase", 0)));
    SetField(e, 123, static_cast<int64_t>(NumberOr(c, "momentum", 0)));
    AppKitEvent k;
    k.type = 22;
    k.direction_inverted = BoolOr(c, "inverted", false);
    k.precise = pixels;
    k.scrolling_dx = NumberOr(c, "dx", 0);
    k.scrolling_dy = NumberOr(c, "dy", 0);
    appkit = k;
  } else if (what == "media") {
    type = 14;
    const int64_t key_type = static_cast<int64_t>(NumberOr(c, "keyType", 0));
    const bool down = BoolOr(c, "down", true);
    AppKitEvent k;
    k.type = 14;
    k.subtype = static_cast<int16_t>(NumberOr(c, "subtype", 8));
    k.data1 = (key_type << 16) | ((down ? 0x0A : 0x0B) << 8) | (BoolOr(c, "rep", false) ? 1 : 0);
    e.type = EventType::kSystemDefined;
    e.subtype = k.subtype;
    e.data1 = k.data1;
    appkit = k;
  } else if (what == "gesture") {
    type = static_cast<uint32_t>(NumberOr(c, "type", 29));
    AppKitEvent k;
    k.type = type;
    k.rotation = NumberOr(c, "rotation", 0);
    k.magnification = NumberOr(c, "magnification", 0);
    k.delta_x = NumberOr(c, "dx", 0);
    k.delta_y = NumberOr(c, "dy", 0);
    k.phase = static_cast<uint64_t>(NumberOr(c, "phase", 0));
    if (!BoolOr(c, "noAppKit", false)) appkit = k;
  } else if (what == "tablet") {
    type = BoolOr(c, "proximity", true) ? 24 : 23;
  } else {
    return "unknown command " + what;
  }
  e.type = static_cast<EventType>(type);
  const std::string verdict = DeliverUserEvent(type, e, appkit);
  return verdict == "timeout" ? "the event tap did not answer in time" : "";
}

}  // namespace tapmill::helper::platform
