// SimPlatform: a simulated desktop that stands in for the window server on machines without one.
//
// The whole desktop is one value (SimDesktop) behind one lock. The default is one 1440x900-point
// display at scale 2, built in and main, with a deterministic framebuffer pattern; every
// permission granted; an unlocked console session; one front application; the U.S. keyboard
// layout on an ANSI keyboard.
//
// Three environment variables are read, only here and only by SimPlatform::Shared():
//   TAPMILL_SIM_DESKTOP  names a JSON file whose members are merged over the default (see
//                        ApplyDesktopJSON for the members).
//   TAPMILL_SIM_JOURNAL  names a file to which every side effect (posted event, warp, cursor hide
//                        and show, settings opened, permission prompt, pasteboard write, tapped
//                        event's verdict, screen capture) is appended as one JSON line with its
//                        monotonic time in nanoseconds ("ns").
//   TAPMILL_SIM_CONTROL  names the control socket or script of sim_control.h.
//
// Thread safety: every method is safe for concurrent use. Callbacks (notification observers,
// reconfiguration callbacks) are called without the lock held, on the thread that triggers them.
#pragma once

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/platform/platform.h"

namespace tapmill::helper::platform {

struct SimDisplay {
  uint32_t cg = 1;
  Rect bounds{0, 0, 1440, 900};
  std::optional<DisplayMode> mode = DisplayMode{2880, 1800, 1440, 900};
  double rotation = 0;
  Size size_mm{286, 179};
  bool main = true;
  bool builtin = true;
  uint32_t vendor = 0x0610;
  uint32_t model = 0xa050;
  uint32_t serial = 0;
  std::optional<std::string> uuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";
  uint32_t mirrors = 0;  // the display this one mirrors, 0 for none
  // The display's entry in the screen list; nothing when the list has none for it.
  std::optional<ScreenInfo> screen = ScreenInfo{1, 2.0, "Built-in Retina Display"};
  // The display's picture, stretched over its device pixels; nothing for the built-in pattern
  // (PatternPixel).
  std::shared_ptr<const PixelImage> picture;
};

// How the simulated screen capture services answer.
enum class SimAnswer { kOk, kError, kNothing, kNever };

struct SimCapture {
  double delay_s = 0;  // before each asynchronous answer
  SimAnswer list = SimAnswer::kOk;   // the shareable-content listing
  std::string list_error = "The user declined TCCs for application, window, display capture";
  SimAnswer shot = SimAnswer::kOk;   // the screenshot
  std::string shot_error = "Failed to start the stream";
  bool legacy_call = true;       // the older call is found by name
  bool legacy_image = true;      // the older call returns an image
  std::vector<uint32_t> unlisted;  // displays the capture framework does not offer
};

struct SimLayout {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> languages;
  bool has_layout_data = true;  // false for an input method without key-layout data
};

struct SimDesktop {
  OSVersion os{14, 5, 0};

  std::vector<SimDisplay> displays{SimDisplay{}};
  int32_t display_list_error = 0;
  int32_t reconfiguration_error = 0;

  bool accessibility = true;
  bool input_monitoring = true;
  bool post_events = true;
  bool screen_recording = true;

  bool secure_input = false;
  // The session dictionary; nothing for a process outside a user session.
  std::optional<Dict> session = Dict{{"CGSSessionScreenIsLocked", false},
                                     {"kCGSSessionOnConsoleKey", true}};
  // How long the next read of the session dictionary takes (it is 0 again afterwards): a window
  // server that answers late holds up the thread that asked, which in the helper is the main
  // thread (status tick, session notifications).
  double session_stall_ms = 0;

  std::optional<RunningApp> front = RunningApp{312, "com.apple.finder", "Finder"};
  std::vector<RunningApp> apps{RunningApp{312, "com.apple.finder", "Finder"}};
  std::map<int32_t, std::string> process_names{{312, "Finder"}};
  std::optional<std::vector<WindowInfo>> windows = std::vector<WindowInfo>{};

  std::optional<std::string> current_layout = "com.apple.keylayout.US";
  std::optional<std::string> ascii_layout = "com.apple.keylayout.US";
  std::vector<SimLayout> layouts{
      {"com.apple.keylayout.US", "U.S.", std::vector<std::string>{"en"}, true},
      {"com.apple.keylayout.British", "British", std::vector<std::string>{"en"}, true},
      {"com.apple.keylayout.German", "German", std::vector<std::string>{"de"}, true},
      {"com.apple.keylayout.French", "French", std::vector<std::string>{"fr"}, true},
  };
  uint32_t keyboard_type = 40;
  // Keyboard type -> layout type (four-character code); every other type is unknown.
  std::map<uint32_t, uint32_t> layout_types{{40, 0x414E5349}, {41, 0x49534F20}, {42, 0x4A495320}};

  PasteboardAccess clipboard_access = PasteboardAccess::kDefault;
  // The general pasteboard: its items, each (type, bytes) pairs in order, and its change count.
  std::vector<Pasteboard::Item> pasteboard;
  int64_t pasteboard_changes = 0;
  bool pasteboard_refuses = false;  // writes are refused (after the clear)

  SimCapture capture;

  // ---- Event taps and captured-mode cursor calls ----
  bool mouse_associated = true;         // mouse motion moves the cursor
  bool cursor_visible_call = true;      // the cursor-visibility query is found by name
  // The background-cursor property's result; nothing when the private calls are missing.
  std::optional<int32_t> cursor_in_background = 0;
  int64_t cursor_hides = 0;             // hides not yet matched by shows

  Point cursor{720, 450};
  bool cursor_visible = true;
  // What posted events hold down: virtual keys of key-down events not yet released, buttons
  // (1 left, 2 right, 3.. other) of button-down events not yet released.
  std::set<uint16_t> held_keys;
  std::set<int64_t> held_buttons;
  // When set, every posted event is also kept here, in order (for tests; off by default so a
  // long run keeps no history).
  bool record_posted = false;
  std::vector<Event> posted;
  // Whether event factories fail (the window server refuses to make events).
  bool events_fail = false;
  // Whether an event source can be made.
  bool sources_fail = false;
  // The answer to a thread's request for the time-constraint policy: refused (the default, so
  // the timing code's spin path is what runs), granted without changing the thread (for tests),
  // or asked of the kernel as SCHED_FIFO (granted when the kernel allows it).
  enum class RealTime { kRefuse, kGrant, kFifo } realtime = RealTime::kRefuse;
  Timebase timebase{1, 1};
  bool caps_lock = false;
  bool natural_scrolling = true;
  double double_click_interval = 0.5;
  // Whether the workspace opens URLs. No settings pane exists on these machines, so opening one
  // fails unless a test says otherwise.
  bool open_url_works = false;

  // What SystemInfo::SetupProblems reports: problems met while the desktop was configured from
  // the environment (a desktop file that could not be read or parsed, a control that could not be
  // started).
  std::vector<std::string> setup_problems;
};

class SimPlatform final : public DisplayServices,
                          public Screens,
                          public Cursor,
                          public Events,
                          public Permissions,
                          public Session,
                          public Workspace,
                          public Processes,
                          public SystemInfo,
                          public Pasteboard,
                          public InputSources,
                          public ScreenCapture,
                          public HIDLockState,
                          public Preferences,
                          public Timing,
                          public EventTaps {
 public:
  // A desktop with the given state and no journal.
  explicit SimPlatform(SimDesktop desktop = SimDesktop{});
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // The process-wide desktop, configured from TAPMILL_SIM_DESKTOP and TAPMILL_SIM_JOURNAL on first
  // use. A desktop file that cannot be read or parsed leaves the default and is reported once on
  // standard error and among the setup problems (SystemInfo::SetupProblems), as is a control that
  // cannot be started. Never destroyed.
  static SimPlatform& Shared();

  // Merges the members of a JSON object over `desktop`. Members: "os" ("14.5.0"), "displays"
  // (array of display objects replacing the list; each member of a display object defaults to
  // the default display's), "displayListError", "reconfigurationError", "permissions" (object
  // with "accessibility", "input-monitoring", "post", "screen-recording"), "session" (null for no
  // session, or an object with "locked" and "console"), "sessionStallMs", "secureInput" (object with "on" and
  // "pid"), "front" (null or an object with "pid", "bundleId", "name"), "apps", "windows",
  // "layouts" (object with "current", "asciiCapable", "keyboardType", "installed",
  // "keyboardTypes"), "clipboardAccess" ("default", "ask", "allow", "deny"), "cursor" ({x,y}), "realtime"
  // ("refuse", "grant", "fifo"), "naturalScrolling", "doubleClickInterval", "capsLock",
  // "timebase" ([numer, denom]), "eventsFail".
  // Returns an error text, empty on success; on error `desktop` may be partly changed.
  static std::string ApplyDesktopJSON(std::string_view json_text, SimDesktop& desktop);

  // Appends one journal line per side effect to `path` from now on (empty path: no journal).
  // Returns false when the file cannot be opened.
  bool OpenJournal(const std::string& path);

  // Test and scripting access to the whole desktop, under the lock.
  SimDesktop Snapshot() const;
  void Update(const std::function<void(SimDesktop&)>& change);

  // Delivers a notification to every observer registered for it, on the calling thread.
  void PostNotification(NotificationCenter center, const std::string& name);
  // Calls every registered reconfiguration callback with these arguments, on the calling thread.
  void Reconfigure(uint32_t display, uint32_t flags);

  // Every platform service is this object.
  Platform& AsPlatform() { return platform_; }

  // The framebuffer pattern: the colour of device pixel (px, py) of display `cg`, as RGBA.
  static uint32_t PatternPixel(uint32_t cg, int64_t px, int64_t py);

  // ---- Pasteboard and image stand-ins ----
  // Another application copies: the pasteboard is cleared and holds `items` (one change).
  void ForeignCopy(std::vector<Pasteboard::Item> items);
  // The simulation's TIFF stand-in: "SIMTIFF" and a zero byte, width and height as 32-bit
  // little-endian numbers, then RGBA bytes. Nothing from data of another form.
  static std::string EncodeTIFF(const PixelImage& image);
  static std::optional<PixelImage> DecodeTIFF(std::string_view data);

  // DisplayServices
  int32_t GetActiveDisplayList(uint32_t max, uint32_t* ids, uint32_t* count) override;
  uint32_t MirrorsDisplay(uint32_t display) override;
  Rect Bounds(uint32_t display) override;
  std::optional<DisplayMode> CopyDisplayMode(uint32_t display) override;
  double Rotation(uint32_t display) override;
  Size ScreenSize(uint32_t display) override;
  bool IsMain(uint32_t display) override;
  bool IsBuiltin(uint32_t display) override;
  uint32_t VendorNumber(uint32_t display) override;
  uint32_t ModelNumber(uint32_t display) override;
  uint32_t SerialNumber(uint32_t display) override;
  std::optional<std::string> UUIDText(uint32_t display) override;
  int32_t RegisterReconfigurationCallback(ReconfigurationCallback cb, void* user_info) override;
  // Screens
  std::vector<ScreenInfo> List() override;
  // Cursor
  std::optional<Point> LocationFromNewEvent() override;
  int32_t Warp(Point p) override;
  int32_t Hide() override;
  int32_t Show() override;
  // Events
  std::unique_ptr<EventSource> CreateSource(SourceState state) override;
  std::optional<Event> Create(EventSource* source) override;
  std::optional<Event> CreateMouse(EventSource* source, EventType type, Point at,
                                   MouseButton button) override;
  std::optional<Event> CreateKeyboard(EventSource* source, uint16_t vk, bool down) override;
  std::optional<Event> CreateScrollWheel2(EventSource* source, ScrollUnit unit, uint32_t count,
                                          int32_t w1, int32_t w2, int32_t w3) override;
  std::optional<Event> CreateSystemDefined(Point at, uint64_t modifier_flags, double timestamp,
                                           int64_t window, int16_t subtype, int64_t data1,
                                           int64_t data2) override;
  // Records the event in the journal ("fx":"post"), moves the cursor for mouse events and keeps
  // the held keys and buttons.
  void Post(TapLocation tap, const Event& ev) override;
  uint64_t SourceFlagsState(SourceState state) override;
  // Permissions
  bool IsProcessTrusted(bool prompt) override;
  bool PreflightListenEventAccess() override;
  bool PreflightPostEventAccess() override;
  bool PreflightScreenCaptureAccess() override;
  bool RequestListenEventAccess() override;
  bool RequestPostEventAccess() override;
  bool RequestScreenCaptureAccess() override;
  bool IsSecureEventInputEnabled() override;
  // Session
  std::optional<Dict> CopyCurrentDictionary() override;
  // Workspace
  std::optional<RunningApp> FrontmostApplication() override;
  std::optional<RunningApp> RunningApplication(int32_t pid) override;
  bool OpenURL(const std::string& url) override;
  void AddObserver(NotificationCenter center, const std::string& name,
                   std::function<void()> cb) override;
  // Processes
  std::optional<std::string> ProcessName(int32_t pid) override;
  std::optional<std::vector<WindowInfo>> OnScreenWindows() override;
  // SystemInfo
  OSVersion OperatingSystemVersion() override;
  std::vector<std::string> SetupProblems() override;
  // Pasteboard
  PasteboardAccess AccessBehavior() override;
  int64_t ChangeCount() override;
  std::optional<std::vector<std::string>> Types() override;
  std::optional<std::string> StringForType(const std::string& type) override;
  std::optional<std::string> DataForType(const std::string& type) override;
  std::vector<std::string> ReadFileURLs() override;
  void ClearContents() override;
  bool WriteObjects(const std::vector<Item>& items) override;
  std::optional<std::string> PNGFromTIFF(const std::string& tiff) override;
  std::optional<std::string> TIFFFromPNG(const std::string& png) override;
  // InputSources
  std::optional<InputSource> CurrentKeyboardLayoutSource() override;
  std::optional<InputSource> CurrentASCIICapableKeyboardLayoutSource() override;
  std::vector<InputSource> InstalledSources(const std::string& id) override;
  uint32_t KeyboardType() override;
  uint32_t LayoutType(uint32_t keyboard_type) override;
  int32_t TranslateKey(const std::string& layout_data, uint16_t vk, uint32_t mods,
                       uint32_t keyboard_type, uint32_t* dead_state, size_t max_len, size_t* len,
                       char16_t* out) override;
  // ScreenCapture: answers arrive on the simulation's own thread after `capture.delay_s`.
  void GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler done) override;
  void CaptureImage(const ScreenshotRequest& request, ImageHandler done) override;
  bool LookupDisplayCreateImageForRect() override;
  std::optional<PixelImage> DisplayCreateImageForRect(uint32_t display, Rect local) override;
  // HIDLockState
  std::optional<bool> CapsLock() override;
  bool SetCapsLock(bool on) override;
  // Preferences
  std::optional<bool> BoolValue(const std::string& key, const std::string& domain) override;
  double DoubleClickInterval() override;
  // Timing: CLOCK_MONOTONIC (which, like the raw uptime clock, stops while suspended).
  uint64_t UptimeRawNs() override;
  uint64_t AbsoluteTime() override;
  Timebase TimebaseInfo() override;
  void WaitUntil(uint64_t deadline) override;
  bool SetThreadTimeConstraint(const TimeConstraint& policy) override;
  double SystemUptime() override;
  // EventTaps: taps are refused without the Accessibility permission. Each tap's events are
  // handed to its run loop's `perform`; user input waits for the verdict, the helper's own
  // posted events loop back without waiting.
  Tap CreateTap(uint64_t mask, EventTaps::Callback callback) override;
  void AddSource(Tap tap, std::function<void(std::function<void()>)> perform) override;
  void RemoveSource(Tap tap) override;
  bool IsValid(Tap tap) override;
  bool IsEnabled(Tap tap) override;
  void Enable(Tap tap, bool on) override;
  int32_t AssociateMouseAndCursor(bool on) override;
  std::optional<bool> CursorIsVisible() override;
  std::optional<int32_t> SetCursorInBackground() override;

  // ---- Scripted user input ----
  // Delivers one user event to the taps as the window server would (on the tap's thread, waiting
  // at most `wait_s` for the verdict), journals the verdict ("passed", "swallowed", "untapped")
  // and applies what the system does with a passed event. Returns the verdict.
  std::string DeliverUserEvent(uint32_t type, const Event& event,
                               const std::optional<AppKitEvent>& appkit, double wait_s = 5.0);
  // Applies one user-input command of the control channel (sim_control.h): "key", "flags",
  // "button", "move", "wheel", "media", "gesture", "tablet", "tap.disable", "tap.invalidate".
  // An error text, empty on success.
  std::string ApplyInputCommand(const std::string& what, std::string_view line);

 private:
  struct SimTap {
    Tap id = 0;
    uint64_t mask = 0;
    EventTaps::Callback callback;
    std::function<void(std::function<void()>)> perform;
    bool enabled = false;
    bool valid = true;
  };
  // The tap that takes events of `type`, if any (a copy, taken under the lock).
  std::optional<SimTap> TapForLocked(uint32_t type) const;
  // The point itself when a display holds it, else the nearest point of the nearest display.
  Point KeptOnScreen(Point p);
  // Hands a posted event to the taps without waiting (the helper's own events come back).
  void LoopBack(const Event& event);
  std::optional<Event> NewEventLocked(EventSource* source, EventType type, Point at);
  struct Observer {
    NotificationCenter center;
    std::string name;
    std::function<void()> cb;
  };
  struct Callback {
    ReconfigurationCallback cb;
    void* user_info;
  };

  const SimDisplay* FindLocked(uint32_t display) const;
  std::optional<InputSource> SourceLocked(const std::optional<std::string>& id) const;
  // Appends one journal line: {"ns":<now>,"fx":<fx>,<fields_json>}. `fields_json` is either
  // empty or a comma-led list of members.
  void JournalLocked(std::string_view fx, std::string_view fields_json);

  // The colour of device pixel (px, py) of a display, as RGBA.
  static uint32_t PixelAt(const SimDisplay& d, int64_t px, int64_t py);
  // Runs `fn` on the answer thread `delay_s` from now (never when the simulation ends first).
  void Answer(double delay_s, std::function<void()> fn);

  mutable std::mutex mu_;
  SimDesktop desktop_;
  int journal_fd_ = -1;
  std::vector<Observer> observers_;
  std::vector<Callback> callbacks_;
  std::vector<SimTap> taps_;
  Tap next_tap_ = 1;

  // The thread of the capture services' answers, started on first use, joined at destruction.
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> answers_;
  bool answer_stop_ = false;
  std::thread answer_thread_;

  Platform platform_;
};

}  // namespace tapmill::helper::platform
