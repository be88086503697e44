#include "helper/service/injector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/key_table.h"
#include "helper/devices/router.h"
#include "helper/devices/text_chunks.h"
#include "helper/service/ev.h"

namespace tapmill::helper::service {
namespace {

using platform::Event;
using platform::EventField;
using platform::EventType;
using platform::MouseButton;
using platform::Point;

constexpr uint64_t kFlagNonCoalesced = 0x100;
constexpr uint64_t kFlagCapsLock = 0x10000;
constexpr uint64_t kFlagSecondaryFn = 0x800000;
constexpr uint16_t kCapsLockVK = 57;
constexpr size_t kTextChunkUnits = 20;
// How long a caller waits for the main thread to post a media key. The main thread's own work is
// short (a status tick, a display change), so the key is posted within a few milliseconds; the
// bound only keeps a main thread that hangs, or has gone into shutdown (which waits at most 0.2 s
// for a timed post in progress, then exits), from stopping the request reader or the posting
// thread for good. A key not posted by then is dropped and reported as an error: posted later, it
// would land after events that came after it.
constexpr double kMediaPostWaitSeconds = 1.0;
// How long releaseAll waits for the main thread to let go of the media keys held. Every road that
// releases held input (a session's end before its sched.end, the releaseAll request, the
// watchdog) waits for it, so their releases are on the desktop when they are done; the bound
// keeps a stalled main thread from holding them up for long, and shorter than the engine's wait
// for a cancelled session's end. A release not posted by then stays queued: the main thread posts
// it when it runs again, before any media key queued after it, so no press is left without it.
constexpr double kMediaReleaseWaitSeconds = 0.5;

// A finite number, or nothing: a non-finite value (a JSON number beyond the double range) would
// poison the carried remainders for good, so it counts as absent.
std::optional<double> Finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

int64_t Wheel::phaseToWire(int64_t scroll, int64_t momentum) {
  int64_t low = 0;
  switch (scroll) {
    case 1: low = 1; break;
    case 2: low = 2; break;
    case 4: low = 3; break;
    case 8: low = 4; break;
    case 128: low = 5; break;
    default: low = 0;
  }
  if (momentum >= 1 && momentum <= 3) low += momentum << 8;
  return low;
}

std::pair<int64_t, int64_t> Wheel::phaseFromWire(int64_t ph) {
  static constexpr int64_t kScroll[] = {0, 1, 2, 4, 8, 128};
  const int64_t low = ph & 0xff;
  const int64_t high = (ph >> 8) & 0xff;
  return {low >= 1 && low <= 5 ? kScroll[low] : 0, high >= 1 && high <= 3 ? high : 0};
}

std::pair<double, double> Wheel::postedAxes(double dx, double dy, bool natural) {
  const double s = natural ? -1 : 1;
  return {-(s * dx), s * dy};
}

std::pair<double, double> Wheel::Lines::add(double h, double v) {
  x += h / 120;
  y += v / 120;
  const double lx = std::trunc(x);
  const double ly = std::trunc(y);
  x -= lx;
  y -= ly;
  return {lx, ly};
}

int64_t ClickCounter::press(int64_t button, double now, platform::Point pos, double interval) {
  int64_t n = 1;
  if (button == lastButton && now - lastDown <= interval && std::fabs(pos.x - lastPos.x) <= 4 &&
      std::fabs(pos.y - lastPos.y) <= 4) {
    n = count + 1;
  }
  *this = ClickCounter{button, now, pos, n};
  return n;
}

int64_t ClickCounter::release(int64_t button) const {
  return button == lastButton ? std::max<int64_t>(count, 1) : 1;
}

int32_t Injector::clamp32(double x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<int32_t>(std::trunc(std::clamp(x, -100000.0, 100000.0)));
}

bool Injector::setCapsLock(platform::Platform& platform, bool on) {
  return platform.hid.SetCapsLock(on);
}

Injector::Injector(ComponentContext& ctx) : ctx_(ctx) {
  src_ = ctx_.platform.events.CreateSource(platform::SourceState::kHIDSystem);
  if (src_) {
    src_->SetUserData(kOwnEventMarker);
    src_->SetLocalEventsSuppressionInterval(0);
    src_->SetLocalEventsFilterDuringSuppressionState(7, 0);
    src_->SetLocalEventsFilterDuringSuppressionState(7, 1);
  }
}

void Injector::post(Event& ev) {
  ev.SetInteger(EventField::kEventSourceUserData, kOwnEventMarker);
  ctx_.platform.events.Post(platform::TapLocation::kHID, ev);
}

// ---- Requests ---------------------------------------------------------------------------------------

std::string Injector::inject(const Req& req, std::stop_token give_up) {
  std::optional<std::string> ev = req.str("ev");
  if (!ev) return "inject without ev";
  std::string err;
  std::optional<MediaKey> media;
  {
    std::lock_guard l(lock_);
    err = dispatch(*ev, req);
    media = std::exchange(media_due_, std::nullopt);
  }
  if (!media) return err;
  return postMedia(*media, give_up);  // only a request that was not refused notes one
}

std::string Injector::dispatch(const std::string& ev, const Req& req) {
  const uint16_t m = static_cast<uint16_t>(req.integer("m").value_or(0) & 0xffff);
  if (ev == "move") {
    moveTo(Point{Finite(req.dbl("x")).value_or(0), Finite(req.dbl("y")).value_or(0)}, std::nullopt,
           std::nullopt, m);
    return "";
  }
  if (ev == "rel") {
    const double dx = Finite(req.dbl("dx")).value_or(0);
    const double dy = Finite(req.dbl("dy")).value_or(0);
    const Point pos = currentPos();
    moveTo(Point{pos.x + dx, pos.y + dy}, dx, dy, m);
    return "";
  }
  if (ev == "button") {
    std::optional<int64_t> b = req.integer("b");
    if (!b || *b < 1 || *b > 32) return "button number out of range";
    button(*b, req.boolean("d"), req.integer("c").value_or(0), m);
    return "";
  }
  if (ev == "wheel") {
    wheel(Finite(req.dbl("dx")).value_or(0), Finite(req.dbl("dy")).value_or(0), req.boolean("p"),
          req.integer("ph").value_or(0), m);
    return "";
  }
  if (ev == "key") {
    return key(static_cast<uint16_t>(req.integer("u").value_or(0) & 0xffff), req.boolean("d"), m,
               req.boolean("r"), req.str("t").value_or(""));
  }
  if (ev == "media") {
    return media(static_cast<uint16_t>(req.integer("u").value_or(0) & 0xffff), req.boolean("d"),
                 req.boolean("r"));
  }
  if (ev == "gesture") return "gestures cannot be injected with public macOS API";
  return "cannot inject " + ev + " events";
}

// ---- Pointer ------------------------------------------------------------------------------------------

// A posted move's target is trusted for a quarter second after the move (the window server may not
// show it yet); after that the cursor is read on every call, so the user's own motion is followed.
Point Injector::currentPos() {
  if (last_ && ctx_.uptime() - last_at_ < 0.25) return *last_;
  if (std::optional<Event> ev = ctx_.platform.events.Create(nullptr)) return ev->location;
  return last_.value_or(Point{});
}

uint64_t Injector::heldFlags() {
  return devices::Keymap::Flags(held_mods_) | (caps_on_ ? kFlagCapsLock : 0) | kFlagNonCoalesced;
}

uint64_t Injector::currentFlags(uint16_t extra) {
  uint64_t f = devices::Keymap::Flags(held_mods_) |
               devices::Keymap::Flags(static_cast<uint16_t>(extra & 0xff));
  if (extra & 0x800) f |= kFlagSecondaryFn;
  if (caps_on_) f |= kFlagCapsLock;
  return f | kFlagNonCoalesced;
}

void Injector::moveTo(Point target, std::optional<double> dx, std::optional<double> dy,
                      uint16_t mods) {
  target = devices::Edges::clamp(target, ctx_.rects());
  const Point pos = currentPos();
  auto step = [](std::optional<double> given, double to, double from, double& rem) {
    const double raw = given ? *given : to - from;
    const double sum = raw + rem;
    if (!std::isfinite(sum)) return 0.0;  // remainders stay finite whatever arrives
    const double whole = std::trunc(sum);
    rem = sum - whole;
    return whole;
  };
  const double post_dx = step(dx, target.x, pos.x, dx_rem_);
  const double post_dy = step(dy, target.y, pos.y, dy_rem_);
  EventType type = EventType::kMouseMoved;
  MouseButton which = MouseButton::kLeft;
  std::optional<int64_t> number;
  if (buttons_.count(1)) {
    type = EventType::kLeftMouseDragged;
  } else if (buttons_.count(2)) {
    type = EventType::kRightMouseDragged;
    which = MouseButton::kRight;
  } else if (!buttons_.empty()) {
    type = EventType::kOtherMouseDragged;
    which = MouseButton::kCenter;
    number = *buttons_.begin() - 1;
  }
  std::optional<Event> ev = ctx_.platform.events.CreateMouse(src_.get(), type, target, which);
  if (!ev) return;
  if (number) ev->SetInteger(EventField::kMouseEventButtonNumber, *number);
  ev->SetInteger(EventField::kMouseEventDeltaX, clamp32(post_dx));
  ev->SetInteger(EventField::kMouseEventDeltaY, clamp32(post_dy));
  ev->flags = currentFlags(mods);
  post(*ev);
  last_ = target;
  last_at_ = ctx_.uptime();
}

void Injector::button(int64_t b, bool down, int64_t clicks, uint16_t mods) {
  const Point pos = currentPos();
  int64_t count = 1;
  if (clicks <= 0) {
    if (down) {
      count = clicks_.press(b, ctx_.uptime(), pos, dbl_interval_);
      buttons_.insert(b);
    } else {
      buttons_.erase(b);
      count = clicks_.release(b);
    }
  } else {
    if (down) {
      buttons_.insert(b);
    } else {
      buttons_.erase(b);
    }
    count = clicks;
  }
  EventType type;
  MouseButton which = MouseButton::kCenter;
  if (b == 1) {
    type = down ? EventType::kLeftMouseDown : EventType::kLeftMouseUp;
    which = MouseButton::kLeft;
  } else if (b == 2) {
    type = down ? EventType::kRightMouseDown : EventType::kRightMouseUp;
    which = MouseButton::kRight;
  } else {
    type = down ? EventType::kOtherMouseDown : EventType::kOtherMouseUp;
  }
  if (std::optional<Event> ev = ctx_.platform.events.CreateMouse(src_.get(), type, pos, which)) {
    if (b > 2) ev->SetInteger(EventField::kMouseEventButtonNumber, b - 1);
    ev->SetInteger(EventField::kMouseEventClickState, std::max<int64_t>(count, 1));
    ev->flags = currentFlags(mods);
    post(*ev);
  }
  // A press leaves the pointer where it was, so it keeps the position it acted at as the one
  // last known but never renews the trust in it: only a posted move does. Renewing it here let a
  // run of presses faster than the trust window press at a stale point for good, pulling the
  // pointer back from wherever the user had moved it.
  last_ = pos;
}

void Injector::wheel(double dx, double dy, bool pixel, int64_t ph, uint16_t mods) {
  const auto [h, v] = Wheel::postedAxes(dx, dy, natural_);
  const uint64_t flags = currentFlags(mods);
  if (pixel) {
    pix_x_ += h;
    pix_y_ += v;
    const double wx = std::trunc(pix_x_);
    const double wy = std::trunc(pix_y_);
    pix_x_ -= wx;
    pix_y_ -= wy;
    auto [scroll, momentum] = Wheel::phaseFromWire(ph);
    if (wx != 0 || wy != 0 || scroll != 0 || momentum != 0) {
      if (std::optional<Event> ev = ctx_.platform.events.CreateScrollWheel2(
              src_.get(), platform::ScrollUnit::kPixel, 2, clamp32(wy), clamp32(wx), 0)) {
        ev->SetInteger(EventField::kScrollWheelEventIsContinuous, 1);
        if (scroll != 0) ev->SetInteger(EventField::kScrollWheelEventScrollPhase, scroll);
        if (momentum != 0) ev->SetInteger(EventField::kScrollWheelEventMomentumPhase, momentum);
        ev->flags = flags;
        post(*ev);
      }
      if (scroll == 4 || scroll == 8 || momentum == 3) pix_x_ = pix_y_ = 0;
    }
    return;
  }
  const auto [lx, ly] = lines_.add(h, v);
  if (lx == 0 && ly == 0) return;
  if (std::optional<Event> ev = ctx_.platform.events.CreateScrollWheel2(
          src_.get(), platform::ScrollUnit::kLine, 2, clamp32(ly), clamp32(lx), 0)) {
    ev->flags = flags;
    post(*ev);
  }
}

// ---- Keys, text, media and Caps Lock ----------------------------------------------------------------

std::string Injector::key(uint16_t usage, bool down, uint16_t mods, bool rep,
                          const std::string& text) {
  using devices::Keymap;
  if (usage == 0) {
    if (!down || text.empty()) return "";
    for (const std::u16string& chunk :
         devices::TextChunks::split(devices::TextChunks::utf16(text), kTextChunkUnits)) {
      for (bool d : {true, false}) {
        if (std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), 0, d)) {
          ev->flags = kFlagNonCoalesced;
          ev->unicode = chunk;
          post(*ev);
        }
      }
    }
    return "";
  }
  if (const int64_t nx = common::KeyboardMediaType(usage); nx >= 0) {
    noteMedia(nx, down, rep);
    return "";
  }
  const uint32_t kb_type = ctx_.layout.injectType();
  const bool iso = ctx_.layout.injectKind() == devices::KbKind::kIso;
  std::optional<uint16_t> vk;
  if (!down) {
    if (auto it = pressed_vk_.find(usage); it != pressed_vk_.end()) {
      vk = it->second;
      pressed_vk_.erase(it);
      if (*vk == kCapsLockVK) return "";
    }
  }
  if (!vk) vk = Keymap::Vk(usage, iso);
  if (!vk) {
    if (unknown_.insert(usage).second) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "no macOS key for HID usage 0x%02X", usage);
      return buf;
    }
    return "";
  }
  if (*vk == kCapsLockVK) {
    if (down && !rep) toggleCapsLock();
    return "";
  }
  const bool modifier = Keymap::IsModifier(*vk);
  if (down) {
    pressed_vk_[usage] = *vk;
    if (modifier && rep) return "";
    if (modifier) {
      held_mods_.insert(*vk);
    } else {
      held_keys_.insert(*vk);
    }
  } else {
    if (modifier && rep) return "";
    if (modifier) {
      held_mods_.erase(*vk);
    } else {
      held_keys_.erase(*vk);
    }
  }
  std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), *vk, down);
  if (!ev) return "";
  if (modifier) {
    ev->flags = heldFlags();
  } else {
    ev->flags = currentFlags(mods) | Keymap::KeyFlags(*vk);
    if (rep) ev->SetInteger(EventField::kKeyboardEventAutorepeat, 1);
  }
  ev->SetInteger(EventField::kKeyboardEventKeyboardType, kb_type);
  post(*ev);
  return "";
}

void Injector::toggleCapsLock() {
  const bool on =
      (ctx_.platform.events.SourceFlagsState(platform::SourceState::kHIDSystem) & kFlagCapsLock) == 0;
  if (CaptureComponent* capture = ctx_.components.capture.get()) {
    capture->quietCapsLockUntil(ctx_.uptime() + 0.5);
  }
  if (!setCapsLock(ctx_.platform, on)) {
    ctx_.send(Ev::log("warn", "could not change the Caps Lock state"), false);
    return;
  }
  caps_on_ = on;
  if (std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), kCapsLockVK, on)) {
    ev->type = EventType::kFlagsChanged;
    ev->flags = heldFlags();
    post(*ev);
  }
}

std::string Injector::media(uint16_t usage, bool down, bool rep) {
  using devices::Keymap;
  for (const devices::MediaRow& row : Keymap::Media()) {
    if (row.usage == usage) {
      noteMedia(row.nx, down, rep);
      return "";
    }
  }
  for (const devices::KeyRow& row : Keymap::Special()) {
    if (row.usage == usage) {
      if (std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), row.vk, down)) {
        ev->flags = heldFlags();
        post(*ev);
      }
      return "";
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "no macOS media key for consumer usage 0x%03X", usage);
  return buf;
}

void Injector::noteMedia(int64_t nx, bool down, bool rep) {
  // Let go of already, or never pressed (its press was given up): a release alone would reach
  // the desktop without its press.
  if (!down && held_media_.count(nx) == 0) return;
  media_due_ = MediaKey{nx, down, rep};
}

std::string Injector::postMedia(const MediaKey& key, std::stop_token give_up) {
  if (ctx_.main.runWithin(kMediaPostWaitSeconds, [this, key] { postMediaNow(key); }, give_up)) {
    return "";
  }
  // Not begun, so never posted: a press given up is not held, and a release given up leaves its
  // key held for releaseAll.
  if (give_up.stop_requested()) {
    return "media key not posted: its posting session ended while it waited for the main thread";
  }
  return "media key not posted: the main thread did not take it in time";
}

void Injector::postMediaNow(const MediaKey& key) {
  {
    std::lock_guard l(lock_);
    if (key.down) {
      held_media_.insert(key.nx);
    } else if (held_media_.erase(key.nx) == 0) {
      return;  // releaseAll let go of it meanwhile
    }
  }
  postMediaEvent(key);
}

void Injector::postMediaEvent(const MediaKey& key) {
  const int64_t state = key.down ? 0xA00 : 0xB00;
  const int64_t data1 = (key.nx << 16) | state | (key.rep ? 1 : 0);
  platform::Platform& p = ctx_.platform;
  std::optional<Event> ev =
      p.events.CreateSystemDefined(Point{}, static_cast<uint64_t>(state), 0, 0, 8, data1, -1);
  if (!ev) return;
  ev->SetInteger(EventField::kEventSourceUserData, kOwnEventMarker);
  p.events.Post(platform::TapLocation::kHID, *ev);
}

void Injector::releaseHeldMedia() {
  // Queued behind any media key on its way to the main thread, so a press posted before it is
  // let go of too; the set is read when the task runs, not now.
  (void)ctx_.main.syncFor(kMediaReleaseWaitSeconds, [this] {
    std::set<int64_t> held;
    {
      std::lock_guard l(lock_);
      held.swap(held_media_);
    }
    for (int64_t nx : held) postMediaEvent(MediaKey{nx, false, false});
  });
}

// ---- Releasing and system values --------------------------------------------------------------------

void Injector::releaseAll(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) {
  if (releaseHeldInput(usages, buttons)) releaseHeldMedia();
}

bool Injector::releaseHeldInput(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) {
  using devices::Keymap;
  std::lock_guard l(lock_);
  const bool iso = ctx_.layout.injectISO();
  std::set<uint16_t> keys(held_keys_.begin(), held_keys_.end());
  std::set<uint16_t> mods(held_mods_.begin(), held_mods_.end());
  std::set<int64_t> btns = buttons_;
  for (int64_t u : usages) {
    const uint16_t usage = static_cast<uint16_t>(u & 0xffff);
    // A key posted as a media key is let go of as one, when it is held: its key-up as a keyboard
    // key would release nothing that was pressed.
    if (common::KeyboardMediaType(usage) >= 0) continue;
    std::optional<uint16_t> vk;
    if (auto it = pressed_vk_.find(usage); it != pressed_vk_.end()) {
      vk = it->second;
    } else {
      vk = Keymap::Vk(usage, iso);
    }
    if (!vk || *vk == kCapsLockVK) continue;
    if (Keymap::IsModifier(*vk)) {
      mods.insert(*vk);
    } else {
      keys.insert(*vk);
    }
  }
  pressed_vk_.clear();
  for (int64_t b : buttons) {
    if (b >= 1 && b <= 32) btns.insert(b);
  }
  held_keys_.clear();
  for (uint16_t vk : keys) {
    if (std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), vk, false)) {
      ev->flags = heldFlags();
      post(*ev);
    }
  }
  const Point pos = currentPos();
  buttons_.clear();
  for (int64_t b : btns) {
    const EventType type = b == 1   ? EventType::kLeftMouseUp
                           : b == 2 ? EventType::kRightMouseUp
                                    : EventType::kOtherMouseUp;
    const MouseButton which = b == 1 ? MouseButton::kLeft
                              : b == 2 ? MouseButton::kRight
                                       : MouseButton::kCenter;
    if (std::optional<Event> ev = ctx_.platform.events.CreateMouse(src_.get(), type, pos, which)) {
      if (b > 2) ev->SetInteger(EventField::kMouseEventButtonNumber, b - 1);
      ev->SetInteger(EventField::kMouseEventClickState, 1);
      ev->flags = heldFlags();
      post(*ev);
    }
  }
  const uint32_t kb_type = ctx_.layout.injectType();
  for (uint16_t vk : mods) {
    held_mods_.erase(vk);
    if (std::optional<Event> ev = ctx_.platform.events.CreateKeyboard(src_.get(), vk, false)) {
      ev->flags = heldFlags();
      ev->SetInteger(EventField::kKeyboardEventKeyboardType, kb_type);
      post(*ev);
    }
  }
  held_mods_.clear();
  pix_x_ = pix_y_ = dx_rem_ = dy_rem_ = 0;
  lines_ = Wheel::Lines{};
  return !held_media_.empty();
}

std::pair<int64_t, int64_t> Injector::heldCounts() {
  std::lock_guard l(lock_);
  return {static_cast<int64_t>(held_keys_.size() + held_mods_.size() + held_media_.size()),
          static_cast<int64_t>(buttons_.size())};
}

void Injector::refreshSystemValues() {
  const bool natural =
      ctx_.platform.preferences.BoolValue("com.apple.swipescrolldirection", "").value_or(true);
  const double interval = ctx_.platform.preferences.DoubleClickInterval();
  const bool caps =
      (ctx_.platform.events.SourceFlagsState(platform::SourceState::kHIDSystem) & kFlagCapsLock) != 0;
  std::lock_guard l(lock_);
  natural_ = natural;
  dbl_interval_ = interval;
  caps_on_ = caps;
}

}  // namespace tapmill::helper::service
