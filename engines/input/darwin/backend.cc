// Creation, supervision, replay and liveness of the macOS backend.
#include "engines/input/darwin/backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "engines/input/darwin/keys.h"

namespace tapmill::darwin {

const common::Error ErrNotReady = common::Error::New("the input helper did not get ready");
const common::Error ErrClosing = common::Error::New("darwin: the backend is closing");
const common::Error ErrNoCapability = common::Error::New("darwin: the input helper does not have this capability");

namespace {

int64_t RoundMs(int64_t ns) { return (ns + 500'000) / 1'000'000 * 1'000'000; }

std::string Dur(int64_t ns) { return common::FormatDuration(ns); }

}  // namespace

Tuning DefaultTuning() { return Tuning{}; }

Backend::Backend(Launcher launch, common::Logger log, Tuning tune)
    : launch_(std::move(launch)), log_(std::move(log)), tune_(tune), events_(tune.eventQueue) {}

Backend::~Backend() { (void)Close(); }

void Backend::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

common::Result<std::unique_ptr<Backend>> NewBackend(Launcher launch, common::Logger log, Tuning tune) {
  std::unique_ptr<Backend> b(new Backend(std::move(launch), std::move(log), tune));
  common::Result<std::shared_ptr<Conn>> c = b->StartHelper();
  std::shared_ptr<Conn> first;
  if (c.ok()) {
    first = *c;
  } else if (common::Is(c.error(), ErrNotReady)) {
    b->NoteStartFailure(c.error());
  } else {
    return c.error();
  }
  {
    std::lock_guard<std::mutex> lock(b->mu_);
    b->c_ = first;
  }
  Backend* p = b.get();
  p->Go([p, first] {
    common::SetThreadName("qv-input.sup");
    p->Supervise(first);
  });
  p->Go([p] {
    common::SetThreadName("qv-input.disp");
    p->Dispatch();
  });
  p->Go([p] { p->Watch(); });
  p->Go([p] { p->Pinger(); });
  p->Go([p] { p->StallWatch(); });
  p->Go([p] { p->Sessions(); });
  p->Go([p] { p->SchedEvents(); });
  p->Go([p] {
    common::SetThreadName("qv-input.kept");
    p->ReleaseKept();
  });
  return b;
}

common::Result<std::unique_ptr<Backend>> New(const std::string& path, common::LogFunc log) {
  if (common::Error err = CheckHelperPath(path)) return err;
  common::Logger logger(log ? std::move(log) : common::LogFunc([](common::Level, std::string_view) {}));
  return NewBackend(ExecLauncher(path, {}, logger), logger, DefaultTuning());
}

std::shared_ptr<Conn> Backend::CurrentConn() {
  std::lock_guard<std::mutex> lock(mu_);
  return c_;
}

common::Result<std::shared_ptr<Conn>> Backend::StartHelper() {
  common::Result<std::unique_ptr<Proc>> p = launch_();
  if (!p.ok()) return common::Errorf("darwin: starting input helper: {}", p.error());
  // After the helper's end its output gets quitTimeout to reach its end, as after a kill.
  auto c = std::make_shared<Conn>(std::move(*p), tune_.maxLine, log_, tune_.quitTimeout, tune_.hangAfter);
  std::weak_ptr<Conn> wc = c;
  c->SetOnEvent([this, wc](Inbound& in) {
    if (in.Ev == "sched.posted" || in.Ev == "sched.end") {
      if (std::shared_ptr<Conn> cc = wc.lock()) OnSched(cc, in);
      return;
    }
    OnEvent(in);
  });
  c->Start();

  const common::Waitable* sources[] = {&done_, &c->Hello(), &c->Done()};
  const int which = common::WaitAny(sources, common::MonoNowNs() + tune_.helloTimeout);
  auto abandon = [&] {
    (void)c->P().Kill();
    c->Done().Wait();
    (void)c->P().Wait();
  };
  if (which == 0) {
    abandon();
    return ErrClosing;
  }
  if (which < 0) {
    abandon();
    return common::Errorf("darwin: input helper did not start within {}: {}", Dur(tune_.helloTimeout), ErrNotReady);
  }
  if (which == 2 && !c->Hello().Ready()) {
    common::Error werr = c->P().Wait();
    std::string why = "no hello";
    if (common::Error rerr = c->Err()) {
      why = rerr.Message();
    } else if (werr) {
      why = werr.Message();
    }
    return common::Errorf("darwin: input helper exited before it was ready: {}: {}", why, ErrNotReady);
  }
  Inbound hello = *c->Hello().TryPop();
  if (hello.Proto != 1) {
    c->Shutdown(tune_.quitTimeout);
    return common::Newf("darwin: input helper {} speaks protocol {}, this engine speaks {}", hello.Version, hello.Proto,
                        1);
  }
  const std::string engine_hash = KeymapHash();
  const bool keymap_ok = hello.Keymap == engine_hash;
  if (!keymap_ok) {
    log_.Warnf("input helper {} has different key tables (hash {}, engine {}): rebuild it from this source tree",
               hello.Version, hello.Keymap, engine_hash);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t restarts = info_.Restarts;
    info_ = HelperInfo{hello.Version, hello.Proto, hello.PID, hello.Arch, hello.OS, restarts, keymap_ok, hello.Name,
                       hello.Caps};
    start_err_ = {};
    start_fails_ = 0;
    if (hello.Status) {
      status_ = *hello.Status;
      have_status_ = true;
    }
  }
  if (hello.Displays) SetDisplays(hello.Displays);
  log_.Infof("input helper {} started (pid {}, {}, macOS {})", hello.Version, hello.PID, hello.Arch, hello.OS);
  return c;
}

void Backend::NoteStartFailure(const common::Error& err) {
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    start_err_ = err;
    n = ++start_fails_;
  }
  const common::Level level = (n <= 3 || n % 30 == 0) ? common::Level::kError : common::Level::kDebug;
  log_.Log(level, fmt::format("{}; retrying (attempt {})", err.Message(), n));
}

bool Backend::Sleep(int64_t d) { return !done_.WaitForNs(d); }

int64_t Backend::StalledFor() const {
  const int64_t since = busy_since_.load();
  if (since == 0) return 0;
  return common::MonoNowNs() - since;
}

void Backend::Supervise(std::shared_ptr<Conn> c) {
  int64_t backoff = tune_.backoffMin;
  for (;;) {
    if (c) {
      // The stable-run measure is monotonic: a sleep or a clock step changes nothing.
      const int64_t t = common::MonoNowNs();
      c->Done().Wait();
      const common::Error werr = c->P().Wait();
      bool closed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (c_ == c) c_.reset();
        closed = closed_;
      }
      if (closed) return;
      SchedLost(c);
      if (common::MonoNowNs() - t >= tune_.stableAfter) backoff = tune_.backoffMin;
      std::string why = "closed its output";
      if (common::Error rerr = c->Err()) {
        why = rerr.Message();
      } else if (werr) {
        why = werr.Message();
      }
      log_.Errorf("input helper exited ({}); restarting in {}", why, Dur(backoff));
    }
    std::shared_ptr<Conn> nc;
    for (;;) {
      if (!Sleep(backoff)) return;
      common::Result<std::shared_ptr<Conn>> r = StartHelper();
      if (!r.ok() && r.error() == ErrClosing) return;
      backoff = std::min(2 * backoff, tune_.backoffMax);
      if (r.ok()) {
        nc = *r;
        break;
      }
      NoteStartFailure(r.error());
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) {
        lock.unlock();
        nc->Shutdown(tune_.quitTimeout);
        return;
      }
      c_ = nc;
      if (c) ++info_.Restarts;
    }
    Replay(nc);
    c = nc;
  }
}

void Backend::Replay(const std::shared_ptr<Conn>& c) {
  std::map<std::string, std::string> options;
  std::optional<std::vector<input::Hotkey>> hotkeys;
  bool started, captured;
  std::vector<uint16_t> keys;
  std::vector<int64_t> btns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    options = options_;
    hotkeys = hotkeys_;
    started = started_;
    captured = captured_;
    keys = SortedKeys(held_keys_);
    btns = SortedKeys(held_btns_);
    held_keys_.clear();
    held_btns_.clear();
    kept_keys_.clear();
    kept_btns_.clear();
  }
  const int64_t t = tune_.callTimeout;
  if (!options.empty()) {
    Params p(options.begin(), options.end());
    if (common::Error err = c->Call("options", p, t)) log_.Warnf("restoring helper options: {}", err.Message());
  }
  if (!keys.empty() || !btns.empty()) {
    if (common::Error err = c->Call("releaseAll", {{"buttons", JsonText(btns)}, {"keys", JsonText(keys)}}, t)) {
      log_.Warnf("releasing keys held by the previous helper: {}", err.Message());
      // Still held as far as anyone knows: the next helper releases them.
      std::lock_guard<std::mutex> lock(mu_);
      held_keys_.insert(keys.begin(), keys.end());
      held_btns_.insert(btns.begin(), btns.end());
    } else {
      log_.Infof("released {} keys and {} buttons held by the previous helper", keys.size(), btns.size());
    }
  }
  if (hotkeys) {
    if (common::Error err = c->Call("hotkeys", {{"keys", JsonText(*hotkeys)}}, t)) {
      log_.Warnf("restoring hotkeys: {}", err.Message());
    }
  }
  if (started) {
    if (common::Error err = c->Call("start", {}, t)) log_.Warnf("restarting capture of local events: {}", err.Message());
  }
  if (captured) {
    if (common::Error err = c->Call("capture", {{"on", "true"}}, t)) {
      log_.Warnf("restoring capture: {}", err.Message());
      {
        std::lock_guard<std::mutex> lock(mu_);
        captured_ = false;
      }
      NotifyReleased();
    }
  }
}

void Backend::Pinger() {
  // One ping at a time runs on its own task, so a helper that does not answer cannot hold up
  // the checks below.
  common::BoundedQueue<std::shared_ptr<Conn>> ping_q(1);
  std::thread worker([this, &ping_q] {
    while (std::optional<std::shared_ptr<Conn>> c = ping_q.Pop(&done_)) {
      if (!(*c)->Call("ping", {}, tune_.hangAfter)) (*c)->LastPong().store(common::MonoNowNs());
      ping_in_flight_.store(false);
      c->reset();
    }
  });
  while (Sleep(tune_.pingEvery)) {
    std::shared_ptr<Conn> c = CurrentConn();
    if (!c) continue;
    const int64_t now = common::MonoNowNs();
    if (StalledFor() > tune_.stallRelease) {
      // The engine, not the helper, is slow: its silence does not count.
      c->LastPong().store(now);
      continue;
    }
    const int64_t silent = now - c->LastPong().load();
    if (silent > tune_.hangAfter) {
      log_.Errorf("input helper has not answered for {}; restarting it", Dur(RoundMs(silent)));
      c->LastPong().store(now);
      (void)c->P().Kill();
      continue;
    }
    if (!ping_in_flight_.exchange(true)) {
      if (!ping_q.TryPush(c)) ping_in_flight_.store(false);
    }
  }
  ping_q.Close();
  worker.join();
}

void Backend::StallWatch() {
  while (Sleep(tune_.stallCheck)) {
    const int64_t stalled = StalledFor();
    if (stalled <= tune_.stallRelease) continue;
    bool was;
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was = captured_;
      captured_ = false;
      c = c_;
    }
    if (!was) continue;
    log_.Errorf(
        "the engine has not taken input events for {} while this Mac's keyboard and mouse were captured; releasing "
        "them",
        Dur(RoundMs(stalled)));
    if (c) {
      Go([this, c] {
        if (common::Error err = c->Call("capture", {{"on", "false"}}, tune_.callTimeout)) {
          log_.Warnf("releasing capture: {} (the helper's watchdog releases it)", err.Message());
        }
      });
    }
    NotifyReleased();
  }
}

common::Error Backend::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    c = std::move(c_);
  }
  done_.Raise();
  if (c) c->Shutdown(tune_.quitTimeout);
  // Tasks may start short tasks of their own until they notice the end.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lock(threads_mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (std::thread& t : ts) t.join();
  }
  return {};
}

HelperInfo Backend::Info() {
  std::lock_guard<std::mutex> lock(mu_);
  return info_;
}

}  // namespace tapmill::darwin
