// The engine's only view of the input layer: the backend interface, its optional companions,
// the product name that user texts carry, the permission labels and the screen-grab limits.
//
// No platform code lives here. The macOS backend implements Backend over the input helper; tests
// use inputtest::FakeBackend. A caller finds an optional companion by asking its backend for it
// (dynamic_cast): AsGrabber(b), AsPixeler(b), ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "engines/input/event.h"
#include "engines/tapmill/vision/image.h"

namespace tapmill::input {

// "not supported on this system": what a backend answers for something it cannot do. Callers
// test for it by identity (common::Is), also when wrapped.
extern const common::Error ErrUnsupported;
// Found (common::Is) in the error of an Inject whose event the input layer gave up and did not
// post (a media key the helper's main thread did not take in time): the event did not happen,
// and the caller may go on without it.
extern const common::Error ErrNotPosted;

// Receives the user's input and hotkey presses, one event at a time, on the backend's delivery
// task.
using Sink = std::function<void(const Event&)>;

// A one-slot signal: a pending change is one item; a change while one is pending adds nothing.
using ChangeSignal = common::BoundedQueue<bool>;

// The input layer. Implementations are safe for concurrent use: the engine calls them from its
// run tasks, its request handlers and its status reporting at once. No operation calls back into
// the engine while the caller waits, except that the sink runs on the backend's own task.
class Backend {
 public:
  virtual ~Backend() = default;

  // Routes the user's keyboard and mouse to the engine instead of the system (on), or gives
  // them back.
  virtual common::Error Capture(bool on) = 0;
  // Fires when the clipboard changed; null when the backend cannot tell.
  virtual ChangeSignal* ClipboardChanged() = 0;
  virtual common::Result<std::vector<ClipItem>> ClipboardRead(const std::vector<std::string>& formats) = 0;
  virtual common::Error ClipboardWrite(const std::vector<ClipItem>& items) = 0;
  // Stops the backend and everything it started. Later calls do nothing.
  virtual common::Error Close() = 0;
  // The pointer position in global points.
  virtual common::Result<std::pair<int64_t, int64_t>> Cursor() = 0;
  virtual common::Result<std::vector<Display>> Displays() = 0;
  // Posts one event. The backend remembers the keys and buttons the engine holds through it (a
  // press counts as held even when it fails). An event the input layer gave up fails with an
  // error that holds ErrNotPosted.
  virtual common::Error Inject(const Event& e) = 0;
  // Releases every key and button the engine holds down through Inject.
  virtual common::Error ReleaseAll() = 0;
  // As Inject and ReleaseAll, for a caller that has a stop signal (a run): once `stop` is
  // raised, an event the input layer cannot take without waiting may be given up, with an error,
  // instead of holding up the caller. What was given up counts as not posted (a release leaves
  // the input held, for the backend to release later). A backend that never waits ignores
  // `stop`.
  virtual common::Error Inject(const Event& e, const common::StopSignal& stop) {
    (void)stop;
    return Inject(e);
  }
  virtual common::Error ReleaseAll(const common::StopSignal& stop) {
    (void)stop;
    return ReleaseAll();
  }
  // As Cursor, for a caller with a stop signal: once it is raised, an answer that does not come
  // soon is given up with an error.
  virtual common::Result<std::pair<int64_t, int64_t>> Cursor(const common::StopSignal& stop) {
    (void)stop;
    return Cursor();
  }
  // Replaces the set of global hotkeys; nothing is registered when one entry is refused.
  virtual common::Error SetHotkeys(const std::vector<Hotkey>& keys) = 0;
  // Starts delivering the user's input and hotkey presses to `sink`.
  virtual common::Error Start(Sink sink) = 0;
  // The current readiness. Never fails.
  virtual input::Status Status() = 0;
  // Moves the pointer.
  virtual common::Error Warp(int64_t x, int64_t y) = 0;
  // Tells `cb` of every change of the display list.
  virtual void WatchDisplays(std::function<void(const std::vector<Display>&)> cb) = 0;
};

// Optional: reads the screen.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // An opaque RGBA image of the rectangle (global points, corners in any order) in device
  // pixels.
  virtual common::Result<vision::Image> Grab(const vision::Rectangle& r) = 0;
  virtual input::GrabSupport GrabSupport() = 0;
};

// Optional: reads one screen pixel without a grab.
class Pixeler {
 public:
  virtual ~Pixeler() = default;
  virtual common::Result<vision::Color> Pixel(int64_t x, int64_t y) = 0;
};

// Optional: the backend's multi-click counters.
class MultiClicker {
 public:
  virtual ~MultiClicker() = default;
  virtual input::ClickStats ClickStats() = 0;
  virtual input::MultiClickTiming MultiClickTiming() = 0;
};

// Optional: tells of session changes ("lock", "unlock", "sleep", "wake", "screensaver",
// "screensaver-off", "user-switch"). Watchers are called in registration order on the backend's
// session task, one change at a time. A null callback is ignored.
class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  virtual void WatchSession(std::function<void(const std::string&)> cb) = 0;
};

// Optional: asks the user for a permission, or opens the settings pane where it is granted.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  virtual common::Result<bool> RequestPermission(const std::string& perm) = 0;
  virtual common::Error OpenSettings(const std::string& perm) = 0;
};

// The companion a backend offers, or null.
template <class C>
C* As(Backend* b) {
  return dynamic_cast<C*>(b);
}

// Sets the product name that permission labels and messages carry; surrounding white space is
// trimmed and a name that is then empty restores the default. Safe for concurrent readers.
void SetProductName(std::string_view name);
// The product name, or "QV Deskrelay" while unset.
std::string ProductName();
// The label of a permission key ("accessibility", "screen-recording", ...) with the product
// name in place of "{product}"; the empty text for an unknown key.
std::string PermissionLabel(std::string_view key);

// Writes a rectangle as "(0,0)-(10,20)".
std::string RectText(const vision::Rectangle& r);
// Whether a rectangle may be grabbed: not empty, inside ±2^30 and at most 67,108,864 units.
common::Error CheckGrabRect(const vision::Rectangle& r);
// The rectangle from (x, y) to (x + w, y + h). The corners are summed without overflow and
// checked before they are narrowed to the rectangle's 32-bit corners: a corner outside that
// range gives CheckGrabRect's "input: grab: rectangle %v out of range" (the exact corners) rather
// than wrapping a far-off rectangle onto the screen.
common::Result<vision::Rectangle> RectOfSize(int64_t x, int64_t y, int64_t w, int64_t h);
// One screen pixel through any grabber: Pixel when it is also a Pixeler, else a one-point grab.
common::Result<vision::Color> PixelAt(Grabber& g, int64_t x, int64_t y);

}  // namespace tapmill::input
