#include "engines/input/inputtest/fake_backend.h"

#include <algorithm>

namespace tapmill::inputtest {

FakeBackend::FakeBackend() {
  grab_support_.OK = true;
  status_.CanCapture = true;
  status_.CanInject = true;
  status_.Session = "macos";
  input::Display d;
  d.ID = "main";
  d.Name = "Built-in Display";
  d.W = 1440;
  d.H = 900;
  d.WPix = 2880;
  d.HPix = 1800;
  d.Scale = 2;
  d.Primary = true;
  displays_.push_back(d);
}

FakeBackend::~FakeBackend() = default;

common::Error FakeBackend::CallLocked(Op op) {
  calls_[op]++;
  auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  common::Error err = it->second.err;
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  return err;
}

void FakeBackend::SetCursor(int64_t x, int64_t y) {
  std::lock_guard lock(mu_);
  x_ = x;
  y_ = y;
  cursor_script_.clear();
}

void FakeBackend::ScriptCursor(std::vector<std::pair<int64_t, int64_t>> positions) {
  std::lock_guard lock(mu_);
  cursor_script_.assign(positions.begin(), positions.end());
}

void FakeBackend::SetFollowInjected(bool on) {
  std::lock_guard lock(mu_);
  follow_injected_ = on;
}

void FakeBackend::SetDisplays(std::vector<input::Display> displays) {
  std::vector<std::function<void(const std::vector<input::Display>&)>> watchers;
  {
    std::lock_guard lock(mu_);
    displays_ = displays;
    watchers = display_watchers_;
  }
  for (auto& w : watchers) w(displays);
}

void FakeBackend::SetStatus(input::Status status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void FakeBackend::Fail(Op op, common::Error err, int times) {
  std::lock_guard lock(mu_);
  if (times == 0) return;
  failures_[op] = Failure{std::move(err), times};
}

void FakeBackend::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeBackend::SetScreen(vision::Image screen) {
  std::lock_guard lock(mu_);
  screen_ = std::move(screen);
}

void FakeBackend::SetGrabSupport(input::GrabSupport g) {
  std::lock_guard lock(mu_);
  grab_support_ = std::move(g);
}

void FakeBackend::SetPermission(const std::string& perm, bool granted) {
  std::lock_guard lock(mu_);
  permissions_[perm] = granted;
}

bool FakeBackend::Deliver(input::Event e) {
  input::Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return false;
  if (e.Time.IsZero()) e.Time = common::NowLocal();
  sink(e);
  return true;
}

bool FakeBackend::PressHotkey(const std::string& id) {
  input::Event e;
  e.Kind = "hotkey";
  e.ID = id;
  return Deliver(std::move(e));
}

void FakeBackend::SendSession(const std::string& kind) {
  std::vector<std::function<void(const std::string&)>> watchers;
  {
    std::lock_guard lock(mu_);
    watchers = session_watchers_;
  }
  for (auto& w : watchers) w(kind);
}

std::vector<FakeBackend::Injection> FakeBackend::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

std::vector<input::Event> FakeBackend::InjectedEvents() const {
  std::lock_guard lock(mu_);
  std::vector<input::Event> out;
  out.reserve(injected_.size());
  for (const Injection& i : injected_) out.push_back(i.event);
  return out;
}

size_t FakeBackend::InjectedCount() const {
  std::lock_guard lock(mu_);
  return injected_.size();
}

std::vector<FakeBackend::Release> FakeBackend::Releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

std::set<uint16_t> FakeBackend::HeldKeys() const {
  std::lock_guard lock(mu_);
  return held_keys_;
}

std::set<int64_t> FakeBackend::HeldButtons() const {
  std::lock_guard lock(mu_);
  return held_buttons_;
}

std::set<uint16_t> FakeBackend::HeldMedia() const {
  std::lock_guard lock(mu_);
  return held_media_;
}

std::vector<input::Hotkey> FakeBackend::Hotkeys() const {
  std::lock_guard lock(mu_);
  return hotkeys_;
}

int FakeBackend::HotkeySets() const {
  std::lock_guard lock(mu_);
  return hotkey_sets_;
}

bool FakeBackend::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool FakeBackend::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeBackend::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

size_t FakeBackend::SessionWatchers() const {
  std::lock_guard lock(mu_);
  return session_watchers_.size();
}

common::Error FakeBackend::Capture(bool) {
  std::lock_guard lock(mu_);
  return CallLocked(Op::kCapture);
}

input::ChangeSignal* FakeBackend::ClipboardChanged() { return &clip_changed_; }

common::Result<std::vector<input::ClipItem>> FakeBackend::ClipboardRead(const std::vector<std::string>& formats) {
  std::lock_guard lock(mu_);
  if (common::Error e = CallLocked(Op::kClipboardRead)) return e;
  std::vector<input::ClipItem> out;
  for (const input::ClipItem& c : clipboard_) {
    if (formats.empty() || std::find(formats.begin(), formats.end(), c.Format) != formats.end()) out.push_back(c);
  }
  return out;
}

common::Error FakeBackend::ClipboardWrite(const std::vector<input::ClipItem>& items) {
  {
    std::lock_guard lock(mu_);
    if (common::Error e = CallLocked(Op::kClipboardWrite)) return e;
    clipboard_ = items;
  }
  clip_changed_.TryPush(true);
  return {};
}

common::Error FakeBackend::Close() {
  std::lock_guard lock(mu_);
  if (common::Error e = CallLocked(Op::kClose)) return e;
  closed_ = true;
  return {};
}

common::Result<std::pair<int64_t, int64_t>> FakeBackend::Cursor() {
  if (on_cursor) on_cursor();
  std::lock_guard lock(mu_);
  if (common::Error e = CallLocked(Op::kCursor)) return e;
  if (!cursor_script_.empty()) {
    std::tie(x_, y_) = cursor_script_.front();
    cursor_script_.pop_front();
  }
  return std::pair{x_, y_};
}

common::Result<std::vector<input::Display>> FakeBackend::Displays() {
  std::lock_guard lock(mu_);
  if (common::Error e = CallLocked(Op::kDisplays)) return e;
  return displays_;
}

common::Error FakeBackend::Inject(const input::Event& e) {
  if (on_inject) {
    if (common::Error err = on_inject(e)) {
      std::lock_guard lock(mu_);
      calls_[Op::kInject]++;
      return err;
    }
  }
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kInject)) return err;
  // What the engine holds, as the helper backend tracks it: Caps Lock and auto-repeats never
  // count as held keys.
  if (e.Kind == "key" && e.Usage != 0 && e.Usage != 0x39 && !e.Repeat) {
    if (e.Down) {
      held_keys_.insert(e.Usage);
    } else {
      held_keys_.erase(e.Usage);
    }
  } else if (e.Kind == "button") {
    if (e.Down) {
      held_buttons_.insert(e.Button);
    } else {
      held_buttons_.erase(e.Button);
    }
  } else if (e.Kind == "media" && e.Usage != 0) {
    // What the helper holds: a media key pressed and not released.
    if (e.Down) {
      held_media_.insert(e.Usage);
    } else {
      held_media_.erase(e.Usage);
    }
  }
  // As the helper does: a move takes the pointer along; a button acts where the pointer is and
  // leaves it there, whatever position the event names.
  if (follow_injected_ && e.Kind == "move") {
    x_ = e.X;
    y_ = e.Y;
  }
  injected_.push_back(Injection{injected_.size() + 1, e});
  return {};
}

common::Error FakeBackend::ReleaseAll() {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kReleaseAll)) return err;
  releases_.push_back(Release{{held_keys_.begin(), held_keys_.end()},
                              {held_buttons_.begin(), held_buttons_.end()},
                              injected_.size(),
                              {held_media_.begin(), held_media_.end()}});
  held_keys_.clear();
  held_buttons_.clear();
  held_media_.clear();  // as the helper lets go of every media key it holds
  return {};
}

common::Error FakeBackend::SetHotkeys(const std::vector<input::Hotkey>& keys) {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kSetHotkeys)) return err;
  hotkeys_ = keys;
  hotkey_sets_++;
  return {};
}

common::Error FakeBackend::Start(input::Sink sink) {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kStart)) return err;
  sink_ = std::move(sink);
  started_ = true;
  return {};
}

input::Status FakeBackend::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

common::Error FakeBackend::Warp(int64_t x, int64_t y) {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kWarp)) return err;
  x_ = x;
  y_ = y;
  return {};
}

void FakeBackend::WatchDisplays(std::function<void(const std::vector<input::Display>&)> cb) {
  if (!cb) return;
  std::lock_guard lock(mu_);
  display_watchers_.push_back(std::move(cb));
}

common::Result<vision::Image> FakeBackend::Grab(const vision::Rectangle& r) {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kGrab)) return err;
  vision::Rectangle want = r.Canon();
  if (common::Error err = input::CheckGrabRect(want)) return err;
  vision::Image out = vision::Image::New(vision::ColorModel::kRGBA, want);
  for (int y = want.min_y; y < want.max_y; y++) {
    for (int x = want.min_x; x < want.max_x; x++) {
      uint8_t* p = &out.pix[out.Offset(x, y)];
      p[3] = 255;
      if (screen_.model != vision::ColorModel::kRGBA || x < screen_.bounds.min_x || x >= screen_.bounds.max_x ||
          y < screen_.bounds.min_y || y >= screen_.bounds.max_y) {
        continue;
      }
      const uint8_t* s = &screen_.pix[screen_.Offset(x, y)];
      p[0] = s[0];
      p[1] = s[1];
      p[2] = s[2];
    }
  }
  return out;
}

input::GrabSupport FakeBackend::GrabSupport() {
  std::lock_guard lock(mu_);
  return grab_support_;
}

void FakeBackend::WatchSession(std::function<void(const std::string&)> cb) {
  if (!cb) return;
  std::lock_guard lock(mu_);
  session_watchers_.push_back(std::move(cb));
}

common::Result<bool> FakeBackend::RequestPermission(const std::string& perm) {
  std::lock_guard lock(mu_);
  if (common::Error err = CallLocked(Op::kRequestPermission)) return err;
  auto it = permissions_.find(perm);
  return it != permissions_.end() && it->second;
}

common::Error FakeBackend::OpenSettings(const std::string&) {
  std::lock_guard lock(mu_);
  return CallLocked(Op::kOpenSettings);
}

common::Result<vision::Color> FakePixelBackend::Pixel(int64_t x, int64_t y) {
  {
    std::lock_guard lock(pmu_);
    pixel_calls_++;
  }
  auto img = Grab(vision::Rectangle{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + 1),
                                    static_cast<int>(y + 1)});
  if (!img.ok()) return img.error();
  return vision::ColorAt(*img, img->bounds.min_x, img->bounds.min_y);
}

int FakePixelBackend::PixelCalls() const {
  std::lock_guard lock(pmu_);
  return pixel_calls_;
}

}  // namespace tapmill::inputtest
