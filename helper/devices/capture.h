// Capture: the helper's single event tap, on a thread of its own, and captured mode.
//
// Every tapped event goes through handle(): a tap the system switched off is switched on again,
// the helper's own synthetic events (the own-event marker in the source user-data field) pass
// untouched, and everything else goes to the per-kind handlers, which run the stop checks of a
// posting session, match hotkeys, route keys and buttons between the system and the engine, send
// event lines and decide whether the event goes on or is swallowed.
//
// Captured mode parks the pointer inside a display, disassociates it from the mouse and hides
// it; keys and buttons routed to the engine are swallowed. Cursor work runs on the cursor queue.
//
// Threads and locks: handle() runs on the tap thread. The other methods may be called from the
// main thread, the request reader, the watchdog queue and the tap thread (release only, without
// waiting). `lock_` guards the fields marked below and is held only for short stretches; no hook
// except the routing ones is called while it is held, and the stop checks run before it is
// taken. The tap thread never waits on the cursor queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "helper/devices/keys.h"
#include "helper/devices/layouts.h"
#include "helper/devices/router.h"
#include "helper/platform/platform.h"

namespace tapmill::helper::devices {

// Event types of the window server's enumeration that the capture handles.
namespace TapType {
inline constexpr uint32_t kLeftDown = 1, kLeftUp = 2, kRightDown = 3, kRightUp = 4, kMoved = 5,
                          kLeftDragged = 6, kRightDragged = 7, kKeyDown = 10, kKeyUp = 11,
                          kFlagsChanged = 12, kSystemDefined = 14, kRotate = 18,
                          kBeginGesture = 19, kEndGesture = 20, kScrollWheel = 22,
                          kTabletPointer = 23, kTabletProximity = 24, kOtherDown = 25,
                          kOtherUp = 26, kOtherDragged = 27, kGesture = 29, kMagnify = 30,
                          kSwipe = 31, kSmartMagnify = 32, kQuickLook = 33, kPressure = 34,
                          kTapDisabledByTimeout = 0xFFFFFFFE, kTapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace TapType

// Event field numbers read by the handlers.
namespace TapField {
inline constexpr uint32_t kClickState = 1, kButtonNumber = 3, kDeltaX = 4, kDeltaY = 5,
                          kAutorepeat = 8, kKeycode = 9, kKeyboardType = 10, kUserData = 42,
                          kScrollIsContinuous = 88, kScrollDeltaAxis1 = 93,
                          kScrollDeltaAxis2 = 94, kScrollPointDeltaAxis1 = 96,
                          kScrollPointDeltaAxis2 = 97, kScrollPhase = 99, kMomentumPhase = 123;
}  // namespace TapField

// The wire amounts (dx, dy) of a captured scroll event: line events give 120 units a line,
// continuous ones their point deltas; the horizontal amount has the opposite sign of the second
// axis, and both are turned back to the device's direction when the user's setting inverts it.
// `axis1` and `axis2` are the line deltas for line events and the point deltas otherwise.
std::pair<double, double> WheelWireAmounts(bool continuous, double axis1, double axis2,
                                           bool inverted);

// What the capture needs from its neighbours; every hook is called without the capture's lock
// (the send hook once with it, for the relative-motion line whose fate decides the carry).
struct CaptureHooks {
  // The own-event marker: the injector writes it into the source user-data field of every event
  // it posts, and the tap passes events that carry it.
  int64_t ownEventMarker = 0;
  // The posting session's stop checks; the key check returns whether it saw the failsafe.
  std::function<bool(uint16_t vk, uint16_t usage, uint16_t mods, uint64_t flags)> keyCheck;
  std::function<void(double dx, double dy, platform::Point, const std::vector<platform::Rect>&)>
      motionCheck;
  // The injector's Caps Lock setter.
  std::function<void(bool on)> setCapsLock;
  // Queues a line; false only when a droppable line was dropped.
  std::function<bool(std::string line, bool droppable)> send;
  // Asks the main thread to send a status event if the status changed.
  std::function<void()> statusChanged;
  // The display rectangles (a copy of the rect cache).
  std::function<std::vector<platform::Rect>()> rects;
  // Seconds of system uptime.
  std::function<double()> uptime;
  // The product name of the permission text.
  std::string product;
  // The wire phase of a scroll phase and a momentum phase.
  std::function<int64_t(int64_t scroll, int64_t momentum)> phaseToWire;

  // The event line builders (one line each, no line feed), as the wire event defines them.
  struct Lines {
    std::function<std::string(uint16_t usage, bool down, uint16_t mods, int64_t vk, bool rep,
                              std::string_view text, int64_t ts)>
        key;
    std::function<std::string(uint16_t usage, bool down, bool rep, int64_t ts)> media;
    std::function<std::string(std::string_view id)> hotkey;
    std::function<std::string(int64_t b, bool down, int64_t clicks, int64_t x, int64_t y,
                              uint16_t mods, int64_t ts)>
        button;
    std::function<std::string(int64_t x, int64_t y, int64_t ts)> move;
    std::function<std::string(double dx, double dy, int64_t ts)> rel;
    std::function<std::string(double dx, double dy, bool pixel, int64_t phase, uint16_t mods,
                              int64_t ts)>
        wheel;
    std::function<std::string(std::string_view name, double dx, double dy, int64_t phase)> gesture;
    std::function<std::string(int64_t x, int64_t y, std::string_view edge)> edge;
    std::function<std::string(std::string_view why)> released;
    std::function<std::string(std::string_view level, std::string_view msg)> log;
  } lines;
};

// A serial queue on a thread of its own with at most one repeating timer: the tap thread's run
// loop and the cursor queue.
class LoopThread {
 public:
  explicit LoopThread(std::string label);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void async(std::function<void()> task);
  // Runs `task` and waits for it at most `timeout_s` seconds (it still runs later when the time
  // runs out). Runs it at once when called on the queue's own thread.
  void sync(double timeout_s, std::function<void()> task);
  // Replaces the repeating timer (first firing `interval_s` from now); an empty task cancels it.
  void setTimer(double interval_s, std::function<void()> task);
  bool isCurrent() const;

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> timer_;
  std::chrono::steady_clock::time_point timer_due_;
  std::chrono::steady_clock::duration timer_interval_{};
  bool stop_ = false;
  std::thread thread_;
};

class Capture {
 public:
  // Key down/up, flags, the three buttons' downs, ups and drags, moves, scroll, system-defined,
  // the nine gesture and two tablet types.
  static constexpr uint64_t kEventMask = 0x7EFDC5CFE;
  static constexpr double kParkMargin = 8;

  Capture(platform::Platform& platform, Layout& layout, CaptureHooks hooks);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // True when a tap exists, installing one on the tap thread when there is none (waits at most
  // 2 s for the tap thread).
  bool ensureTap();
  // True when the tap exists and is enabled; enables a disabled one, drops an invalid one.
  bool checkTap();
  // Whether the tap exists, is valid and is enabled (for the status record).
  bool tapWorking();
  int64_t disabledCount();

  bool started();
  void setStarted(bool on);
  // The tap reports no Caps Lock change before this uptime (the injector is changing it).
  void quietCapsLockUntil(double uptime);
  bool captured();
  void setHotkeys(std::vector<Hotkey> keys);
  void setEdges(bool on);
  void setPrivateCursor(bool on);

  // Enters (with a working tap) or leaves captured mode; an error text, empty on success.
  std::string setCaptured(bool on, std::optional<platform::Point> warp);
  // Leaves captured mode; false when it was not on. A non-empty reason sends "released".
  bool release(std::optional<platform::Point> warp, const std::string& why, bool wait);
  void warpCursor(platform::Point p);

  // The tap callback: the event (possibly changed) to pass on, or nothing to swallow it.
  std::optional<platform::Event> handle(uint32_t type, const platform::Event& event,
                                        const std::optional<platform::AppKitEvent>& appkit);

  // Test access: the park point, the outstanding hides and waiting for the cursor queue.
  platform::Point park();
  int64_t hideCount();
  void drainCursorQueue();

 private:
  using Event = platform::Event;
  using AppKit = std::optional<platform::AppKitEvent>;
  std::optional<Event> onKey(const Event& e, bool down);
  std::optional<Event> onFlags(const Event& e);
  std::optional<Event> onSystem(const Event& e, const AppKit& k);
  std::optional<Event> onMotion(const Event& e);
  std::optional<Event> onButton(const Event& e, bool down);
  std::optional<Event> onScroll(const Event& e, const AppKit& k);
  std::optional<Event> onGesture(const Event& e, uint32_t type, const AppKit& k);
  bool capsLockOn();
  int64_t timestampNs(const Event& e) const;
  void startRehide();  // cursor queue
  void log(const char* level, const std::string& msg);

  platform::Platform& platform_;
  Layout& layout_;
  CaptureHooks hooks_;
  // The time base of event time stamps: constant for the process, so read once.
  const platform::Timebase timebase_;

  std::mutex lock_;
  bool started_ = false;          // guarded by lock_
  bool captured_ = false;         // guarded by lock_
  bool edges_on_ = true;          // guarded by lock_
  Router router_;                 // guarded by lock_
  std::set<uint16_t> swallow_keys_;  // guarded by lock_
  std::vector<Hotkey> hotkeys_;   // guarded by lock_
  bool fn_down_ = false;          // guarded by lock_
  uint32_t dead_ = 0;             // guarded by lock_
  platform::Point park_;          // guarded by lock_
  bool caps_at_capture_ = false;  // guarded by lock_
  double caps_quiet_until_ = 0;   // guarded by lock_
  double carry_x_ = 0, carry_y_ = 0;  // guarded by lock_
  double last_drift_fix_ = -1e9;  // guarded by lock_
  bool drift_logged_ = false;     // guarded by lock_
  platform::EventTaps::Tap tap_ = 0;  // guarded by lock_
  int64_t disabled_count_ = 0;    // guarded by lock_
  bool bg_cursor_ok_ = false;     // guarded by lock_
  bool use_private_cursor_ = true;  // guarded by lock_

  // Cursor queue only.
  int64_t hide_count_ = 0;
  bool bg_cursor_tried_ = false;

  std::unique_ptr<LoopThread> cursor_;
  std::unique_ptr<LoopThread> tap_thread_;
};

}  // namespace tapmill::helper::devices
