#include "helper/service/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/sync.h"
#include "helper/devices/clock.h"

namespace tapmill::helper::service {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kThreadLabel = "qv-input.sched";
constexpr uint64_t kComputationNs = 300'000;
constexpr uint64_t kConstraintNs = 1'000'000;
constexpr uint64_t kBusyWindowNs = 250'000;
constexpr uint64_t kSleepShortNs = 150'000;
constexpr uint64_t kLongestWaitNs = 50'000'000;
constexpr size_t kReportEntries = 63;
constexpr uint64_t kReportEveryNs = 25'000'000;
// What was posted is reported before the thread waits for an item due later than this, not held
// back for the next 25 ms: a report still inside a helper that stops or dies is lost with it, and
// the engine could then tell neither what was posted nor what may be handed to the next helper.
constexpr uint64_t kReportAheadNs = 250'000;
constexpr auto kBeginWaitForPrevious = std::chrono::seconds(2);
constexpr auto kBeginWaitForPolicy = std::chrono::seconds(1);

uint64_t ClampPeriod(uint64_t p) { return std::clamp(p, kMinPeriodNs, kMaxPeriodNs); }

SteadyClock::time_point After(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, seconds)));
}

std::string NotRunning(std::optional<int64_t> sid) {
  return "schedule " + std::to_string(sid.value_or(0)) + " is not running";
}

}  // namespace

Scheduler::Scheduler(platform::Timing& timing, PostFn post, ReleaseFn release, EmitFn emit,
                     ComponentContext* ctx)
    : timing_(timing),
      post_(std::move(post)),
      release_(std::move(release)),
      emit_(std::move(emit)),
      ctx_(ctx) {
  finish_.startThread();
}

std::unique_ptr<Scheduler> Scheduler::Create(ComponentContext& ctx) {
  ComponentContext* c = &ctx;
  return std::make_unique<Scheduler>(
      ctx.platform.timing,
      [c](const Req& req, std::stop_token give_up) -> std::string {
        InjectorComponent* inj = c->components.injector.get();
        if (inj == nullptr) return "inject is not available: this helper has no event injector";
        return inj->inject(req, give_up);
      },
      [c] {
        if (InjectorComponent* inj = c->components.injector.get()) inj->releaseAll({}, {});
      },
      [c](std::string line) { c->send(std::move(line), false); }, c);
}

// ---- Operations -----------------------------------------------------------------------------------

std::string Scheduler::begin(uint64_t period, StopOn stop, Begun* out) {
  std::unique_lock l(mu_);
  if (halted_) return "the helper is exiting";
  if (session_) endLocked(session_, "replaced");
  // Deadlines on the steady clock: a wall-clock step must not stretch or cut these waits.
  if (!cv_.wait_until(l, SteadyClock::now() + kBeginWaitForPrevious,
                      [&] { return !session_ && finishing_ == 0; })) {
    return "the previous schedule did not stop";
  }
  auto s = std::make_shared<Session>();
  s->id = ++next_id_;
  s->t0 = s->lastReport = timing_.UptimeRawNs();
  s->period = periodFor(period);
  session_ = s;
  ++gen_;
  {
    std::lock_guard sl(stop_mu_);
    stop_ = StopWatch{std::move(stop), 0, 0};
    stop_sid_ = s->id;
  }
  if (!thread_started_) {
    thread_started_ = true;
    // Lives for the process: between sessions it waits on cv_.
    std::thread([this] { loop(); }).detach();
  }
  cv_.notify_all();
  cv_.wait_until(l, SteadyClock::now() + kBeginWaitForPolicy,
                 [&] { return promoted_for_ == s->id || !isRunning(s); });
  const bool promoted = promoted_for_ == s->id;
  *out = Begun{s->id, s->t0, promoted && rt_, promoted ? spin_ : kSpinNoRealTimeNs};
  return "";
}

std::string Scheduler::add(int64_t sid, std::vector<SchedItem> items, int64_t* queued) {
  std::lock_guard l(mu_);
  if (!session_ || session_->id != sid || session_->ending || session_->endWhy || halted_) {
    return NotRunning(sid);
  }
  if (session_->queue.waiting() + items.size() > kMaxWaitingItems) {
    return "the schedule queue is full (100000 items)";
  }
  bool earliest = false;
  for (SchedItem& item : items) earliest = session_->queue.insert(std::move(item)) || earliest;
  if (earliest) {
    ++gen_;
    cv_.notify_all();
  }
  *queued = static_cast<int64_t>(session_->queue.waiting());
  return "";
}

std::string Scheduler::end(std::optional<int64_t> sid) {
  std::lock_guard l(mu_);
  if (!session_ || (sid && *sid != session_->id)) return NotRunning(sid);
  session_->ending = true;
  cv_.notify_all();
  return "";
}

bool Scheduler::cancel(const std::string& why, std::optional<int64_t> sid,
                       bool release_when_idle) {
  {
    std::lock_guard l(mu_);
    if (session_) {
      if (sid && *sid != session_->id) return false;
      endLocked(session_, why);
      return true;
    }
  }
  if (release_when_idle) finish_.async([this] { release_(); });
  return false;
}

std::string Scheduler::setStopOn(std::optional<int64_t> sid, StopOn stop) {
  std::lock_guard sl(stop_mu_);
  if (!stop_ || (sid && *sid != stop_sid_)) return NotRunning(sid);
  stop_ = StopWatch{std::move(stop), 0, 0};
  return "";
}

void Scheduler::halt(double max_wait_s) {
  std::unique_lock l(mu_);
  halted_ = true;
  if (session_) endLocked(session_, "quit");
  // Waits for the post in progress and, within the same bound, for the finish task, so the
  // session's sched.end is queued for output before the helper says it is exiting.
  cv_.wait_until(l, After(max_wait_s), [&] { return !posting_ && finishing_ == 0; });
}

bool Scheduler::endRunning(const std::string& reason) {
  std::lock_guard l(mu_);
  if (!session_) return false;
  endLocked(session_, reason);
  return true;
}

void Scheduler::flushFinishQueue() { finish_.syncFor(60, [] {}); }

uint64_t Scheduler::periodFor(uint64_t requested) {
  return requested == 0 ? kDefaultPeriodNs : ClampPeriod(requested);
}

Scheduler::WaitStep Scheduler::waitStep(uint64_t now, uint64_t due, uint64_t spin) {
  if (now >= due) return {WaitStep::Kind::kPost, 0};
  const uint64_t rem = std::min(due - now, kLongestWaitNs);
  if (rem <= spin + kBusyWindowNs) return {WaitStep::Kind::kSpin, 0};
  return {WaitStep::Kind::kSleep, rem - spin - kSleepShortNs};
}

bool Scheduler::reportDue(size_t entries, uint64_t now, uint64_t last_report, uint64_t due) {
  if (entries == 0) return false;
  return entries > kReportEntries || now - last_report >= kReportEveryNs || now + kReportAheadNs < due;
}

int64_t Scheduler::runningId() {
  std::lock_guard l(mu_);
  return session_ ? session_->id : 0;
}

// ---- Ends and reports -----------------------------------------------------------------------------

void Scheduler::endLocked(SessionRef s, const std::string& why) {
  s->dropped += static_cast<int64_t>(s->queue.clear());
  ++gen_;
  {
    std::lock_guard sl(stop_mu_);
    if (stop_sid_ == s->id) {
      stop_.reset();
      stop_sid_ = 0;
    }
  }
  if (posting_ && isRunning(s)) {
    if (!s->endWhy) s->endWhy = why;  // the first reason wins
    post_give_up_.request_stop();
    cv_.notify_all();
    return;
  }
  finishLocked(s, why);
}

void Scheduler::finishLocked(SessionRef s, const std::string& why) {
  if (isRunning(s)) session_.reset();
  s->dropped += static_cast<int64_t>(s->queue.clear());
  ++finishing_;
  std::optional<std::string> last = reportLine(*s);
  JObj o;
  o.text = "{";
  o.str("ev", "sched.end")
      .integer("sid", s->id)
      .str("why", why)
      .integer("posted", s->posted)
      .integer("dropped", s->dropped);
  if (s->failed > 0) o.integer("failed", s->failed).str("err", s->firstError);
  o.text += '}';
  cv_.notify_all();
  finish_.async([this, last = std::move(last), end = std::move(o.text)] {
    release_();
    if (last) emit_(*last);
    emit_(end);
    std::lock_guard l(mu_);
    --finishing_;
    cv_.notify_all();
  });
}

std::optional<std::string> Scheduler::reportLine(Session& s) {
  if (s.report.empty()) return std::nullopt;
  std::string line = "{\"ev\":\"sched.posted\",\"sid\":" + std::to_string(s.id);
  // A flat array of number pairs under `key`.
  auto pairs = [&line](const char* key, const auto& list) {
    line += ",\"";
    line += key;
    line += "\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) line += ',';
      line += std::to_string(list[i].first);
      line += ',';
      line += std::to_string(list[i].second);
    }
    line += ']';
  };
  pairs("done", s.report);
  if (!s.resync.empty()) pairs("resync", s.resync);
  // Which of the posts above posted nothing, with the first reason: the engine counts those
  // items as not posted. A peer that does not know the keys ignores them.
  if (!s.unposted.empty()) {
    line += ",\"unposted\":[";
    for (size_t i = 0; i < s.unposted.size(); ++i) {
      if (i > 0) line += ',';
      line += std::to_string(s.unposted[i]);
    }
    line += "],\"err\":";
    line += jsonQuote(s.unpostedErr);
  }
  line += '}';
  s.report.clear();
  s.resync.clear();
  s.unposted.clear();
  s.unpostedErr.clear();
  s.lastReport = timing_.UptimeRawNs();
  return line;
}

void Scheduler::send(std::string line) {
  finish_.async([this, line = std::move(line)] { emit_(line); });
}

// ---- The posting thread ---------------------------------------------------------------------------

void Scheduler::loop() {
  common::SetThreadName(kThreadLabel);
  // The time base never changes while the process runs: read once, not on every wait.
  const platform::Timebase tb = timing_.TimebaseInfo();
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] {
      return session_ && finishing_ == 0 && !(halted_ && !session_->endWhy);
    });
    SessionRef s = session_;
    if (promoted_for_ != s->id) {
      const int64_t id = s->id;
      const uint64_t period = ClampPeriod(s->period);
      l.unlock();
      const bool granted = timing_.SetThreadTimeConstraint(
          platform::TimeConstraint{devices::Clock::NsToTicks(period, tb),
                                   devices::Clock::NsToTicks(kComputationNs, tb),
                                   devices::Clock::NsToTicks(kConstraintNs, tb), true});
      l.lock();
      promoted_for_ = id;
      rt_ = granted;
      spin_ = granted ? 0 : kSpinNoRealTimeNs;
      cv_.notify_all();
      continue;
    }
    if (s->endWhy) {
      finishLocked(s, *s->endWhy);
      continue;
    }
    const SchedItem* first = s->queue.first();
    if (first == nullptr) {
      if (s->ending) {
        finishLocked(s, "end");
        continue;
      }
      if (std::optional<std::string> line = reportLine(*s)) send(std::move(*line));
      cv_.wait(l);
      continue;
    }
    const uint64_t seq = first->seq;
    const uint64_t at = first->at;
    uint64_t due = s->t0 + at + s->shift;
    if (s->prevAt && at != *s->prevAt && s->prevDone > due) {
      s->shift += s->prevDone - due;
      s->resync.emplace_back(seq, s->shift);
      due = s->prevDone;
    }
    const uint64_t g0 = gen_;
    // The clock is read only when there is something to report: this is the posting thread's path.
    if (!s->report.empty() && reportDue(s->report.size(), timing_.UptimeRawNs(), s->lastReport, due)) {
      send(*reportLine(*s));
    }
    l.unlock();
    l.lock();
    if (gen_ != g0) continue;
    const uint64_t spin = spin_;
    l.unlock();

    // Wait for the due time in steps of at most 50 ms, so an early end, a new earliest item or a
    // new session is noticed within 50 ms.
    bool replan = false;
    for (;;) {
      const WaitStep step = waitStep(timing_.UptimeRawNs(), due, spin);
      if (step.kind == WaitStep::Kind::kPost) break;
      if (step.kind == WaitStep::Kind::kSpin) {
        while (timing_.UptimeRawNs() < due) {
        }
        break;
      }
      timing_.WaitUntil(timing_.AbsoluteTime() + devices::Clock::NsToTicks(step.sleep_ns, tb));
      l.lock();
      if (gen_ != g0) {
        replan = true;
        break;
      }
      l.unlock();
    }
    if (!replan) l.lock();
    if (replan || gen_ != g0 || !isRunning(s) || s->endWhy || halted_) continue;
    std::optional<SchedItem> item = s->queue.popFirst();
    if (!item) continue;
    posting_ = true;
    // A fresh source only after one was used: the posting thread's path makes no allocation.
    if (post_give_up_.stop_requested()) post_give_up_ = std::stop_source();
    const std::stop_token give_up = post_give_up_.get_token();
    l.unlock();

    const uint64_t start = timing_.UptimeRawNs();
    const std::string err = post_(item->req, give_up);
    const uint64_t done = timing_.UptimeRawNs();

    l.lock();
    posting_ = false;
    s->prevAt = item->at;
    s->prevDone = done;
    ++s->posted;
    if (!err.empty()) {
      ++s->failed;
      if (s->firstError.empty()) s->firstError = err;
      s->unposted.push_back(item->seq);
      if (s->unpostedErr.empty()) s->unpostedErr = err;
    }
    s->report.emplace_back(item->seq, static_cast<int64_t>(start - due));
    if (halted_) cv_.notify_all();
  }
}

// ---- Stop conditions ------------------------------------------------------------------------------

bool Scheduler::stopConditionsArmed() {
  std::lock_guard sl(stop_mu_);
  return stop_.has_value();
}

bool Scheduler::observeKey(uint16_t vk, uint16_t usage, uint16_t mods, uint64_t flags) {
  std::string why;
  int64_t sid = 0;
  {
    std::lock_guard sl(stop_mu_);
    if (!stop_) return false;
    why = stop_->key(vk, usage, mods, flags).value_or("");
    if (why.empty()) return false;
    stop_.reset();
    sid = stop_sid_;
  }
  cancel(why, sid, true);
  return why == "failsafe";
}

void Scheduler::observeMotion(double dx, double dy, platform::Point at,
                              const std::vector<platform::Rect>& rects) {
  std::string why;
  int64_t sid = 0;
  {
    std::lock_guard sl(stop_mu_);
    if (!stop_) return;
    why = stop_->motion(dx, dy, at, rects).value_or("");
    if (why.empty()) return;
    stop_.reset();
    sid = stop_sid_;
  }
  cancel(why, sid, true);
}

// ---- Requests -------------------------------------------------------------------------------------

bool Scheduler::ensureTap() {
  if (ctx_ == nullptr) return false;
  CaptureComponent* capture = ctx_->components.capture.get();
  return capture != nullptr && capture->ensureTap() && capture->checkTap();
}

void Scheduler::handle(const std::string& op, const Req& req, std::optional<int64_t> id) {
  if (ctx_ == nullptr) return;
  ComponentContext& c = *ctx_;
  auto fail = [&](const std::string& err) { c.fail(id, err, ""); };
  if (op == "sched") {
    std::vector<SchedItem> items;
    for (const Req& o : req.objs("items")) {
      std::string err;
      std::optional<SchedItem> item = SchedItem::parse(o, err);
      if (!item) return fail(err);
      items.push_back(std::move(*item));
    }
    const int64_t sid = req.integer("sid").value_or(0);
    int64_t queued = 0;
    std::string err = add(sid, std::move(items), &queued);
    if (!err.empty()) {
      // A refused batch without an id is dropped without a trace (the engine sends batches
      // without ids; a session that just ended is normal).
      if (id) fail(err);
      return;
    }
    return c.reply(id, [&](JObj& o) { o.integer("queued", queued); });
  }
  if (op == "sched.begin") {
    const int64_t period = req.integer("period").value_or(0);
    StopOn stop;
    if (std::optional<Req> s = req.obj("stopOn")) {
      std::string err;
      std::optional<StopOn> parsed = StopOn::parse(*s, err);
      if (!parsed) return fail(err);
      stop = std::move(*parsed);
    }
    Begun b;
    std::string err = begin(period < 1 ? 0 : static_cast<uint64_t>(period), std::move(stop), &b);
    if (!err.empty()) return fail(err);
    const bool tap = ensureTap();
    return c.reply(id, [&](JObj& o) {
      o.integer("sid", b.sid)
          .uinteger("t0", b.t0)
          .uinteger("now", timing_.UptimeRawNs())
          .boolean("rt", b.rt)
          .uinteger("spin", b.spin)
          .boolean("tap", tap);
    });
  }
  if (op == "sched.end") {
    std::string err = end(req.integer("sid"));
    if (!err.empty()) return fail(err);
    return c.reply(id, {});
  }
  if (op == "sched.cancel") {
    const bool ended = cancel("cancel", req.integer("sid"), true);
    return c.reply(id, [&](JObj& o) { o.boolean("ended", ended); });
  }
  if (op == "sched.stopOn") {
    const std::optional<int64_t> sid = req.integer("sid");
    std::string err;
    std::optional<StopOn> stop = StopOn::parse(req, err);
    if (!stop) return fail(err);
    err = setStopOn(sid, std::move(*stop));
    if (!err.empty()) return fail(err);
    const bool tap = ensureTap();
    return c.reply(id, [&](JObj& o) { o.boolean("tap", tap); });
  }
  fail("unknown op " + op);
}

}  // namespace tapmill::helper::service
