// What the helper reports unasked: log lines, status, displays, front application, clipboard
// notices, session changes, and the user's input for the engine's sink.
#include <algorithm>

#include "common/time.h"
#include "engines/input/darwin/backend.h"

namespace tapmill::darwin {

namespace {

constexpr const char* kSessionKinds[] = {"lock", "unlock", "sleep", "wake", "screensaver", "screensaver-off",
                                         "user-switch"};

bool PointerKind(const std::string& k) { return k == "rel" || k == "edge" || k == "move" || k == "gesture"; }

input::Event ReleasedEvent() {
  input::Event e;
  e.Kind = "hotkey";
  e.ID = "darwin.released";
  e.Time = common::NowUTC();
  return e;
}

}  // namespace

bool EventFromWire(const Inbound& in, const common::Time& received, input::Event& out) {
  static constexpr const char* kPlain[] = {"key", "rel", "edge", "move", "media", "wheel", "button"};
  out = input::Event{};
  const bool plain = std::find(std::begin(kPlain), std::end(kPlain), in.Ev) != std::end(kPlain);
  if (!plain && in.Ev != "hotkey" && in.Ev != "gesture") return false;
  out.Kind = in.Ev;
  out.X = in.X;
  out.Y = in.Y;
  out.DX = in.DX;
  out.DY = in.DY;
  out.Button = in.B;
  out.Down = in.D;
  out.Clicks = in.C;
  out.Usage = in.U;
  out.Native = in.N;
  out.Mods = in.M;
  out.Repeat = in.R;
  out.Text = in.T;
  out.Pixel = in.P;
  out.Phase = in.Ph;
  out.Edge = in.E;
  out.TS = in.TS;
  out.Time = received;
  if (in.Ev == "hotkey") out.ID = in.HK;
  if (in.Ev == "gesture") out.ID = in.G;
  return true;
}

void Backend::OnEvent(Inbound& in) {
  const std::string& ev = in.Ev;
  if (ev == "log") {
    const std::optional<common::Level> l = common::ParseLevel(in.Level.empty() ? "info" : in.Level);
    log_.Log(l.value_or(common::Level::kInfo), "input helper: " + in.Msg);
    return;
  }
  if (ev == "clip") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      clip_formats_ = in.Formats;
      clip_app_ = in.App;
      clip_time_ = common::NowUTC();
    }
    (void)clip_ch_.TryPush(true);
    return;
  }
  if (ev == "front") {
    std::lock_guard<std::mutex> lock(mu_);
    front_app_ = in.App;
    front_full_ = in.FS;
    front_have_ = true;
    return;
  }
  if (ev == "status") {
    if (in.Status) {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = *in.Status;
      have_status_ = true;
    }
    return;
  }
  if (ev == "session") {
    if (std::find(std::begin(kSessionKinds), std::end(kSessionKinds), in.Kind) == std::end(kSessionKinds)) {
      log_.Debugf("input helper sent an unknown session change: {}", in.Kind);
      return;
    }
    if (!sess_ch_.TryPush(in.Kind)) log_.Warnf("dropped a session change ({}): the engine is not taking them", in.Kind);
    return;
  }
  if (ev == "displays") {
    if (in.Displays) SetDisplays(in.Displays);
    return;
  }
  if (ev == "released") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      captured_ = false;
    }
    log_.Warnf("input helper gave the keyboard and mouse back to this Mac ({})", in.Why);
    NotifyReleased();
    return;
  }
  input::Event e;
  if (!EventFromWire(in, common::NowUTC(), e)) {
    log_.Debugf("input helper sent an unknown event: {}", ev);
    return;
  }
  Deliver(std::move(e));
}

void Backend::Deliver(input::Event e) {
  if (e.Time.IsZero()) e.Time = common::NowUTC();
  const bool pointer = PointerKind(e.Kind);
  if (events_.TryPush(e)) return;
  if (pointer) {
    const uint64_t n = dropped_.fetch_add(1) + 1;
    if (n % 1000 == 1) log_.Warnf("the engine is not taking input events fast enough; dropping pointer motion");
    return;
  }
  // Every other event waits for room (and holds back the reader) unless the backend closes.
  (void)events_.Push(std::move(e), &done_);
}

void Backend::NotifyReleased() {
  if (events_.TryPush(ReleasedEvent())) return;
  rel_pending_.store(true);
  (void)rel_ch_.TryPush(true);
}

void Backend::Dispatch() {
  const common::Waitable* sources[] = {&done_, &events_, &rel_ch_};
  for (;;) {
    const int i = common::WaitAny(sources);
    if (i == 0) return;
    if (i == 1) {
      if (std::optional<input::Event> e = events_.TryPop()) ToSink(*e);
    } else {
      (void)rel_ch_.TryPop();
    }
    if (rel_pending_.exchange(false)) ToSink(ReleasedEvent());
  }
}

void Backend::ToSink(const input::Event& e) {
  std::shared_ptr<input::Sink> sink = sink_.load();
  if (!sink || !*sink) return;
  busy_since_.store(common::MonoNowNs());
  (*sink)(e);
  busy_since_.store(0);
}

void Backend::Sessions() {
  while (std::optional<std::string> kind = sess_ch_.Pop(&done_)) {
    std::vector<std::function<void(const std::string&)>> fns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fns = session_fns_;
    }
    for (auto& fn : fns) fn(*kind);
  }
}

void Backend::WatchSession(std::function<void(const std::string&)> cb) {
  if (!cb) return;
  std::lock_guard<std::mutex> lock(mu_);
  session_fns_.push_back(std::move(cb));
}

void Backend::SetDisplays(const std::optional<std::vector<input::Display>>& list) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = list != displays_;
    displays_ = list;
  }
  if (changed) (void)disp_ch_.TryPush(true);
}

void Backend::Watch() {
  while (disp_ch_.Pop(&done_)) {
    std::vector<input::Display> list;
    std::vector<std::function<void(const std::vector<input::Display>&)>> watchers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (displays_) list = *displays_;
      watchers = watchers_;
    }
    for (auto& w : watchers) w(list);
  }
}

input::Status StatusFrom(bool have_status, bool running, const HelperStatus& s) {
  input::Status st;
  st.Session = "macos";
  if (have_status) {
    st.CanCapture = s.Tap;
    st.CanInject = s.Post;
    st.NeedsPermission = s.Need;
    if (s.Secure) st.SecureInput = s.SecureApp.empty() ? "unknown application" : s.SecureApp;
    const bool console = s.Console.value_or(true);
    st.Locked = s.Locked || !console;
    st.Notes = s.Notes;
    if (!console) st.Notes.push_back("Another user's session is active on this Mac (fast user switching).");
  }
  if (!running) {
    st.CanCapture = false;
    st.CanInject = false;
    st.Notes.push_back("The input helper is not running; it is being restarted.");
  }
  return st;
}

}  // namespace tapmill::darwin
