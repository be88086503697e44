// The helper components that live outside the service: event capture, injection, the timed
// posting scheduler, screen reading and the clipboard bridge.
//
// The service reaches each of them only through these interfaces. A component that this build
// does not carry is a null pointer in Components: requests for it are answered with an error that
// says so (never with success), start-up, the status tick, the watchdog and shutdown skip its
// steps, and hello leaves its capability out.
//
// Components are built by the service during its start-up (after the termination signals are
// blocked), in the order injector, scheduler, capture, grab, clipboard, each from a factory that
// receives the ComponentContext: everything a component may reach of the service and the
// process. A component reaches no process-wide singleton, so a test rig can build any of them
// over its own desktop, output and queues.
//
// Thread safety: each component guards its own state; every method may be called from the
// threads the comments name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "helper/devices/keys.h"
#include "helper/devices/layouts.h"
#include "helper/platform/platform.h"
#include "helper/service/displays.h"
#include "helper/service/json_text.h"
#include "helper/service/request.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {

// The value the injector writes into the user-data field of every event it posts; the event tap
// passes events that carry it untouched. Never 0.
inline constexpr int64_t kOwnEventMarker = 0x5176546170506f73;  // "QvTapPos"

// A hotkey the engine registered: usage 1..65535 and side-less kinds (1 Shift, 2 Control,
// 4 Option, 8 Command); the event tap matches it as it stands.
using HotkeyDef = devices::Hotkey;

// Event tap and captured mode.
class CaptureComponent {
 public:
  virtual ~CaptureComponent() = default;
  // Main thread: the event tap, creating it when missing; true when a tap exists.
  virtual bool ensureTap() = 0;
  // Any thread: enables a disabled tap again, drops an invalid one; true when a tap works.
  virtual bool checkTap() = 0;
  // Any thread, under the capture's lock.
  virtual bool started() = 0;
  virtual void setStarted(bool on) = 0;
  virtual bool captured() = 0;
  // What the status record reports (read under the capture's lock, checked after it).
  virtual bool tapWorking() = 0;
  // Injector (under its lock): the tap reports no Caps Lock change before this uptime.
  virtual void quietCapsLockUntil(double /*uptime*/) {}
  virtual int64_t disabledCount() = 0;
  // Enters or leaves captured mode; an error text, empty on success.
  virtual std::string setCaptured(bool on, std::optional<platform::Point> warp) = 0;
  // Leaves captured mode (nothing when it is off); sends "released" with a non-empty reason.
  virtual void release(std::optional<platform::Point> warp, const std::string& reason,
                       bool wait) = 0;
  virtual void warpCursor(platform::Point p) = 0;
  virtual void setHotkeys(std::vector<HotkeyDef> keys) = 0;
  virtual void setEdges(bool on) = 0;
  virtual void setPrivateCursor(bool on) = 0;
};

// Synthetic input.
class InjectorComponent {
 public:
  virtual ~InjectorComponent() = default;
  // Reader or posting thread: an error text, empty on success; an error means nothing was
  // posted. What the request posts is on the desktop when it returns, a media key too (posted by
  // the main thread, which it waits for). A media key whose post has not begun when `give_up` is
  // requested is given up (an error), never posted later.
  virtual std::string inject(const Req& req, std::stop_token give_up) = 0;
  std::string inject(const Req& req) { return inject(req, {}); }
  // Lets go of everything held, media keys included, and of the keys `usages` names; what it
  // posts is on the desktop when it returns (a media key's release is waited for a bounded time).
  virtual void releaseAll(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) = 0;
  // Keys (held keys, modifiers and media keys) and buttons held down, read under the injector's
  // lock.
  virtual std::pair<int64_t, int64_t> heldCounts() = 0;
  virtual void refreshSystemValues() = 0;
};

// Timed posting sessions.
class SchedulerComponent {
 public:
  virtual ~SchedulerComponent() = default;
  // Reader thread: the sched, sched.begin, sched.end, sched.cancel and sched.stopOn requests.
  virtual void handle(const std::string& op, const Req& req, std::optional<int64_t> id) = 0;
  // Refuses new sessions, ends a running one with "quit" and waits for a post in progress, at
  // most `max_wait_s` seconds.
  virtual void halt(double max_wait_s) = 0;
  // Ends the running session with a reason; true when one was running.
  virtual bool endRunning(const std::string& reason) = 0;
  // Whether stop conditions are armed (read under the stop lock).
  virtual bool stopConditionsArmed() = 0;
  // Tap thread: the stop checks on the user's input. observeKey returns true when the press was
  // the failsafe combination while stop conditions were armed (the tap swallows it).
  virtual bool observeKey(uint16_t /*vk*/, uint16_t /*usage*/, uint16_t /*mods*/,
                          uint64_t /*flags*/) {
    return false;
  }
  virtual void observeMotion(double /*dx*/, double /*dy*/, platform::Point /*at*/,
                             const std::vector<platform::Rect>& /*rects*/) {}
};

// Screen grabs and pixel reads.
class GrabComponent {
 public:
  virtual ~GrabComponent() = default;
  // Reader thread: validates, then answers from the grab queue.
  virtual void handle(const std::string& op, const Req& req, std::optional<int64_t> id) = 0;
};

// The clipboard bridge. Its methods run on the clipboard queue.
class ClipboardComponent {
 public:
  virtual ~ClipboardComponent() = default;
  // Starts the change poll.
  virtual void start() = 0;
  // The items as JSON array text.
  virtual std::string read(const std::vector<std::string>& formats) = 0;
  // An error text, empty on success.
  virtual std::string write(const std::vector<std::pair<std::string, std::string>>& items) = 0;
};

struct Components {
  std::unique_ptr<CaptureComponent> capture;
  std::unique_ptr<InjectorComponent> injector;
  std::unique_ptr<SchedulerComponent> scheduler;
  std::unique_ptr<GrabComponent> grab;
  std::unique_ptr<ClipboardComponent> clipboard;
};

// What a component may use of the service and the process. Filled by the service before the
// first factory runs and valid for the service's life. Every function is safe from any thread.
struct ComponentContext {
  platform::Platform& platform;
  devices::Layout& layout;
  // The main thread's queue (main-thread work, media keys, status changes).
  TaskQueue& main;
  // Answers a request: with an id an answer line (fields added by `fields`), without one nothing.
  std::function<void(std::optional<int64_t> id, const std::function<void(JObj&)>& fields)> reply;
  // Refuses a request: with an id an error line, without one a rate-limited warning.
  std::function<void(std::optional<int64_t> id, const std::string& err, const std::string& need)>
      fail;
  // A "warn" log line, the same text at most once per 5 s.
  std::function<void(const std::string& text)> logLimited;
  // Hands one complete line to the output writer; false only when a droppable line was refused.
  std::function<bool(std::string line, bool droppable)> send;
  // Asks the main thread to send a status event if the status record changed.
  std::function<void()> statusMayHaveChanged;
  // A copy of the displays' rectangle cache (global points).
  std::function<std::vector<platform::Rect>()> rects;
  // Seconds of system uptime: the clock of the watchdog, click counting and rate limits.
  std::function<double()> uptime;
  // The components built so far (a factory sees those wired before it).
  Components& components;

  // ---- Screen reading and the clipboard (set by the service after construction) ----
  // A copy of the display registry's list, taken under its lock.
  std::function<std::vector<DisplayInfo>()> displayList = {};
  // The clipboard queue: the clipboard bridge's poll runs there.
  TaskQueue* clipboardQueue = nullptr;
};

// How the program builds its components; an empty factory leaves that component out.
struct ComponentFactories {
  std::function<std::unique_ptr<InjectorComponent>(ComponentContext&)> injector;
  std::function<std::unique_ptr<SchedulerComponent>(ComponentContext&)> scheduler;
  std::function<std::unique_ptr<CaptureComponent>(ComponentContext&)> capture;
  std::function<std::unique_ptr<GrabComponent>(ComponentContext&)> grab;
  std::function<std::unique_ptr<ClipboardComponent>(ComponentContext&)> clipboard;
};

}  // namespace tapmill::helper::service
