#include "helper/devices/capture.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/sync.h"
#include "helper/devices/clock.h"

namespace tapmill::helper::devices {
namespace {

using platform::Point;
using platform::Event;
using platform::EventField;

int64_t I(const Event& e, uint32_t field) { return e.Integer(static_cast<EventField>(field)); }
double D(const Event& e, uint32_t field) { return e.Double(static_cast<EventField>(field)); }

constexpr uint64_t kMaskOf(std::initializer_list<uint32_t> types) {
  uint64_t m = 0;
  for (uint32_t t : types) m |= uint64_t{1} << t;
  return m;
}
static_assert(Capture::kEventMask ==
              kMaskOf({10, 11, 12, 1, 2, 3, 4, 25, 26, 5, 6, 7, 27, 22, 14, 18, 19, 20, 29, 30, 31,
                       32, 33, 34, 23, 24}));

constexpr uint64_t kFailsafeFlags = 0x1C0000;  // Control, Option and Command (generic flags)
constexpr uint64_t kFlagFn = 0x800000;
constexpr uint64_t kKeptFlagsWhileCaptured = 0x810100;  // secondary fn, Caps Lock, non-coalesced
constexpr uint16_t kVkEscape = 53, kVkCapsLock = 57, kVkFn = 63;
constexpr double kDriftPoints = 50, kDriftEverySeconds = 0.25, kCapsQuietSeconds = 0.5;
constexpr int64_t kMaxOutstandingHides = 16;
constexpr double kRehideSeconds = 0.5, kTapWaitSeconds = 2.0;

bool IsGesture(uint32_t t) {
  return t == 18 || t == 19 || t == 20 || t == 29 || t == 30 || t == 31 || t == 32 || t == 33 ||
         t == 34;
}

int64_t FloorInt(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

bool Differs(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }

int64_t GesturePhase(uint64_t bits) {
  if (bits & 0x1) return 1;
  if (bits & (0x2 | 0x4)) return 2;
  if (bits & 0x8) return 3;
  if (bits & 0x10) return 4;
  if (bits & 0x20) return 5;
  return 0;
}

}  // namespace

std::pair<double, double> WheelWireAmounts(bool continuous, double axis1, double axis2,
                                           bool inverted) {
  const double sign = inverted ? -1 : 1;
  if (continuous) return {-axis2 * sign, axis1 * sign};
  return {axis2 * -120 * sign, axis1 * 120 * sign};
}

// ---- LoopThread ---------------------------------------------------------------------------------------

LoopThread::LoopThread(std::string label) {
  thread_ = std::thread([this, label = std::move(label)] {
    common::SetThreadName(label);
    loop();
  });
}

LoopThread::~LoopThread() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LoopThread::async(std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void LoopThread::sync(double timeout_s, std::function<void()> task) {
  if (isCurrent()) return task();
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  async([task = std::move(task), done, flag] {
    task();
    std::lock_guard l(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock l(done->first);
  if (!std::isfinite(timeout_s)) {
    done->second.wait(l, [&] { return *flag; });
    return;
  }
  done->second.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return *flag; });
}

void LoopThread::setTimer(double interval_s, std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    timer_ = std::move(task);
    timer_interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_s));
    timer_due_ = std::chrono::steady_clock::now() + timer_interval_;
  }
  cv_.notify_all();
}

bool LoopThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void LoopThread::loop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (!tasks_.empty()) {
      std::function<void()> t = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      t();
      l.lock();
      continue;
    }
    if (timer_) {
      if (std::chrono::steady_clock::now() >= timer_due_) {
        std::function<void()> t = timer_;
        timer_due_ = std::chrono::steady_clock::now() + timer_interval_;
        l.unlock();
        t();
        l.lock();
        continue;
      }
      cv_.wait_until(l, timer_due_);
    } else {
      cv_.wait(l);
    }
  }
}

// ---- Capture: tap and captured mode ---------------------------------------------------------------

Capture::Capture(platform::Platform& platform, Layout& layout, CaptureHooks hooks)
    : platform_(platform),
      layout_(layout),
      hooks_(std::move(hooks)),
      timebase_(platform.timing.TimebaseInfo()) {
  cursor_ = std::make_unique<LoopThread>("qv-deskrelay-input.cursor");
  tap_thread_ = std::make_unique<LoopThread>("qv-deskrelay-input.tap");
}

Capture::~Capture() {
  // The threads end first, so no task of theirs outlives the fields it uses.
  tap_thread_.reset();
  cursor_.reset();
  if (tap_ != 0) platform_.taps.RemoveSource(tap_);
}

void Capture::log(const char* level, const std::string& msg) {
  hooks_.send(hooks_.lines.log(level, msg), false);
}

bool Capture::ensureTap() {
  {
    std::lock_guard l(lock_);
    if (tap_ != 0) return true;
  }
  tap_thread_->sync(kTapWaitSeconds, [this] {
    {
      std::lock_guard l(lock_);
      if (tap_ != 0) return;
    }
    platform::EventTaps::Tap tap = platform_.taps.CreateTap(
        kEventMask, [this](uint32_t type, const Event& e, const AppKit& k) { return handle(type, e, k); });
    if (tap == 0) return;  // refused while the permissions are missing
    LoopThread* loop = tap_thread_.get();
    platform_.taps.AddSource(tap, [loop](std::function<void()> task) { loop->async(std::move(task)); });
    platform_.taps.Enable(tap, true);
    std::lock_guard l(lock_);
    tap_ = tap;
  });
  {
    std::lock_guard l(lock_);
    if (tap_ == 0) return false;
  }
  log("info", "event tap installed");
  return true;
}

bool Capture::checkTap() {
  platform::EventTaps::Tap tap = 0;
  {
    std::lock_guard l(lock_);
    tap = tap_;
  }
  if (tap == 0) return false;
  if (platform_.taps.IsValid(tap)) {
    if (!platform_.taps.IsEnabled(tap)) platform_.taps.Enable(tap, true);
    return platform_.taps.IsEnabled(tap);
  }
  {
    std::lock_guard l(lock_);
    if (tap_ == tap) tap_ = 0;
  }
  tap_thread_->async([this, tap] { platform_.taps.RemoveSource(tap); });
  log("warn", "the event tap became invalid; it will be created again");
  return false;
}

bool Capture::tapWorking() {
  platform::EventTaps::Tap tap = 0;
  {
    std::lock_guard l(lock_);
    tap = tap_;
  }
  return tap != 0 && platform_.taps.IsValid(tap) && platform_.taps.IsEnabled(tap);
}

int64_t Capture::disabledCount() {
  std::lock_guard l(lock_);
  return disabled_count_;
}

bool Capture::started() {
  std::lock_guard l(lock_);
  return started_;
}

void Capture::setStarted(bool on) {
  std::lock_guard l(lock_);
  started_ = on;
}

void Capture::quietCapsLockUntil(double uptime) {
  std::lock_guard l(lock_);
  caps_quiet_until_ = std::max(caps_quiet_until_, uptime);
}

bool Capture::captured() {
  std::lock_guard l(lock_);
  return captured_;
}

void Capture::setHotkeys(std::vector<Hotkey> keys) {
  std::lock_guard l(lock_);
  hotkeys_ = std::move(keys);
}

void Capture::setEdges(bool on) {
  std::lock_guard l(lock_);
  edges_on_ = on;
}

void Capture::setPrivateCursor(bool on) {
  std::lock_guard l(lock_);
  use_private_cursor_ = on;
}

Point Capture::park() {
  std::lock_guard l(lock_);
  return park_;
}

int64_t Capture::hideCount() {
  int64_t n = 0;
  cursor_->sync(60, [&] { n = hide_count_; });
  return n;
}

void Capture::drainCursorQueue() { cursor_->sync(60, [] {}); }

std::string Capture::setCaptured(bool on, std::optional<Point> warp) {
  if (!on) {
    const bool was = release(warp, "", true);
    if (warp && !was) warpCursor(*warp);
    return "";
  }
  if (!ensureTap() || !checkTap()) {
    return "the event tap is not installed: " + hooks_.product + " needs the Accessibility permission";
  }
  const Point current = platform_.cursor.LocationFromNewEvent().value_or(Point{});
  const Point target = warp.value_or(current);
  const Point parkAt = Edges::inset(target, hooks_.rects(), kParkMargin);
  const bool caps = capsLockOn();
  {
    std::lock_guard l(lock_);
    if (captured_) return "";  // already captured: not even the park point changes
    captured_ = true;
    dead_ = 0;
    carry_x_ = carry_y_ = 0;
    park_ = parkAt;
    caps_at_capture_ = caps;
  }
  cursor_->sync(std::numeric_limits<double>::infinity(), [this, parkAt, current] {
    if (Differs(parkAt.x, current.x) || Differs(parkAt.y, current.y)) {
      platform_.cursor.Warp(parkAt);
      platform_.taps.AssociateMouseAndCursor(true);
    }
    platform_.taps.AssociateMouseAndCursor(false);
    bool try_bg = false;
    {
      std::lock_guard l(lock_);
      try_bg = use_private_cursor_ && !bg_cursor_tried_;
    }
    if (try_bg) {
      bg_cursor_tried_ = true;
      std::optional<int32_t> r = platform_.taps.SetCursorInBackground();
      {
        std::lock_guard l(lock_);
        bg_cursor_ok_ = r && *r == 0;
      }
      if (!r) {
        log("info", "SetsCursorInBackground is not available: the cursor may stay visible while "
                    "controlling another computer");
      } else if (*r != 0) {
        log("info", "SetsCursorInBackground failed (" + std::to_string(*r) +
                        "): the cursor may stay visible while controlling another computer");
      }
    }
    if (platform_.cursor.Hide() == 0) ++hide_count_;
    startRehide();
  });
  return "";
}

void Capture::startRehide() {
  cursor_->setTimer(kRehideSeconds, [this] {
    {
      std::lock_guard l(lock_);
      if (!captured_) return;
    }
    std::optional<bool> visible = platform_.taps.CursorIsVisible();
    if (visible && *visible && hide_count_ < kMaxOutstandingHides) {
      if (platform_.cursor.Hide() == 0) ++hide_count_;
    }
  });
}

bool Capture::release(std::optional<Point> warp, const std::string& why, bool wait) {
  Point target;
  bool caps_then = false;
  {
    std::lock_guard l(lock_);
    if (!captured_) return false;
    captured_ = false;
    dead_ = 0;
    carry_x_ = carry_y_ = 0;
    target = warp.value_or(park_);
    caps_then = caps_at_capture_;
  }
  auto work = [this, target, caps_then] {
    platform_.cursor.Warp(target);
    platform_.taps.AssociateMouseAndCursor(true);
    cursor_->setTimer(0, {});
    for (; hide_count_ > 0; --hide_count_) platform_.cursor.Show();
    const bool caps_now = capsLockOn();
    if (caps_now != caps_then) {
      {
        std::lock_guard l(lock_);
        caps_quiet_until_ = hooks_.uptime() + kCapsQuietSeconds;
      }
      hooks_.setCapsLock(caps_then);
    }
  };
  if (wait) {
    cursor_->sync(std::numeric_limits<double>::infinity(), work);
  } else {
    cursor_->async(work);
  }
  if (!why.empty()) {
    hooks_.send(hooks_.lines.released(why), false);
    hooks_.statusChanged();
  }
  return true;
}

void Capture::warpCursor(Point p) {
  bool captured = false;
  {
    std::lock_guard l(lock_);
    captured = captured_;
    if (captured) park_ = p;
  }
  cursor_->sync(std::numeric_limits<double>::infinity(), [this, p, captured] {
    platform_.cursor.Warp(p);
    platform_.taps.AssociateMouseAndCursor(true);
    if (captured) platform_.taps.AssociateMouseAndCursor(false);
  });
}

// ---- Capture: the tap callback ----------------------------------------------------------------------

int64_t Capture::timestampNs(const Event& e) const {
  if (e.timestamp == 0) return 0;
  const uint64_t ns = EventTime::StampToNs(e.timestamp, EventTime::Ticks(platform_), timebase_);
  return ns > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ns);
}

bool Capture::capsLockOn() {
  return (platform_.events.SourceFlagsState(platform::SourceState::kHIDSystem) & 0x10000) != 0;
}

std::optional<Event> Capture::handle(uint32_t type, const Event& e, const AppKit& k) {
  using namespace TapType;
  if (type == kTapDisabledByTimeout || type == kTapDisabledByUserInput) {
    platform::EventTaps::Tap tap = 0;
    {
      std::lock_guard l(lock_);
      ++disabled_count_;
      tap = tap_;
    }
    if (tap != 0) platform_.taps.Enable(tap, true);
    log("warn", type == kTapDisabledByTimeout
                    ? "the system disabled the event tap (timeout); re-enabled"
                    : "the system disabled the event tap (user input); re-enabled");
    return e;
  }
  if (I(e, TapField::kUserData) == hooks_.ownEventMarker) return e;
  switch (type) {
    case kKeyDown: return onKey(e, true);
    case kKeyUp: return onKey(e, false);
    case kFlagsChanged: return onFlags(e);
    case kSystemDefined: return onSystem(e, k);
    case kLeftDown: case kRightDown: case kOtherDown: return onButton(e, true);
    case kLeftUp: case kRightUp: case kOtherUp: return onButton(e, false);
    case kMoved: case kLeftDragged: case kRightDragged: case kOtherDragged: return onMotion(e);
    case kScrollWheel: return onScroll(e, k);
    default: break;
  }
  if (IsGesture(type)) return onGesture(e, type, k);
  if (type == kTabletPointer || type == kTabletProximity) {
    std::lock_guard l(lock_);
    if (captured_) return std::nullopt;
  }
  return e;
}

std::optional<Event> Capture::onKey(const Event& e, bool down) {
  const auto vk = static_cast<uint16_t>(I(e, TapField::kKeycode));
  const bool rep = I(e, TapField::kAutorepeat) != 0;
  const int64_t kb_type = I(e, TapField::kKeyboardType);
  const uint64_t flags = e.flags;
  const int64_t ts = timestampNs(e);
  if (kb_type >= 1 && kb_type <= 255) layout_.setLocalType(kb_type);

  std::optional<uint16_t> consumer;
  for (const KeyRow& row : Keymap::Special()) {
    if (row.vk == vk) consumer = row.usage;
  }
  uint16_t usage = 0;
  if (!consumer) {
    const uint32_t raw_vk = static_cast<uint32_t>(I(e, TapField::kKeycode));
    if (layout_.kindOf(static_cast<uint32_t>(kb_type)) == KbKind::kIso && (raw_vk == 10 || raw_vk == 50)) {
      usage = raw_vk == 10 ? 0x35 : 0x64;
    } else {
      usage = raw_vk < 256 ? Keymap::VkToUsage(raw_vk) : 0;
    }
  }

  bool failsafe = false;
  if (down && !rep && hooks_.keyCheck) failsafe = hooks_.keyCheck(vk, usage, Keymap::Mods(flags, false), flags);

  std::string line;
  Route route;
  {
    std::unique_lock l(lock_);
    const uint16_t m = Keymap::Mods(flags, fn_down_);
    if (swallow_keys_.count(vk) != 0) {
      if (!down) swallow_keys_.erase(vk);
      return std::nullopt;
    }
    const bool failsafe_keys = vk == kVkEscape && (flags & kFailsafeFlags) == kFailsafeFlags;
    if (failsafe || (captured_ && down && !rep && failsafe_keys)) {
      swallow_keys_.insert(vk);
      const bool was_captured = captured_;
      l.unlock();
      if (was_captured) release(std::nullopt, "failsafe", false);
      return std::nullopt;
    }
    if (down && !rep && started_ && usage != 0) {
      for (const Hotkey& hk : hotkeys_) {
        if (HotkeyMatches(hk, usage, m)) {
          swallow_keys_.insert(vk);
          const std::string id = hk.id;
          l.unlock();
          hooks_.send(hooks_.lines.hotkey(id), false);
          return std::nullopt;
        }
      }
    }
    route = router_.key(vk, down, rep, captured_);
    if (route.toEngine && (captured_ || started_)) {
      if (consumer) {
        line = hooks_.lines.media(*consumer, down, rep, ts);
      } else {
        std::string text;
        if (captured_ && down && !route.toSystem && usage != 0) {
          if (std::optional<std::string> uchr = layout_.layoutData()) {
            text = Layout::printable(layout_.translate(uchr, vk, Layout::carbonMods(flags),
                                                      static_cast<uint32_t>(kb_type), dead_));
          }
        }
        line = hooks_.lines.key(usage, down, m, vk, rep, text, ts);
      }
    }
  }
  if (!line.empty()) hooks_.send(std::move(line), false);
  if (route.toSystem) return e;
  return std::nullopt;
}

std::optional<Event> Capture::onFlags(const Event& e) {
  const auto vk = static_cast<uint16_t>(I(e, TapField::kKeycode));
  const uint64_t flags = e.flags;
  const int64_t ts = timestampNs(e);
  std::vector<std::string> lines;
  std::optional<Event> out = e;
  {
    std::lock_guard l(lock_);
    const bool started = started_;
    const bool captured = captured_;
    if (vk == kVkCapsLock) {
      const uint16_t m = Keymap::Mods(flags, fn_down_);
      if ((started || captured) && hooks_.uptime() >= caps_quiet_until_) {
        // Every Caps Lock change is reported as a press followed by a release.
        lines.push_back(hooks_.lines.key(kVkCapsLock, true, m, kVkCapsLock, false, "", ts));
        lines.push_back(hooks_.lines.key(kVkCapsLock, false, m, kVkCapsLock, false, "", ts));
      }
      if (captured) out.reset();
    } else if (vk == kVkFn) {
      fn_down_ = (flags & kFlagFn) != 0;
      if (!router_.key(kVkFn, fn_down_, false, captured).toSystem) out.reset();
    } else {
      std::optional<bool> down = Keymap::ModifierDown(vk, flags);
      if (!down) {
        if (captured) out.reset();
      } else {
        const uint16_t m = Keymap::Mods(flags, fn_down_);
        const Route route = router_.key(vk, *down, false, captured);
        if (route.toEngine && (started || captured)) {
          lines.push_back(hooks_.lines.key(Keymap::VkToUsage(vk), *down, m, vk, false, "", ts));
        }
        if (captured && route.toSystem) {
          // A modifier that went down before captured mode began is released now: the system
          // sees only the modifiers that are still held on its side.
          const std::set<uint16_t> held = router_.localModifiers();
          out->flags = Keymap::Flags(VkSet(held.begin(), held.end())) |
                       (e.flags & kKeptFlagsWhileCaptured);
        } else if (!route.toSystem) {
          out.reset();
        }
      }
    }
  }
  for (std::string& line : lines) hooks_.send(std::move(line), false);
  return out;
}

std::optional<Event> Capture::onSystem(const Event& e, const AppKit& k) {
  bool started = false, captured = false;
  {
    std::lock_guard l(lock_);
    started = started_;
    captured = captured_;
  }
  if (!started && !captured) return e;
  if (!k || k->type != TapType::kSystemDefined || k->subtype != 8) return e;
  const auto data1 = static_cast<uint32_t>(k->data1);
  const int64_t key_type = (data1 >> 16) & 0xffff;
  const uint32_t key_flags = data1 & 0xffff;
  std::optional<uint16_t> usage;
  for (const MediaRow& row : Keymap::Media()) {
    if (row.nx == key_type) usage = row.usage;
  }
  if (!usage) return e;  // Caps Lock, power and the others reach the system
  if (((key_flags >> 9) & 0x7f) == 5) {  // key state 0x0A (down) or 0x0B (up)
    hooks_.send(hooks_.lines.media(*usage, ((key_flags >> 8) & 0xff) == 0x0A, (data1 & 1) != 0,
                                   timestampNs(e)),
                false);
  }
  if (captured) return std::nullopt;
  return e;
}

std::optional<Event> Capture::onMotion(const Event& e) {
  const double dx = D(e, TapField::kDeltaX);
  const double dy = D(e, TapField::kDeltaY);
  const Point loc = e.location;
  const int64_t ts = timestampNs(e);
  const std::vector<platform::Rect> rects = hooks_.rects();
  if (hooks_.motionCheck) hooks_.motionCheck(dx, dy, loc, rects);

  std::unique_lock l(lock_);
  if (!captured_) {
    const bool edges = edges_on_;
    const bool started = started_;
    l.unlock();
    if (started) {
      const int64_t x = FloorInt(loc.x), y = FloorInt(loc.y);
      hooks_.send(hooks_.lines.move(x, y, ts), true);
      if (edges) {
        if (std::optional<std::string> name = Edges::edge(loc, dx, dy, rects)) {
          hooks_.send(hooks_.lines.edge(x, y, *name), true);
        }
      }
    }
    return e;
  }
  const double tx = dx + carry_x_, ty = dy + carry_y_;
  if (tx != 0 || ty != 0) {
    // Queued under the lock: whether the line was dropped decides the carry.
    if (hooks_.send(hooks_.lines.rel(tx, ty, ts), true)) {
      carry_x_ = carry_y_ = 0;
    } else {
      carry_x_ = tx;
      carry_y_ = ty;
    }
  }
  bool warn = false;
  const Point park = park_;
  const double now = hooks_.uptime();
  if ((std::fabs(loc.x - park.x) > kDriftPoints || std::fabs(loc.y - park.y) > kDriftPoints) &&
      now - last_drift_fix_ > kDriftEverySeconds) {
    last_drift_fix_ = now;
    if (!drift_logged_) {
      drift_logged_ = true;
      warn = true;
    }
    cursor_->async([this, park] {
      platform_.cursor.Warp(park);
      platform_.taps.AssociateMouseAndCursor(true);
      bool still = false;
      {
        std::lock_guard g(lock_);
        still = captured_;
      }
      if (still) platform_.taps.AssociateMouseAndCursor(false);
    });
  }
  l.unlock();
  if (warn) log("warn", "the parked cursor moved while captured; warping it back");
  return std::nullopt;
}

std::optional<Event> Capture::onButton(const Event& e, bool down) {
  const int64_t b = I(e, TapField::kButtonNumber) + 1;
  const int64_t clicks = I(e, TapField::kClickState);
  const int64_t ts = timestampNs(e);
  std::string line;
  Route route;
  {
    std::lock_guard l(lock_);
    const uint16_t m = Keymap::Mods(e.flags, fn_down_);
    route = router_.button(b, down, captured_);
    if (captured_ || started_) {
      line = hooks_.lines.button(b, down, !captured_ && clicks > 0 ? clicks : 0,
                                 FloorInt(e.location.x), FloorInt(e.location.y), m, ts);
    }
  }
  if (!line.empty()) hooks_.send(std::move(line), false);
  if (route.toSystem) return e;
  return std::nullopt;
}

std::optional<Event> Capture::onScroll(const Event& e, const AppKit& k) {
  bool started = false, captured = false;
  uint16_t m = 0;
  {
    std::lock_guard l(lock_);
    started = started_;
    captured = captured_;
    m = Keymap::Mods(e.flags, fn_down_);
  }
  if (!started && !captured) return e;
  const bool continuous = I(e, TapField::kScrollIsContinuous) != 0;
  const double sign = k && k->direction_inverted ? -1 : 1;
  double pdx = D(e, TapField::kScrollPointDeltaAxis2);
  double pdy = D(e, TapField::kScrollPointDeltaAxis1);
  if (continuous && k && k->precise) {
    pdx = k->scrolling_dx;
    pdy = k->scrolling_dy;
  }
  const auto [dx, dy] =
      continuous ? WheelWireAmounts(true, pdy, pdx, sign < 0)
                 : WheelWireAmounts(false, D(e, TapField::kScrollDeltaAxis1),
                                    D(e, TapField::kScrollDeltaAxis2), sign < 0);
  const int64_t ph =
      hooks_.phaseToWire(I(e, TapField::kScrollPhase), I(e, TapField::kMomentumPhase));
  if (ph != 0 || dx != 0 || dy != 0) {
    hooks_.send(hooks_.lines.wheel(dx, dy, continuous, ph, m, timestampNs(e)), false);
  }
  if (captured) return std::nullopt;
  return e;
}

std::optional<Event> Capture::onGesture(const Event& event, uint32_t type, const AppKit& k) {
  {
    std::lock_guard l(lock_);
    if (!captured_) return event;
  }
  if (!k) return std::nullopt;
  switch (type) {
    case TapType::kRotate:
      hooks_.send(hooks_.lines.gesture("rotate", k->rotation, 0, GesturePhase(k->phase)), false);
      break;
    case TapType::kMagnify:
      hooks_.send(hooks_.lines.gesture("magnify", k->magnification, 0, GesturePhase(k->phase)), false);
      break;
    case TapType::kSwipe:
      hooks_.send(hooks_.lines.gesture("swipe", k->delta_x, k->delta_y, 0), false);
      break;
    case TapType::kSmartMagnify:
      hooks_.send(hooks_.lines.gesture("smartMagnify", 0, 0, 0), false);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace tapmill::helper::devices
