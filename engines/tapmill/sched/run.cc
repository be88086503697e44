#include "engines/tapmill/sched/run.h"

#include <algorithm>

#include "engines/input/input.h"

namespace tapmill::sched {

const common::Error ErrPosting = common::Error::New("posting input failed");

namespace {

constexpr int64_t kWaitSlice = 50'000'000;
constexpr int64_t kDefaultPollEvery = 20'000'000;

// One call of Run. Lives on the run's task.
class LocalRun {
 public:
  LocalRun(Clock& clock, Executor& exec, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
           const Hooks& hooks)
      : clock_(clock),
        sleeper_(dynamic_cast<Sleeper*>(&clock)),
        exec_(exec),
        plan_(plan),
        stop_(stop),
        stats_(stats),
        hooks_(hooks),
        poll_every_(hooks.PollEvery > 0 ? hooks.PollEvery : kDefaultPollEvery) {}

  RunResult Go() {
    plan::Action a;
    while (!stop_.Raised()) {
      if (!plan_.Next(clock_.Now(), a)) {
        plan::DoneInfo done = plan_.Done();
        if (done.EndTime > 0) {
          if (std::string r = WaitChunked(done.EndTime, nullptr); !r.empty()) return {std::move(r), {}};
        }
        return {std::move(done.Reason), {}};
      }
      // From here to Exec nothing allocates: the action is released within microseconds.
      if (std::string r = WaitChunked(a.At, &a); !r.empty()) return {std::move(r), {}};
      if (std::string r = Poll(); !r.empty()) return {std::move(r), {}};
      if (a.AtCursor) FillCursor(a);
      if (hooks_.Before) {
        Decision d = hooks_.Before(a);
        if (!d.Stop.empty()) return {std::move(d.Stop), {}};
        if (d.Skip) {
          if (stats_) stats_->Skip();
          continue;
        }
      }
      const int64_t t = clock_.Now();
      if (common::Error err = exec_.Exec(a.Events)) {
        // A stop raised meanwhile is what ended the run: the input layer may give up on events
        // once it is raised, and a failure that comes with a stop is no fault of the run's.
        if (stop_.Raised()) return {kReasonStopped, {}};
        if (common::Is(err, input::ErrNotPosted)) {
          // Part of the action did not happen: it is not counted as executed, and the run goes
          // on, as the helper-timed loop does with an item the helper gave up.
          if (stats_) stats_->Skip();
          if (hooks_.NotPosted) hooks_.NotPosted(a, err.Message());
          continue;
        }
        return {std::string(kReasonStopped) + ": " + err.Message(), common::Error::Join({ErrPosting, err})};
      }
      const int64_t late = t - a.At;
      if (stats_) stats_->Add(t, late, a.Clicks);
      if (hooks_.After) hooks_.After(a, late);
    }
    return {kReasonStopped, {}};
  }

 private:
  bool IsPaused() const { return hooks_.Paused && hooks_.Paused(); }

  // Waits for `deadline` in slices of at most 50 ms, polling and honouring pauses between
  // slices. A pause moves the plan, the current action and the deadline by the time paused, so
  // it delays the run instead of being caught up afterwards. Only the final slice may spin:
  // earlier ones sleep, and never into the spin window before the deadline.
  std::string WaitChunked(int64_t deadline, plan::Action* cur) {
    for (;;) {
      if (IsPaused()) {
        const int64_t p0 = clock_.Now();
        if (!hooks_.WaitResume || !hooks_.WaitResume(stop_)) return kReasonStopped;
        const int64_t d = clock_.Now() - p0;
        plan_.Shift(d);
        if (cur) cur->At += d;
        deadline += d;
      }
      const int64_t now = clock_.Now();
      if (now >= deadline) return {};
      const int64_t slice_end = std::min(now + kWaitSlice, deadline);
      bool reached_slice;
      if (slice_end < deadline && sleeper_ && std::min(slice_end, deadline - sleeper_->SpinTail()) > now) {
        reached_slice = sleeper_->SleepUntil(std::min(slice_end, deadline - sleeper_->SpinTail()), stop_);
      } else {
        reached_slice = clock_.WaitUntil(slice_end, stop_);
      }
      if (!reached_slice) return kReasonStopped;
      if (clock_.Now() < deadline) {
        if (std::string r = Poll(); !r.empty()) return r;
        continue;
      }
      if (IsPaused()) continue;
      return {};
    }
  }

  std::string Poll() {
    if (!hooks_.Poll) return {};
    const int64_t now = clock_.Now();
    if (polled_ && now - last_poll_ < poll_every_) return {};
    polled_ = true;
    last_poll_ = now;
    return hooks_.Poll();
  }

  // A failing Cursor leaves the action as planned: a run does not stop for it.
  void FillCursor(plan::Action& a) {
    common::Result<CursorPos> c = exec_.Cursor();
    if (!c.ok()) return;
    a.X = c->X;
    a.Y = c->Y;
    a.HasPos = true;
    for (input::Event& e : a.Events) {
      if (e.Kind == "button") {
        e.X = c->X;
        e.Y = c->Y;
      }
    }
  }

  Clock& clock_;
  Sleeper* const sleeper_;
  Executor& exec_;
  plan::Source& plan_;
  const common::StopSignal& stop_;
  Stats* const stats_;
  const Hooks& hooks_;
  const int64_t poll_every_;
  bool polled_ = false;
  int64_t last_poll_ = 0;
};

}  // namespace

RunResult Run(Clock& clock, Executor& exec, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
              const Hooks& hooks) {
  ThreadBinder::Binding binding;
  if (auto* binder = dynamic_cast<ThreadBinder*>(&clock)) binding = binder->BindThread();
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } release{binding.release};
  return LocalRun(clock, exec, plan, stop, stats, hooks).Go();
}

}  // namespace tapmill::sched
