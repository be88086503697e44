// Run admission, the run's task and its end, and the safety guard.
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "engines/tapmill/core/engine.h"

namespace tapmill::core {

namespace {
constexpr int64_t kSecond = 1'000'000'000;

bool NaturalEnd(const std::string& reason) {
  return reason == "Finished" || reason == "Macro finished" || reason == "Playback finished" ||
         reason == "Time limit reached" || reason == "Repeat count reached";
}
}  // namespace

void RunState::halt(const std::string& reason) {
  {
    std::lock_guard lock(mu);
    if (halted_) return;
    halted_ = true;
    reason_ = reason;
  }
  stop.Raise();
}

std::string RunState::Reason() {
  std::lock_guard lock(mu);
  return reason_;
}

bool CancelGate::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  inside_++;
  return true;
}

void CancelGate::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

bool CancelGate::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return inside_ > 0;
}

void CancelGate::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return inside_ == 0; });
}

bool Engine::remoteAvailable() {
  if (!o_.Remote) return false;
  if (auto* a = dynamic_cast<sched::RemoteAvailability*>(o_.Remote.get())) return a->Available();
  return true;
}

common::Result<RunInfo> Engine::start(RunSpec spec) {
  if (!exec_) return ErrNoInput;
  if (!spec.limited && wayland()) return ErrLimitRequired;
  std::optional<std::string> seen;
  bool known = true;
  if (dir_) std::tie(seen, known) = readStopSignal();
  std::shared_ptr<RunState> rs;
  std::vector<std::pair<std::shared_ptr<RunState>, std::thread>> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return common::Error::New("the engine is stopping");
    if (run_) return ErrBusy;
    run_seq_++;
    rs = std::make_shared<RunState>(run_seq_, spec.kind, spec.name, clock_->Now());
    rs->started = o_.Now();
    rs->endAction = spec.endAction;
    rs->scheduled = spec.scheduled;
    rs->remote = spec.remoteOK && !spec.custom && remoteAvailable();
    rs->stopSeen = seen;
    rs->stopKnown = known;
    int64_t countdown = spec.countdown ? settings_.Safety.CountdownSec : 0;
    if (countdown > 0) rs->state = "countdown";
    const std::shared_ptr<RunState> admitted_before = last_admitted_;
    const bool paused_before = user_pause_;
    user_pause_ = false;
    run_ = rs;
    last_admitted_ = rs;
    // Runs get a thread of their own, never a pooled one: the local loop binds it for timing.
    std::thread thread;
    try {
      thread = std::thread([this, rs, countdown, spec = std::move(spec)]() mutable {
        common::SetThreadName("run");
        runLoop(rs, countdown, std::move(spec));
      });
    } catch (const std::system_error&) {
      // Admission is undone, or every later start would be refused as busy and waits for this
      // run would never end.
      run_ = nullptr;
      last_admitted_ = admitted_before;
      user_pause_ = paused_before;
      run_seq_--;
      return common::Error::New("cannot start a thread for the run");
    }
    for (auto it = run_threads_.begin(); it != run_threads_.end();) {
      if (it->first->done.Raised()) {
        finished.push_back(std::move(*it));
        it = run_threads_.erase(it);
      } else {
        ++it;
      }
    }
    run_threads_.emplace_back(rs, std::move(thread));
  }
  for (auto& t : finished) t.second.join();
  RunInfo ri = info(*rs);
  emit("run.state", ri);
  return ri;
}

void Engine::runLoop(std::shared_ptr<RunState> rs, int64_t countdown, RunSpec spec) {
  Tracker tracker(exec_.get(), rs->stop);
  // The system may refuse any thread the run starts (its limit on threads or processes): the run
  // then ends with that error and is released, recorded and reported like every other run.
  std::function<void()> end_watch;
  std::string reason;
  common::Error err;
  try {
    auto watch = watchStopDuring(rs);
    if (watch.ok()) {
      end_watch = std::move(*watch);
    } else {
      err = watch.error();
      reason = "Stopped: " + err.Message();
    }
    bool stopped = !watch.ok();
    for (int64_t left = countdown; !stopped && left >= 1; left--) {
      emit("run.countdown", Countdown{rs->id, left});
      if (!clock_->WaitUntil(clock_->Now() + kSecond, rs->stop)) {
        reason = "Stopped";
        stopped = true;
        break;
      }
    }
    if (!stopped) {
      if (countdown > 0) emitRunState("running");
      common::StopSignal stats_stop;
      std::thread stats;
      try {
        stats = std::thread([this, rs, stats_stop] {
          common::SetThreadName("run-stats");
          for (int n = 1; !stats_stop.WaitForNs(o_.StatsEvery); n++) {
            emit("run.stats", info(*rs));
            if (n % 4 == 0) refreshLockFromStatus();
          }
        });
      } catch (const std::system_error&) {
        err = common::Error::New("cannot start a thread for the run's statistics");
        reason = "Stopped: " + err.Message();
      }
      struct StatsEnd {
        common::StopSignal s;
        std::thread& t;
        ~StatsEnd() {
          s.Raise();
          if (t.joinable()) t.join();
        }
      } stats_end{stats_stop, stats};
      if (stats.joinable()) runBody(*rs, tracker, spec, reason, err);
    }
  } catch (...) {
    reason = "Stopped: internal error";
    err = common::Error::New("panic in the run");
    log_.Errorf("run panicked");
  }
  tracker.Release();
  if (end_watch) end_watch();
  std::string asked = rs->Reason();
  if (!asked.empty() && (reason == "Stopped" || reason.empty())) reason = asked;
  if (reason.empty()) reason = "Stopped";
  finish(*rs, reason, err);
}

void Engine::runBody(RunState& rs, Tracker& tracker, RunSpec& spec, std::string& reason, common::Error& err) {
  if (spec.custom) {
    std::function<void()> unbind;
    if (auto* b = dynamic_cast<sched::ThreadBinder*>(clock_.get())) unbind = b->BindThread().release;
    struct Unbind {
      std::function<void()>& f;
      ~Unbind() {
        if (f) f();
      }
    } unbind_end{unbind};
    std::tie(reason, err) = spec.custom(rs, tracker);
    return;
  }
  auto plan = spec.source(clock_->Now());
  if (!plan.ok()) {
    reason = "Stopped: " + plan.error().Message();
    err = plan.error();
    return;
  }
  std::unique_ptr<Guard> guard = newGuard(rs, &tracker, spec.moveStop);
  sched::Hooks hooks;
  hooks.Before = [&](const plan::Action& a) { return guard->before(a); };
  hooks.After = [&](const plan::Action& a, int64_t late) { guard->after(a, late); };
  hooks.Paused = [this] { return paused(); };
  hooks.WaitResume = holdReleasing(&tracker);
  hooks.Poll = [&] { return guard->poll(); };
  hooks.NotPosted = [this, &rs](const plan::Action&, const std::string& why) { notPosted(rs, why); };
  if (rs.remote) {
    model::EngineSettings s = Settings();
    sched::RemoteOptions ro;
    ro.StopConditions.Keys = remoteStopKeys();
    ro.StopConditions.MovePx = spec.moveStop ? static_cast<double>(s.Safety.MoveThreshold()) : 0;
    ro.StopConditions.CornerPx = s.Safety.CornerFailsafe ? 2 : 0;
    ro.Period = spec.periodNs;
    hooks.Poll = nullptr;
    bool at_cursor = spec.atCursor;
    auto over_own = [&guard, at_cursor] { return at_cursor && guard->overOwnWindow(); };
    hooks.Paused = [this, over_own] { return paused() || over_own(); };
    hooks.WaitResume = [this, over_own, &tracker](const common::StopSignal& stop) {
      for (;;) {
        if (over_own() && !paused()) {
          if (stop.WaitForNs(50'000'000)) return false;
          continue;
        }
        if (paused()) return holdReleasing(&tracker)(stop);
        return true;
      }
    };
    std::tie(reason, err) = o_.RunRemote(*clock_, *o_.Remote, **plan, rs.stop, &rs.stats, hooks, ro);
    if (reason == kReasonFailsafe) stopEverywhere(kReasonFailsafe);
    return;
  }
  sched::RunResult r = sched::Run(*clock_, tracker, **plan, rs.stop, &rs.stats, hooks);
  reason = r.Reason;
  err = r.Err;
}

void Engine::notPosted(RunState& rs, const std::string& why) {
  if (std::exchange(rs.toldNotPosted, true)) return;
  log_.Warnf("{} run{}: an action was not posted and counts as skipped: {}", rs.kind,
             rs.name.empty() ? "" : " " + common::Quote(rs.name), why);
}

void Engine::finish(RunState& rs, const std::string& reason, const common::Error& err) {
  sched::View v = rs.stats.Snapshot(clock_->Now());
  Finished f;
  f.ID = rs.id;
  f.Kind = rs.kind;
  f.Name = rs.name;
  f.Reason = reason;
  f.Stats = v;
  {
    std::lock_guard lock(rs.mu);
    f.Cycles = rs.cycles;
  }
  if (NaturalEnd(reason)) f.EndAction = rs.endAction;
  if (err) f.Error = err.Message();
  common::Time ended = o_.Now();
  // A cancel-all of this run's stop cancels whatever session the helper runs: none may act once
  // the run has ended, and one acting is waited for before the slot is freed, so it can never
  // reach the session of the run admitted next. The wait is short: the request is bounded by the
  // run's stop, which was raised before it was sent.
  if (rs.cancels->Close() && o_.OnEndWaitsForCancel) o_.OnEndWaitsForCancel();
  rs.cancels->Drain();
  {
    std::lock_guard lock(mu_);
    if (run_.get() == &rs) run_.reset();
    user_pause_ = false;
  }
  model::HistoryEntry h;
  h.Kind = rs.kind;
  h.Name = rs.name;
  h.Started = rs.started;
  h.Ended = ended;
  h.Reason = reason;
  h.Clicks = v.Clicks;
  h.Actions = v.Actions;
  h.Skipped = v.Skipped;
  h.MeanLate = v.MeanUs;
  h.P95Late = v.P95Us;
  h.MaxLate = v.MaxUs;
  h.Scheduled = rs.scheduled;
  addHistory(h);
  rs.done.Raise();
  emit("run.finished", f);
}

std::pair<RunInfo, bool> Engine::Current() {
  std::shared_ptr<RunState> rs;
  {
    std::lock_guard lock(mu_);
    rs = run_;
  }
  if (!rs) return {RunInfo{}, false};
  return {info(*rs), true};
}

RunInfo Engine::info(RunState& rs) {
  RunInfo ri;
  ri.ID = rs.id;
  ri.Kind = rs.kind;
  ri.Name = rs.name;
  {
    std::lock_guard lock(rs.mu);
    ri.State = rs.state;
    ri.Cycles = rs.cycles;
    ri.Index = rs.index;
  }
  ri.Remote = rs.remote;
  ri.Stats = rs.stats.Snapshot(clock_->Now());
  ri.FloatingStop = wayland();
  return ri;
}

void Engine::emitRunState(const std::string& state) {
  std::shared_ptr<RunState> rs;
  {
    std::lock_guard lock(mu_);
    rs = run_;
  }
  if (!rs) return;
  {
    std::lock_guard lock(rs->mu);
    rs->state = state;
  }
  emit("run.state", info(*rs));
}

void Engine::StopAll(const std::string& reason) {
  stopCurrentRun(reason);
  StopRecording(reason);
}

void Engine::stopCurrentRun(const std::string& reason) {
  std::shared_ptr<RunState> rs;
  {
    std::lock_guard lock(mu_);
    rs = run_;
  }
  if (rs) stopRun(*rs, reason);
}

void Engine::stopRun(RunState& rs, const std::string& reason) {
  rs.halt(reason);
  if (!rs.remote) return;
  auto* c = dynamic_cast<sched::RemoteCanceller*>(o_.Remote.get());
  if (!c) return;
  // A stop returns as soon as it is requested: a helper that has stopped reading must not hold
  // it. The request is bounded by the run's stop, which is raised; the run loop cancels its own
  // session as well, so a refused task (the pool is shut down, no thread) loses nothing, and a
  // task that starts after the run's end began sends nothing (it would cancel the next run's
  // session); the end waits for one that is sending.
  (void)stop_calls_.Submit([c, stop = rs.stop, gate = rs.cancels] {
    if (!gate->Enter()) return;
    (void)c->CancelAll(stop);
    gate->Leave();
  });
}

bool Engine::waitRun(int64_t timeout_ns) {
  std::shared_ptr<RunState> rs;
  {
    std::lock_guard lock(mu_);
    // A run that already left the current slot may still be adding its history entry: its
    // end covers that entry, so callers that read the history afterwards find it.
    rs = run_ ? run_ : last_admitted_;
  }
  if (!rs) return true;
  return rs->done.WaitUntil(common::MonoNowNs() + timeout_ns);
}

// ---- the guard ----

bool InCorner(int64_t x, int64_t y, const std::vector<input::Display>& displays) {
  for (const input::Display& d : displays) {
    if (d.W <= 0 || d.H <= 0) continue;
    if (x < d.X || x >= d.X + d.W || y < d.Y || y >= d.Y + d.H) continue;
    if ((x < d.X + 2 || x >= d.X + d.W - 2) && (y < d.Y + 2 || y >= d.Y + d.H - 2)) return true;
  }
  return false;
}

std::unique_ptr<Guard> Engine::newGuard(RunState& rs, Tracker* tracker, bool move_stop) {
  model::EngineSettings s = Settings();
  std::vector<input::Display> displays;
  if (o_.Backend && s.Safety.CornerFailsafe) {
    auto d = o_.Backend->Displays();
    if (d.ok()) displays = std::move(*d);
  }
  return std::make_unique<Guard>(this, &rs, tracker, move_stop, s.Safety.MoveThreshold(), s.Safety.CornerFailsafe,
                                 std::move(displays));
}

Guard::Guard(Engine* e, RunState* rs, Tracker* ex, bool move_stop, int64_t move_px, bool corner,
             std::vector<input::Display> displays)
    : e_(e),
      rs_(rs),
      ex_(ex),
      move_stop_(move_stop),
      move_px_(move_px),
      corner_(corner),
      displays_(std::move(displays)),
      passed_(rs->stats.Clicks()) {}

sched::Decision Guard::before(const plan::Action& a) {
  if (a.HasPos) {
    bool press = false;
    for (const input::Event& ev : a.Events) press = press || (ev.Kind == "button" && ev.Down);
    if (press && e_->onOwnWindow(a.X, a.Y)) return sched::Decision{true, ""};
  }
  if (a.Clicks > 0) {
    if (passed_ + a.Clicks > kClickCap) return sched::Decision{false, kReasonClickCap};
    passed_ += a.Clicks;
  }
  return {};
}

void Guard::after(const plan::Action& a, int64_t) {
  if (a.HasPos && !a.AtCursor) SetExpected(a.X, a.Y);
  {
    std::lock_guard lock(rs_->mu);
    if (a.EndOfCycle) rs_->cycles = a.Cycle;
    rs_->index = a.Index;
  }
  if (rs_->stats.Clicks() >= kClickCap) e_->stopRun(*rs_, kReasonClickCap);
}

void Guard::SetExpected(int64_t x, int64_t y) {
  prev_x_ = have_ ? exp_x_ : x;
  prev_y_ = have_ ? exp_y_ : y;
  exp_x_ = x;
  exp_y_ = y;
  have_ = true;
}

std::string Guard::poll() {
  if (!move_stop_ && !corner_) return "";
  auto c = ex_->Cursor();  // through the tracker: bounded by the run's stop
  if (!c.ok()) return "";
  if (move_stop_ && have_) {
    double d1 = std::hypot(double(c->X - exp_x_), double(c->Y - exp_y_));
    double d2 = std::hypot(double(c->X - prev_x_), double(c->Y - prev_y_));
    if (d1 > double(move_px_) && d2 > double(move_px_)) return kReasonMouseMoved;
  }
  if (corner_ && InCorner(c->X, c->Y, displays_) && (!have_ || c->X != exp_x_ || c->Y != exp_y_)) {
    return kReasonCorner;
  }
  return "";
}

bool Guard::overOwnWindow() {
  {
    std::lock_guard lock(e_->mu_);
    if (e_->own_rects_.empty() || !e_->settings_.Safety.SkipOwnWindows) return false;
  }
  auto c = ex_->Cursor();  // through the tracker: bounded by the run's stop
  if (!c.ok()) return false;
  return e_->onOwnWindow(c->X, c->Y);
}

}  // namespace tapmill::core
