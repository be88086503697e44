// A scripted input backend for tests: a cursor that follows a script or the injected moves,
// displays, a status, session changes, hotkeys, failures on demand and a log of everything the
// engine injected or released.
//
// Safe for concurrent use: the engine's run tasks, its handlers and the test thread may call it
// at once. Hooks (on_inject) and the engine's callbacks (sink, session and display watchers) are
// called without the fake's lock held, on the thread that triggered them: the test thread plays
// the backend's delivery and session tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engines/input/input.h"

namespace tapmill::inputtest {

// The operations that can be made to fail.
enum class Op {
  kCapture,
  kClipboardRead,
  kClipboardWrite,
  kClose,
  kCursor,
  kDisplays,
  kInject,
  kReleaseAll,
  kSetHotkeys,
  kStart,
  kWarp,
  kGrab,
  kRequestPermission,
  kOpenSettings,
};

class FakeBackend : public input::Backend,
                    public input::Grabber,
                    public input::SessionWatcher,
                    public input::PermissionAsker {
 public:
  // One injected event, numbered from 1 in injection order.
  struct Injection {
    uint64_t seq = 0;
    input::Event event;
  };
  // One ReleaseAll call with what the engine held at that moment (ascending), and the media keys
  // (consumer usages) the helper held, which it lets go of too.
  struct Release {
    std::vector<uint16_t> keys;
    std::vector<int64_t> buttons;
    uint64_t after_seq = 0;  // the number of the last injection before it
    std::vector<uint16_t> media;
  };

  FakeBackend();
  ~FakeBackend() override;

  // ---- scripting ----
  // The pointer position that Cursor answers.
  void SetCursor(int64_t x, int64_t y);
  // Positions that the next Cursor calls answer one by one; afterwards the last stays.
  void ScriptCursor(std::vector<std::pair<int64_t, int64_t>> positions);
  // Whether an injected "move" moves the cursor (default true). A "button" never does: the helper
  // presses where the pointer is.
  void SetFollowInjected(bool on);
  void SetDisplays(std::vector<input::Display> displays);  // tells the display watchers
  void SetStatus(input::Status status);
  // The next `times` calls of `op` fail with `err` (times < 0: every call until cleared).
  void Fail(Op op, common::Error err, int times = -1);
  void ClearFailures();
  // The screen that Grab reads: an RGBA image in points (scale 1) whose bounds are its place on
  // the screen; what lies outside reads black.
  void SetScreen(vision::Image screen);
  void SetGrabSupport(input::GrabSupport g);
  void SetPermission(const std::string& perm, bool granted);

  // ---- playing the backend's tasks ----
  // Hands one event to the sink given to Start (no-op before Start). Returns false without one.
  bool Deliver(input::Event e);
  // Delivers a press of the registered hotkey `id` (kind "hotkey").
  bool PressHotkey(const std::string& id);
  // Calls every session watcher in registration order with `kind`.
  void SendSession(const std::string& kind);

  // Runs at the start of every Inject, before failures are applied and the event is logged. A
  // returned error fails the call. It may block, stop a run or move the cursor.
  std::function<common::Error(const input::Event&)> on_inject;
  // Runs at the start of every Cursor call.
  std::function<void()> on_cursor;

  // ---- observing ----
  std::vector<Injection> Injected() const;
  std::vector<input::Event> InjectedEvents() const;
  size_t InjectedCount() const;
  std::vector<Release> Releases() const;
  // Keys and buttons the engine holds now through Inject.
  std::set<uint16_t> HeldKeys() const;
  std::set<int64_t> HeldButtons() const;
  // Media keys (consumer usages of "media" events) pressed and not released: the helper holds
  // them, and ReleaseAll lets go of them as it does.
  std::set<uint16_t> HeldMedia() const;
  std::vector<input::Hotkey> Hotkeys() const;  // the last set registered
  int HotkeySets() const;                      // how many SetHotkeys calls succeeded
  bool Started() const;
  bool Closed() const;
  int Calls(Op op) const;  // calls of `op`, failed ones included
  size_t SessionWatchers() const;

  // ---- input::Backend ----
  common::Error Capture(bool on) override;
  input::ChangeSignal* ClipboardChanged() override;
  common::Result<std::vector<input::ClipItem>> ClipboardRead(const std::vector<std::string>& formats) override;
  common::Error ClipboardWrite(const std::vector<input::ClipItem>& items) override;
  common::Error Close() override;
  common::Result<std::pair<int64_t, int64_t>> Cursor() override;
  common::Result<std::vector<input::Display>> Displays() override;
  common::Error Inject(const input::Event& e) override;
  common::Error ReleaseAll() override;
  common::Error SetHotkeys(const std::vector<input::Hotkey>& keys) override;
  common::Error Start(input::Sink sink) override;
  input::Status Status() override;
  common::Error Warp(int64_t x, int64_t y) override;
  void WatchDisplays(std::function<void(const std::vector<input::Display>&)> cb) override;

  // ---- companions ----
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override;
  input::GrabSupport GrabSupport() override;
  void WatchSession(std::function<void(const std::string&)> cb) override;
  common::Result<bool> RequestPermission(const std::string& perm) override;
  common::Error OpenSettings(const std::string& perm) override;

 private:
  struct Failure {
    common::Error err;
    int times = -1;
  };
  // Counts the call and answers the scripted failure, if any. REQUIRES: mu_ held.
  common::Error CallLocked(Op op);

  mutable std::mutex mu_;
  int64_t x_ = 720, y_ = 450;  // the middle of the default display
  std::deque<std::pair<int64_t, int64_t>> cursor_script_;
  bool follow_injected_ = true;
  std::vector<input::Display> displays_;
  input::Status status_;
  std::map<Op, Failure> failures_;
  std::map<Op, int> calls_;
  vision::Image screen_;
  input::GrabSupport grab_support_;
  std::map<std::string, bool> permissions_;
  std::vector<input::ClipItem> clipboard_;
  input::ChangeSignal clip_changed_{1};
  input::Sink sink_;
  bool started_ = false;
  bool closed_ = false;
  std::vector<std::function<void(const std::string&)>> session_watchers_;
  std::vector<std::function<void(const std::vector<input::Display>&)>> display_watchers_;
  std::vector<Injection> injected_;
  std::vector<Release> releases_;
  std::set<uint16_t> held_keys_;
  std::set<int64_t> held_buttons_;
  std::set<uint16_t> held_media_;
  std::vector<input::Hotkey> hotkeys_;
  int hotkey_sets_ = 0;
};

// A backend that also reads single pixels without a grab (input::Pixeler), from the same screen.
class FakePixelBackend : public FakeBackend, public input::Pixeler {
 public:
  common::Result<vision::Color> Pixel(int64_t x, int64_t y) override;
  int PixelCalls() const;

 private:
  mutable std::mutex pmu_;
  int pixel_calls_ = 0;
};

}  // namespace tapmill::inputtest
