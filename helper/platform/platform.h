// The helper's one seam to the window server and the desktop services around it.
//
// Each interface below stands for one family of system services, reduced to the calls the helper
// makes and the values it reads from them. Everything the helper decides on top of those values
// (fallbacks, rounding, identifiers, waits, error texts) lives in helper code, so it behaves the
// same over the real services and over SimPlatform, the simulated desktop used on machines
// without a window server (helper/platform/sim_platform.h).
//
// Thread safety: every implementation must be safe for concurrent use from any helper thread
// (main thread, request reader, tap thread, watchdog and other queues). Calls never call back
// into the helper while holding an internal lock; callbacks registered here may run on any
// thread and must only hand work to a queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tapmill::helper::platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle in global points: origin at the top-left of the main display, y grows downward.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  // True when `inner` lies wholly inside this rectangle (equal rectangles contain each other).
  // An empty rectangle (zero or negative size) contains nothing and is contained by nothing.
  bool Contains(const Rect& inner) const;
};

// ---- Displays ---------------------------------------------------------------------------------

// The current mode of a display: its size in device pixels and in points.
struct DisplayMode {
  uint64_t pixel_width = 0;
  uint64_t pixel_height = 0;
  uint64_t width = 0;   // points
  uint64_t height = 0;  // points
};

// Change flags passed to a reconfiguration callback; bit 0 marks the start of a reconfiguration.
inline constexpr uint32_t kDisplayBeginConfigurationFlag = 1u << 0;

// The window server's reconfiguration callback: display number, change flags, user data.
using ReconfigurationCallback = void (*)(uint32_t display, uint32_t flags, void* user_info);

// The window server's display list and per-display facts. Display numbers are valid for the
// current session only.
class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // With `ids` null: stores the number of active displays in `*count` and ignores `max`. With a
  // buffer: fills at most `max` numbers and stores how many were written. Returns 0 on success,
  // else a non-zero error number (and `*count` is then unspecified).
  virtual int32_t GetActiveDisplayList(uint32_t max, uint32_t* ids, uint32_t* count) = 0;
  // The display this one mirrors, 0 when it mirrors none.
  virtual uint32_t MirrorsDisplay(uint32_t display) = 0;
  virtual Rect Bounds(uint32_t display) = 0;
  // The current mode; nothing when the display has none.
  virtual std::optional<DisplayMode> CopyDisplayMode(uint32_t display) = 0;
  // Rotation in degrees as reported (any value, possibly negative or above 360).
  virtual double Rotation(uint32_t display) = 0;
  // Physical size in millimetres; zeros when the display reports none.
  virtual Size ScreenSize(uint32_t display) = 0;
  virtual bool IsMain(uint32_t display) = 0;
  virtual bool IsBuiltin(uint32_t display) = 0;
  virtual uint32_t VendorNumber(uint32_t display) = 0;
  virtual uint32_t ModelNumber(uint32_t display) = 0;
  virtual uint32_t SerialNumber(uint32_t display) = 0;
  // The display's UUID as upper-case text; nothing when the system gives no UUID.
  virtual std::optional<std::string> UUIDText(uint32_t display) = 0;
  // Registers `cb` for every later reconfiguration; returns 0 or a non-zero error number.
  virtual int32_t RegisterReconfigurationCallback(ReconfigurationCallback cb, void* user_info) = 0;
};

// One entry of the application framework's screen list.
struct ScreenInfo {
  // The device description's screen number; nothing when the key is absent or not a number.
  std::optional<int64_t> screen_number;
  double backing_scale_factor = 1.0;
  std::string localized_name;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<ScreenInfo> List() = 0;
};

// ---- Cursor and events --------------------------------------------------------------------------

// Event types, numbered as the window server numbers them.
enum class EventType : uint32_t {
  kNull = 0,
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kRightMouseDragged = 7,
  kKeyDown = 10,
  kKeyUp = 11,
  kFlagsChanged = 12,
  kSystemDefined = 14,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
  kOtherMouseDragged = 27,
};

// The button a mouse event is made for (the other buttons use kCenter plus a button number).
enum class MouseButton : uint32_t { kLeft = 0, kRight = 1, kCenter = 2 };

// Integer and double fields of an event, numbered as the window server numbers them.
enum class EventField : uint32_t {
  kMouseEventNumber = 0,
  kMouseEventClickState = 1,
  kMouseEventButtonNumber = 3,
  kMouseEventDeltaX = 4,
  kMouseEventDeltaY = 5,
  kKeyboardEventAutorepeat = 8,
  kKeyboardEventKeycode = 9,
  kKeyboardEventKeyboardType = 10,
  kScrollWheelEventDeltaAxis1 = 11,
  kScrollWheelEventDeltaAxis2 = 12,
  kEventSourceUnixProcessID = 41,
  kEventSourceUserData = 42,
  kScrollWheelEventIsContinuous = 88,
  kScrollWheelEventScrollPhase = 99,
  kScrollWheelEventMomentumPhase = 123,
};
inline constexpr uint32_t kEventFieldCount = 128;

// Where an event enters the window server's event stream.
enum class TapLocation : uint32_t { kHID = 0, kSession = 1, kAnnotatedSession = 2 };

// Which state table an event source follows.
enum class SourceState : int32_t { kPrivate = -1, kCombinedSession = 0, kHIDSystem = 1 };

// The unit of a scroll-wheel event's amounts.
enum class ScrollUnit : uint32_t { kPixel = 0, kLine = 1 };

// One window-server event as a value. Made only by the factories of Events (which may fail);
// the helper then sets fields, flags and the Unicode string and posts it. An event made with a
// source carries the source's user data in kEventSourceUserData. Plain value: copy freely.
struct Event {
  EventType type = EventType::kNull;
  Point location;
  uint64_t flags = 0;
  uint64_t timestamp = 0;  // in the unit EventTime settles (ticks or nanoseconds)
  // System-defined events (media keys): subtype and the two data words.
  int16_t subtype = 0;
  int64_t data1 = 0;
  int64_t data2 = 0;
  std::u16string unicode;  // the key event's Unicode string; empty when not set

  int64_t Integer(EventField f) const { return ints_[Index(f)]; }
  double Double(EventField f) const { return doubles_[Index(f)]; }
  // Whether the field was ever set (by the factory or the helper).
  bool Has(EventField f) const { return (set_[Index(f) / 64] >> (Index(f) % 64)) & 1; }
  void SetInteger(EventField f, int64_t v) {
    ints_[Index(f)] = v;
    doubles_[Index(f)] = static_cast<double>(v);
    Mark(f);
  }
  void SetDouble(EventField f, double v) {
    doubles_[Index(f)] = v;
    ints_[Index(f)] = v != v ? 0 : static_cast<int64_t>(v);
    Mark(f);
  }
  // The set fields in ascending number.
  std::vector<EventField> SetFields() const {
    std::vector<EventField> out;
    for (uint32_t i = 0; i < kEventFieldCount; ++i) {
      if ((set_[i / 64] >> (i % 64)) & 1) out.push_back(static_cast<EventField>(i));
    }
    return out;
  }

 private:
  static uint32_t Index(EventField f) { return static_cast<uint32_t>(f) % kEventFieldCount; }
  void Mark(EventField f) { set_[Index(f) / 64] |= uint64_t{1} << (Index(f) % 64); }
  int64_t ints_[kEventFieldCount] = {};
  double doubles_[kEventFieldCount] = {};
  uint64_t set_[kEventFieldCount / 64] = {};
};

// An event source: the state table new events follow and the user data they carry. Owned by its
// creator; safe for concurrent use.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void SetUserData(int64_t data) = 0;
  virtual int64_t UserData() = 0;
  virtual void SetLocalEventsSuppressionInterval(double seconds) = 0;
  // Local events (mask bits: 1 mouse, 2 keyboard, 4 system-defined) let through while the
  // suppression `state` (0 suppression interval, 1 remote mouse drag) lasts.
  virtual void SetLocalEventsFilterDuringSuppressionState(uint32_t mask, uint32_t state) = 0;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // The location carried by a new event made without a source; nothing when no event can be made.
  virtual std::optional<Point> LocationFromNewEvent() = 0;
  // Moves the cursor without posting a motion event; returns 0 or an error number.
  virtual int32_t Warp(Point p) = 0;
  // Hide and show the cursor on the main display; 0 or an error number.
  virtual int32_t Hide() = 0;
  virtual int32_t Show() = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  // A new source following `state`; null when the system refuses one.
  virtual std::unique_ptr<EventSource> CreateSource(SourceState state) = 0;
  // Factories. `source` may be null (the event then carries user data 0). Each gives nothing when
  // the window server cannot make the event; the made event has the current time stamp.
  // An empty event at the cursor's location.
  virtual std::optional<Event> Create(EventSource* source) = 0;
  virtual std::optional<Event> CreateMouse(EventSource* source, EventType type, Point at,
                                           MouseButton button) = 0;
  virtual std::optional<Event> CreateKeyboard(EventSource* source, uint16_t vk, bool down) = 0;
  // A scroll-wheel event with `count` wheels (1..3), amounts `w1`..`w3`.
  virtual std::optional<Event> CreateScrollWheel2(EventSource* source, ScrollUnit unit,
                                                  uint32_t count, int32_t w1, int32_t w2,
                                                  int32_t w3) = 0;
  // The application framework's system-defined event (media keys), as its event class makes it.
  virtual std::optional<Event> CreateSystemDefined(Point at, uint64_t modifier_flags,
                                                   double timestamp, int64_t window,
                                                   int16_t subtype, int64_t data1,
                                                   int64_t data2) = 0;
  // Posts one event into the session's event stream at `tap`.
  virtual void Post(TapLocation tap, const Event& ev) = 0;
  // The modifier flags of a state table (Caps Lock is 0x10000).
  virtual uint64_t SourceFlagsState(SourceState state) = 0;
};

// ---- Time -----------------------------------------------------------------------------------------

// The numerator and denominator that turn absolute-time ticks into nanoseconds.
struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
};

// The time-constraint scheduling policy, in absolute-time ticks.
struct TimeConstraint {
  uint64_t period = 0;
  uint64_t computation = 0;
  uint64_t constraint = 0;
  bool preemptible = true;
};

class Timing {
 public:
  virtual ~Timing() = default;
  // The raw uptime clock in nanoseconds: never steps, does not run while the machine sleeps.
  virtual uint64_t UptimeRawNs() = 0;
  // Absolute time in ticks of the time base, on the same clock as UptimeRawNs.
  virtual uint64_t AbsoluteTime() = 0;
  virtual Timebase TimebaseInfo() = 0;
  // Sleeps until AbsoluteTime() reaches `deadline` (at once when it has). A signal does not cut
  // the sleep short.
  virtual void WaitUntil(uint64_t deadline) = 0;
  // Asks for the time-constraint policy for the calling thread; true when it was granted.
  virtual bool SetThreadTimeConstraint(const TimeConstraint& policy) = 0;
  // Seconds of system uptime (the same clock as UptimeRawNs).
  virtual double SystemUptime() = 0;
};

// ---- Permissions and secure input ---------------------------------------------------------------

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether the process is trusted for Accessibility; with `prompt` the system may ask the user.
  virtual bool IsProcessTrusted(bool prompt) = 0;
  virtual bool PreflightListenEventAccess() = 0;
  virtual bool PreflightPostEventAccess() = 0;
  virtual bool PreflightScreenCaptureAccess() = 0;
  virtual bool RequestListenEventAccess() = 0;
  virtual bool RequestPostEventAccess() = 0;
  virtual bool RequestScreenCaptureAccess() = 0;
  // Whether Secure Event Input is on anywhere in the session.
  virtual bool IsSecureEventInputEnabled() = 0;
};

// ---- Session ------------------------------------------------------------------------------------

// A value of a system dictionary as the helper reads it: Booleans, integers, other numbers, text.
using DictValue = std::variant<bool, int64_t, double, std::string>;
using Dict = std::map<std::string, DictValue>;

class Session {
 public:
  virtual ~Session() = default;
  // The current session dictionary; nothing when the process runs outside a user session.
  virtual std::optional<Dict> CopyCurrentDictionary() = 0;
};

// ---- Workspace, processes and notifications ------------------------------------------------------

struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
};

// One entry of the on-screen window list. Each value is nothing when the entry lacks it or holds
// something of another type.
struct WindowInfo {
  std::optional<int64_t> owner_pid;
  std::optional<int64_t> layer;
  std::optional<Rect> bounds;
};

// Where a notification comes from.
enum class NotificationCenter { kWorkspace, kDistributed };

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApp> FrontmostApplication() = 0;
  // The running application with that process id, if any.
  virtual std::optional<RunningApp> RunningApplication(int32_t pid) = 0;
  // Opens a URL through the workspace; false when it could not be opened.
  virtual bool OpenURL(const std::string& url) = 0;
  // Calls `cb` for each later notification of that name from that center. `cb` may run on any
  // thread. Observers are never removed.
  virtual void AddObserver(NotificationCenter center, const std::string& name,
                           std::function<void()> cb) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The name the system reports for a process (at most 255 bytes); nothing when it has none.
  virtual std::optional<std::string> ProcessName(int32_t pid) = 0;
  // On-screen windows without desktop elements, front to back; nothing when no list is given.
  virtual std::optional<std::vector<WindowInfo>> OnScreenWindows() = 0;
};

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The version of the operating system the product runs on.
  virtual OSVersion OperatingSystemVersion() = 0;
  // What went wrong while this platform was set up and left it running on defaults, one line of
  // text each, for the helper to pass on to the engine once it can speak (its standard error is
  // read by no one). Empty when nothing did.
  virtual std::vector<std::string> SetupProblems() = 0;
};

// ---- Pasteboard ---------------------------------------------------------------------------------

// The general pasteboard's access behaviour, on systems that have the setting.
enum class PasteboardAccess { kDefault, kAsk, kAlwaysAllow, kAlwaysDeny };

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The access behaviour; only meaningful on systems that have the setting.
  virtual PasteboardAccess AccessBehavior() = 0;
  // Grows by at least one with every change of the content, by anyone.
  virtual int64_t ChangeCount() = 0;
  // The pasteboard types on offer (the types of every item, each once, in item order); nothing
  // when the pasteboard gives no list.
  virtual std::optional<std::vector<std::string>> Types() = 0;
  // The first item's string of that type (UTF-8), or its data; nothing when no item has it.
  virtual std::optional<std::string> StringForType(const std::string& type) = 0;
  virtual std::optional<std::string> DataForType(const std::string& type) = 0;
  // The absolute texts of the URL objects on the pasteboard, reading file URLs only.
  virtual std::vector<std::string> ReadFileURLs() = 0;
  // Empties the pasteboard (a change), then writes the items; false when the write was refused
  // (the pasteboard stays cleared). Each item is its (type, bytes) pairs in order.
  using Item = std::vector<std::pair<std::string, std::string>>;
  virtual void ClearContents() = 0;
  virtual bool WriteObjects(const std::vector<Item>& items) = 0;
  // The image framework's bitmap conversions: PNG from TIFF data and TIFF from PNG data;
  // nothing when the data is not an image of that kind.
  virtual std::optional<std::string> PNGFromTIFF(const std::string& tiff) = 0;
  virtual std::optional<std::string> TIFFFromPNG(const std::string& png) = 0;
};

// ---- Input sources and key translation -----------------------------------------------------------

struct InputSource {
  std::optional<std::string> unicode_layout_data;  // key-layout bytes
  std::optional<std::string> id;
  // The languages property: nothing when missing or not an array.
  std::optional<std::vector<std::string>> languages;
  std::optional<std::string> localized_name;
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  virtual std::optional<InputSource> CurrentKeyboardLayoutSource() = 0;
  virtual std::optional<InputSource> CurrentASCIICapableKeyboardLayoutSource() = 0;
  // All installed sources (enabled or not) whose identifier equals `id`.
  virtual std::vector<InputSource> InstalledSources(const std::string& id) = 0;
  // The system's keyboard type (0..255).
  virtual uint32_t KeyboardType() = 0;
  // The physical layout type of a keyboard type: 'ANSI', 'ISO ', 'JIS ' as four-character codes,
  // anything else for an unknown kind.
  virtual uint32_t LayoutType(uint32_t keyboard_type) = 0;
  // Translates one key press through key-layout data. Writes at most `max_len` UTF-16 units to
  // `out` and their number to `*len`; `*dead_state` carries dead keys across calls. Returns 0 or
  // an error number.
  virtual int32_t TranslateKey(const std::string& layout_data, uint16_t vk, uint32_t mods,
                               uint32_t keyboard_type, uint32_t* dead_state, size_t max_len,
                               size_t* len, char16_t* out) = 0;
};

// ---- Screen capture -------------------------------------------------------------------------------

// An image as the capture services hand it over: `width` x `height` pixels, 4 bytes a pixel in
// the order red, green, blue, alpha (not premultiplied), rows top to bottom without padding.
struct PixelImage {
  int64_t width = 0;
  int64_t height = 0;
  std::string rgba;
};

// What the capture framework may record: its displays by number and its applications.
struct ShareableApp {
  int32_t pid = 0;
  std::string bundle_id;
};
struct ShareableContent {
  std::vector<uint32_t> displays;
  std::vector<ShareableApp> applications;
};

// One screenshot of the capture framework: a content filter (one display, minus the windows of
// the excluded applications) and a stream configuration (source rectangle in points relative to
// the display, output size in pixels, no cursor, best resolution, sRGB).
struct ScreenshotRequest {
  uint32_t display = 0;
  std::vector<int32_t> excluded_pids;  // applications of the shareable content, in its order
  Rect source_rect;
  int64_t width = 0;
  int64_t height = 0;
  bool shows_cursor = false;
};

// The screen capture services: the asynchronous framework of current systems and the older
// synchronous display-image call. Completion handlers run once each, on a thread of the
// services, possibly after the caller stopped waiting for them; a handler may never run.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  using ContentHandler =
      std::function<void(std::optional<ShareableContent>, std::optional<std::string> error)>;
  using ImageHandler =
      std::function<void(std::optional<PixelImage>, std::optional<std::string> error)>;
  // Lists the shareable content; `error` is the failure's description when there is one.
  virtual void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                   ContentHandler done) = 0;
  virtual void CaptureImage(const ScreenshotRequest& request, ImageHandler done) = 0;
  // Looks the older display-image call up by name among the loaded images.
  virtual bool LookupDisplayCreateImageForRect() = 0;
  // The older call: the part `local` (points, relative to the display) of a display at the
  // display's own resolution; nothing when it returns no image. Only after a successful lookup.
  virtual std::optional<PixelImage> DisplayCreateImageForRect(uint32_t display, Rect local) = 0;
};

// ---- HID lock state and preferences -------------------------------------------------------------

class HIDLockState {
 public:
  virtual ~HIDLockState() = default;
  // The Caps Lock state; nothing when the HID system cannot be asked.
  virtual std::optional<bool> CapsLock() = 0;
  // Sets the Caps Lock state; false when refused.
  virtual bool SetCapsLock(bool on) = 0;
};

class Preferences {
 public:
  virtual ~Preferences() = default;
  // A Boolean preference of any application's domain; nothing when unset or not a Boolean.
  virtual std::optional<bool> BoolValue(const std::string& key, const std::string& domain) = 0;
  // The system double-click interval in seconds.
  virtual double DoubleClickInterval() = 0;
};

// ---- Event tap and cursor control -------------------------------------------------------------
// Tapped events are the Event values above; their type may also be one the helper never posts
// (gestures 18-20 and 29-34, tablet 23-24), and their fields include 93/94 (fixed-point line
// deltas) and 96/97 (pixel deltas) of scroll-wheel events.

// What the application framework's event class makes of a tapped event, for the values only it
// reads: the system-defined subtype and data, the scroll direction and precise deltas, and the
// gesture values and phase bits. `type` is the framework's type (14 for system-defined).
struct AppKitEvent {
  uint32_t type = 0;
  int16_t subtype = 0;
  int64_t data1 = 0;
  bool direction_inverted = false;
  bool precise = false;
  double scrolling_dx = 0, scrolling_dy = 0;
  double rotation = 0, magnification = 0;
  double delta_x = 0, delta_y = 0;
  uint64_t phase = 0;
};

// The window server's event taps and the cursor calls of captured mode.
class EventTaps {
 public:
  virtual ~EventTaps() = default;
  using Tap = uint64_t;  // 0 for none
  // The tap callback: the event type (the event's own, or 0xFFFFFFFE / 0xFFFFFFFF when the system
  // switched the tap off), the event and its framework view (nothing when none can be made).
  // The verdict: the event (possibly changed) goes on, or nothing (swallowed).
  using Callback = std::function<std::optional<Event>(
      uint32_t type, const Event& event, const std::optional<AppKitEvent>& appkit)>;
  // Creates an active (filtering), head-inserted tap at the HID location for the event types in
  // `mask`; 0 when the system refuses one (missing permissions).
  virtual Tap CreateTap(uint64_t mask, Callback callback) = 0;
  // Adds the tap's run-loop source to a run loop: the services deliver each event by handing a
  // task to `perform`, which runs it on that run loop's thread, and wait for the verdict.
  virtual void AddSource(Tap tap, std::function<void(std::function<void()>)> perform) = 0;
  virtual void RemoveSource(Tap tap) = 0;
  // Whether the tap's port is still valid; whether the tap is enabled; switching it on or off.
  virtual bool IsValid(Tap tap) = 0;
  virtual bool IsEnabled(Tap tap) = 0;
  virtual void Enable(Tap tap, bool on) = 0;

  // Whether mouse motion moves the cursor; returns 0 or an error number.
  virtual int32_t AssociateMouseAndCursor(bool on) = 0;
  // The cursor-visibility query, looked up by name; nothing when the call is missing.
  virtual std::optional<bool> CursorIsVisible() = 0;
  // The window server's own-connection call and its property setter, looked up by name: nothing
  // when either is missing, else the setter's result for "SetsCursorInBackground" = true.
  virtual std::optional<int32_t> SetCursorInBackground() = 0;
};

// The set of services the helper runs on. The references stay valid for the life of the process.
struct Platform {
  DisplayServices& displays;
  Screens& screens;
  Cursor& cursor;
  Events& events;
  Permissions& permissions;
  Session& session;
  Workspace& workspace;
  Processes& processes;
  SystemInfo& system;
  Pasteboard& pasteboard;
  InputSources& input_sources;
  ScreenCapture& capture;
  HIDLockState& hid;
  Preferences& preferences;
  Timing& timing;
  EventTaps& taps;
};

// The platform of this build: on machines without a window server, the process-wide simulated
// desktop (SimPlatform::Shared()). Created on first use and never destroyed.
Platform& Default();

}  // namespace tapmill::helper::platform
