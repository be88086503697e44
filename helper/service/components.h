// The helper components that live outside the service: event capture, injection, the timed
// posting scheduler, screen reading and the clipboard bridge.
//
// The service reaches each of them only through these interfaces. A component that this build
// does not carry is a null pointer in Components: requests for it are answered with an error that
// says so (never with success), start-up, the status tick, the watchdog and shutdown skip its
// steps, and hello leaves its capability out.
//
// Thread safety: each component guards its own state; every method may be called from the
// threads the comments name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/platform.h"
#include "helper/service/request.h"

namespace tapmill::helper::service {

// A hotkey the engine registered: usage 1..65535 and side-less kinds (1 Shift, 2 Control,
// 4 Option, 8 Command).
struct HotkeyDef {
  std::string id;
  uint16_t usage = 0;
  uint8_t kinds = 0;
  bool operator==(const HotkeyDef&) const = default;
};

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
  // Reader or posting thread: an error text, empty on success.
  virtual std::string inject(const Req& req) = 0;
  virtual void releaseAll(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) = 0;
  // Keys (held keys and modifiers) and buttons held down, read under the injector's lock.
  virtual std::pair<int64_t, int64_t> heldCounts() = 0;
  virtual void refreshSystemValues() = 0;
  // Settles the unit of event time stamps before anything else uses it.
  virtual void settleEventTime() = 0;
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

}  // namespace tapmill::helper::service
