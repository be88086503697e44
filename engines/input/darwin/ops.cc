// The backend's answers to the engine's calls: each one request to the current helper plus the
// bookkeeping that lets the next helper be given the engine's state.
#include <algorithm>

#include <fmt/format.h>

#include "common/key_table.h"
#include "common/text.h"
#include "common/time.h"
#include "engines/input/darwin/backend.h"
#include "engines/input/darwin/keys.h"

namespace tapmill::darwin {

namespace {

constexpr uint16_t kCapsLock = 0x39;

// Left Control to right GUI.
bool IsModifier(uint16_t usage) { return usage >= 0xE0 && usage <= 0xE7; }

common::Result<std::string> InjectMessage(const input::Event& e) {
  std::string msg;
  common::json::Writer w(msg);
  w.BeginObject();
  w.Key("op");
  w.String("inject");
  WriteWireEvent(w, e);
  w.EndObject();
  if (w.error()) return common::Errorf("darwin: encoding request: {}", w.error());
  return msg;
}

// The wire event's members alone, for a request that carries an id.
common::Result<std::string> WireMembers(const input::Event& e) {
  std::string text;
  common::json::Writer w(text);
  w.BeginObject();
  WriteWireEvent(w, e);
  w.EndObject();
  if (w.error()) return common::Errorf("darwin: encoding request: {}", w.error());
  return text.substr(1, text.size() - 2);
}

// A press the helper posts as a media key (a consumer-page media key, or keyboard-page Mute,
// Volume Up or Volume Down): its main thread posts it, and gives it up when it does not take it
// in time, so the engine asks for the answer to learn whether the key went out.
bool MediaPress(const input::Event& e) {
  if (!e.Down) return false;
  if (e.Kind == "media") return true;
  return e.Kind == "key" && common::KeyboardMediaType(e.Usage) >= 0;
}

}  // namespace

common::Error CheckInject(const input::Event& e) {
  const std::string& k = e.Kind;
  if (k == "key") {
    if (e.Usage == 0 && e.Text.empty()) return common::Error::New("darwin: inject: key event without usage or text");
    return {};
  }
  if (k == "rel" || k == "move" || k == "wheel") return {};
  if (k == "media") {
    if (e.Usage == 0) return common::Error::New("darwin: inject: media event without usage");
    return {};
  }
  if (k == "button") {
    if (e.Button < 1 || e.Button > 32) return common::Newf("darwin: inject: button {} out of range", e.Button);
    return {};
  }
  if (k == "gesture") return common::Errorf("darwin: inject {}: {}", k, input::ErrUnsupported);
  return common::Newf("darwin: cannot inject {} events", common::Quote(k));
}

common::Error Backend::CallHelper(std::string_view op, const Params& params, int64_t timeout, Inbound* reply,
                                  const common::StopSignal* stop) {
  std::shared_ptr<Conn> c = CurrentConn();
  if (!c) return ErrNotRunning;
  return c->Call(op, params, timeout, reply, stop);
}

common::Error Backend::Start(input::Sink sink) {
  if (!sink) return common::Error::New("darwin: Start needs a sink");
  sink_.store(std::make_shared<input::Sink>(std::move(sink)));
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
  }
  Inbound reply;
  if (common::Error err = CallHelper("start", {}, tune_.callTimeout, &reply)) {
    if (err == ErrNotRunning) return {};  // the next helper gets start from the replay
    return err;
  }
  if (!reply.Tap) {
    log_.Warnf("the event tap is not installed yet: grant Accessibility to {}; capture starts by itself afterwards",
               input::ProductName());
  }
  return {};
}

bool HoldsKey(const input::Event& e) { return e.Usage != 0 && e.Usage != kCapsLock && !e.Repeat; }

void Backend::TrackHeld(const input::Event& e) {
  // Pressed again or released: the engine has the key back in hand, and a release a stop kept
  // for it is no longer due.
  if (e.Kind == "key") {
    if (!HoldsKey(e)) return;
    kept_keys_.erase(e.Usage);
    if (e.Down) {
      held_keys_.insert(e.Usage);
    } else {
      held_keys_.erase(e.Usage);
    }
  } else if (e.Kind == "button") {
    kept_btns_.erase(e.Button);
    if (e.Down) {
      held_btns_.insert(e.Button);
    } else {
      held_btns_.erase(e.Button);
    }
  }
}

common::Error Backend::Inject(const input::Event& e) { return InjectWith(e, nullptr); }

common::Error Backend::Inject(const input::Event& e, const common::StopSignal& stop) { return InjectWith(e, &stop); }

common::Error Backend::InjectWith(const input::Event& e, const common::StopSignal* stop) {
  if (common::Error err = CheckInject(e)) return err;
  std::shared_ptr<Conn> c;
  bool was_held = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!c_) return ErrNotRunning;
    c = c_;
    if (e.Kind == "key") was_held = held_keys_.count(e.Usage) > 0;
    if (e.Kind == "button") was_held = held_btns_.count(e.Button) > 0;
    TrackHeld(e);
  }
  if (MediaPress(e)) {
    common::Result<std::string> members = WireMembers(e);
    if (!members.ok()) return members.error();
    common::Error err = c->CallWithMembers("inject", *members, tune_.callTimeout, nullptr, stop);
    // The helper refuses only what it did not post (it answers after the key went out).
    if (common::As<HelperError>(err) != nullptr) return common::Error::Wrap(err.Message(), {err, input::ErrNotPosted});
    return err;
  }
  common::Result<std::string> msg = InjectMessage(e);
  if (!msg.ok()) return msg.error();
  common::Error err = c->Send(*msg, stop);
  if (err && !e.Down && was_held) {
    // A release that did not reach the helper: the key stays held, so the next helper's replay
    // releases it instead of leaving it stuck down. One that a stop gave up before any of it
    // went out is also made through this helper once it reads again.
    const bool keep = common::Is(err, common::ErrWriteStopped);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (e.Kind == "key") {
        held_keys_.insert(e.Usage);
        if (keep) kept_keys_.insert(e.Usage);
      }
      if (e.Kind == "button") {
        held_btns_.insert(e.Button);
        if (keep) kept_btns_.insert(e.Button);
      }
    }
    if (keep) (void)kept_ch_.TryPush(true);
  }
  return err;
}

common::Result<std::pair<int64_t, int64_t>> Backend::Cursor() { return CursorWith(nullptr); }

common::Result<std::pair<int64_t, int64_t>> Backend::Cursor(const common::StopSignal& stop) {
  return CursorWith(&stop);
}

common::Result<std::pair<int64_t, int64_t>> Backend::CursorWith(const common::StopSignal* stop) {
  Inbound reply;
  if (common::Error err = CallHelper("cursor", {}, tune_.callTimeout, &reply, stop)) return err;
  return std::pair<int64_t, int64_t>{reply.X, reply.Y};
}

common::Result<std::vector<input::Display>> Backend::Displays() {
  Inbound reply;
  if (common::Error err = CallHelper("displays", {}, tune_.callTimeout, &reply)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err == ErrNotRunning && displays_) return *displays_;
    return err;
  }
  std::vector<input::Display> list = reply.Displays.value_or(std::vector<input::Display>{});
  SetDisplays(list);
  return list;
}

common::Error Backend::SetHotkeys(const std::vector<input::Hotkey>& keys) {
  for (const input::Hotkey& h : keys) {
    if (h.ID.empty()) return common::Error::New("darwin: hotkey without an ID");
    if (h.Usage != 0 && !Reportable(h.Usage)) {
      return common::Newf("darwin: hotkey {}: usage 0x{:02X} is not a key a Mac reports", common::Quote(h.ID), h.Usage);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    hotkeys_ = keys;
  }
  common::Error err = CallHelper("hotkeys", {{"keys", JsonText(keys)}}, tune_.callTimeout);
  if (err == ErrNotRunning) return {};  // the replay sends the list to the next helper
  return err;
}

common::Error Backend::ReleaseAll() { return ReleaseAllWith(nullptr); }

common::Error Backend::ReleaseAll(const common::StopSignal& stop) { return ReleaseAllWith(&stop); }

common::Error Backend::ReleaseAllWith(const common::StopSignal* stop) {
  std::vector<uint16_t> keys;
  std::vector<int64_t> btns;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keys = SortedKeys(held_keys_);
    btns = SortedKeys(held_btns_);
    c = c_;
    if (!c) return ErrNotRunning;  // the sets stay; the replay releases them
    held_keys_.clear();
    held_btns_.clear();
    kept_keys_.clear();
    kept_btns_.clear();
  }
  common::Error err =
      c->Call("releaseAll", {{"buttons", JsonText(btns)}, {"keys", JsonText(keys)}}, tune_.callTimeout, nullptr, stop);
  if (err) {
    // Not known to be released: keep them for the next helper's replay. A stuck modifier is the
    // worst thing a clicker can leave behind. A request that a stop gave up before it went out is
    // also made through this helper once it reads again; one that went out is carried out by the
    // helper when it reads it, so it is not made twice.
    const bool keep = common::Is(err, common::ErrWriteStopped);
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_keys_.insert(keys.begin(), keys.end());
      held_btns_.insert(btns.begin(), btns.end());
      if (keep) {
        kept_keys_.insert(keys.begin(), keys.end());
        kept_btns_.insert(btns.begin(), btns.end());
      }
    }
    if (keep) (void)kept_ch_.TryPush(true);
  }
  return err;
}

void Backend::ReleaseKept() {
  while (kept_ch_.Pop(&done_)) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (kept_keys_.empty() && kept_btns_.empty()) continue;
      c = c_;
    }
    if (!c) continue;  // the next helper's replay releases them
    // The answer says the helper has read all that was written before: the releases go out now,
    // not into a full pipe where a press the engine makes meanwhile could overtake them. A helper
    // that does not answer is ended, and the next one's replay releases them.
    if (c->Call("ping", {}, tune_.hangAfter, nullptr, &done_)) continue;
    c->LastPong().store(common::MonoNowNs());
    // Injected releases let go of these alone: the helper's releaseAll would also let go of what
    // the engine has pressed since. Modifiers go last, as the helper's releaseAll orders them.
    // They are claimed while this task holds the helper's turn to write and written before it is
    // given back, so the wire order is the claim order: a press the engine tracks before the claim
    // has taken its key out of the kept ones, and one tracked after it waits for the turn and
    // follows the release.
    std::vector<input::Event> ups;
    bool claimed = false;
    bool replaced = false;
    common::Error encode_err;
    size_t sent = 0;
    common::Error err = c->SendBuilt(
        [&] {
          std::vector<std::string> msgs;
          {
            std::lock_guard<std::mutex> lock(mu_);
            if (c_ != c) {  // the helper that replaced it was given them by its replay
              replaced = true;
              return msgs;
            }
            for (uint16_t k : kept_keys_) {
              if (!IsModifier(k) && held_keys_.erase(k) > 0) ups.push_back(input::KeyEvent(k, 0, false));
            }
            for (int64_t b : kept_btns_) {
              if (held_btns_.erase(b) > 0) ups.push_back(input::ButtonEvent(b, false, 1, 0, 0));
            }
            for (uint16_t k : kept_keys_) {
              if (IsModifier(k) && held_keys_.erase(k) > 0) ups.push_back(input::KeyEvent(k, 0, false));
            }
            kept_keys_.clear();
            kept_btns_.clear();
            claimed = true;
          }
          if (tune_.keptClaimed) tune_.keptClaimed();
          for (const input::Event& e : ups) {
            common::Result<std::string> msg = InjectMessage(e);
            if (!msg.ok()) {
              encode_err = msg.error();
              break;
            }
            msgs.push_back(std::move(*msg));
          }
          return msgs;
        },
        &done_, common::kNoDeadline, &sent);
    if (replaced) continue;
    if (!claimed) {
      // The turn was not had (the backend is closing, or another write held it for the hang
      // limit): nothing was claimed, and they stay held and kept.
      log_.Warnf("releasing what a stop left held: {}", err.Message());
      continue;
    }
    if (ups.empty()) continue;
    if (!err) err = encode_err;  // every message before the one that could not be encoded went out
    if (!err) {
      const size_t keys = static_cast<size_t>(
          std::count_if(ups.begin(), ups.end(), [](const input::Event& e) { return e.Kind == "key"; }));
      log_.Infof("released {} keys and {} buttons left held when a stop cut their release short", keys,
                 ups.size() - keys);
      continue;
    }
    log_.Warnf("releasing what a stop left held: {}", err.Message());
    bool again;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A helper connected meanwhile may have had its replay without them: it is asked as this
      // one was. Otherwise they wait for the next helper's replay.
      again = c_ != nullptr && c_ != c;
      for (size_t i = sent; i < ups.size(); ++i) {
        const input::Event& e = ups[i];
        if (e.Kind == "key") {
          held_keys_.insert(e.Usage);
          if (again) kept_keys_.insert(e.Usage);
        } else {
          held_btns_.insert(e.Button);
          if (again) kept_btns_.insert(e.Button);
        }
      }
    }
    if (again) (void)kept_ch_.TryPush(true);
  }
}

input::Status Backend::Status() {
  HelperStatus s;
  bool have, running;
  common::Error start_err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = status_;
    have = have_status_;
    running = c_ != nullptr;
    start_err = start_err_;
  }
  input::Status st = StatusFrom(have, running, s);
  if (!running && start_err) st.Notes.push_back("The input helper did not start (" + start_err.Message() + "); retrying.");
  return st;
}

common::Result<bool> Backend::RequestPermission(const std::string& perm) {
  Inbound reply;
  if (common::Error err = CallHelper("request", {{"perm", JsonText(perm)}}, tune_.callTimeout, &reply)) return err;
  return reply.Granted;
}

common::Error Backend::OpenSettings(const std::string& perm) {
  if (perm != "accessibility" && perm != "input-monitoring" && perm != "screen-recording") {
    return common::Newf("darwin: unknown permission {}", common::Quote(perm));
  }
  return CallHelper("openSettings", {{"perm", JsonText(perm)}}, tune_.callTimeout);
}

// Nothing in this system calls the operations below; they are answered plainly.
common::Error Backend::Capture(bool on) {
  common::Error err = CallHelper("capture", {{"on", JsonText(on)}}, tune_.callTimeout);
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    captured_ = on;
  }
  return err;
}

input::ChangeSignal* Backend::ClipboardChanged() { return &clip_ch_; }

common::Result<std::vector<input::ClipItem>> Backend::ClipboardRead(const std::vector<std::string>& formats) {
  std::string list;
  common::json::Writer w(list);
  w.BeginArray();
  for (const std::string& f : formats) w.String(f);
  w.EndArray();
  Inbound reply;
  if (common::Error err = CallHelper("clipRead", {{"formats", list}}, tune_.clipTimeout, &reply)) return err;
  return reply.Items;
}

common::Error Backend::ClipboardWrite(const std::vector<input::ClipItem>& items) {
  std::string list;
  common::json::Writer w(list);
  w.BeginArray();
  for (const input::ClipItem& it : items) {
    w.BeginObject();
    w.Key("format");
    w.String(it.Format);
    w.Key("data");
    w.String(common::Base64Encode(it.Data));
    w.EndObject();
  }
  w.EndArray();
  return CallHelper("clipWrite", {{"items", list}}, tune_.clipTimeout);
}

common::Error Backend::Warp(int64_t x, int64_t y) {
  return CallHelper("warp", {{"x", JsonText(x)}, {"y", JsonText(y)}}, tune_.callTimeout);
}

void Backend::WatchDisplays(std::function<void(const std::vector<input::Display>&)> cb) {
  if (!cb) return;
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.push_back(std::move(cb));
}

}  // namespace tapmill::darwin
