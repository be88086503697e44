#include "engines/tapmill/sched/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engines/input/input.h"
#include "engines/tapmill/sched/fake_clock.h"

// Counts the allocations the current thread makes while counting is on.
namespace {
thread_local bool counting_allocs = false;
thread_local int allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting_allocs) ++allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would otherwise pair its built-in operator new with the free() inside and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tapmill::sched {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// A plan of fixed actions. Like the planners, it never plans an action before `now`, unless
// `keep_past` asks it to hand out late actions unchanged.
class ScriptSource : public plan::Source {
 public:
  explicit ScriptSource(std::vector<plan::Action> actions, std::string reason = "Repeat count reached",
                        int64_t end_time = 0)
      : pending_(actions.begin(), actions.end()), reason_(std::move(reason)), end_time_(end_time) {}

  plan::DoneInfo Done() const override { return {reason_, end_time_}; }
  bool Next(int64_t now, plan::Action& out) override {
    if (pending_.empty()) return false;
    out = pending_.front();
    pending_.pop_front();
    if (!keep_past && out.At < now) out.At = now;
    return true;
  }
  void Shift(int64_t d) override {
    shifts.push_back(d);
    for (plan::Action& a : pending_) a.At += d;
    if (end_time_ > 0) end_time_ += d;
  }

  bool keep_past = false;
  std::vector<int64_t> shifts;

 private:
  std::deque<plan::Action> pending_;
  std::string reason_;
  int64_t end_time_;
};

plan::Action Click(int64_t at, bool at_cursor = false) {
  plan::Action a;
  a.At = at;
  a.AtCursor = at_cursor;
  a.Clicks = 1;
  a.Events = {input::ButtonEvent(1, true, 1, 0, 0), input::ButtonEvent(1, false, 1, 0, 0)};
  return a;
}

class RecordingExecutor : public Executor {
 public:
  struct Call {
    int64_t time;
    std::vector<input::Event> events;
  };
  explicit RecordingExecutor(Clock& clock) : clock_(clock) {}

  common::Result<CursorPos> Cursor() override {
    ++cursor_calls;
    if (cursor_err) return cursor_err;
    return cursor;
  }
  common::Error Exec(std::span<const input::Event> events) override {
    if (fail_at == static_cast<int>(calls.size())) {
      fail_at = -1;  // once: the call that fails is not recorded
      return fail_with;
    }
    calls.push_back({clock_.Now(), {events.begin(), events.end()}});
    return {};
  }
  common::Error ReleaseAll() override { return {}; }

  std::vector<Call> calls;
  CursorPos cursor;
  common::Error cursor_err;
  int cursor_calls = 0;
  int fail_at = -1;
  common::Error fail_with;

 private:
  Clock& clock_;
};

struct RunFixture : ::testing::Test {
  FakeClock clock;
  RecordingExecutor exec{clock};
  common::StopSignal stop;
  Stats stats{kStatsRing, 0};
  Hooks hooks;
};

TEST_F(RunFixture, ExecutesEachActionAtItsTimeAndReturnsPlanReason) {
  ScriptSource plan({Click(0), Click(10 * kMs), Click(250 * kMs)});
  std::vector<int64_t> after_lates;
  hooks.After = [&](const plan::Action&, int64_t late) { after_lates.push_back(late); };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Repeat count reached");
  EXPECT_TRUE(r.Err.ok());
  ASSERT_EQ(exec.calls.size(), 3u);
  EXPECT_EQ(exec.calls[0].time, 0);
  EXPECT_EQ(exec.calls[1].time, 10 * kMs);
  EXPECT_EQ(exec.calls[2].time, 250 * kMs);
  EXPECT_EQ(exec.calls[2].events.size(), 2u);
  EXPECT_EQ(after_lates, (std::vector<int64_t>{0, 0, 0}));
  View v = stats.Snapshot(clock.Now());
  EXPECT_EQ(v.Actions, 3);
  EXPECT_EQ(v.Clicks, 3);
}

// Only the last wait before an action may spin; the slices before it sleep, and a shortened
// slice never sleeps into the spin window before the deadline.
TEST_F(RunFixture, LongWaitsSleepInSlicesAndSpinOnlyAtTheEnd) {
  struct Case {
    int64_t at;
    std::vector<int64_t> sleeps;  // SleepUntil targets
  };
  const Case cases[] = {
      {30 * kMs, {}},
      {50 * kMs, {}},
      {120 * kMs, {50 * kMs, 100 * kMs}},
      {152 * kMs, {50 * kMs, 100 * kMs, 147 * kMs}},
  };
  for (const Case& c : cases) {
    FakeClock fc;
    RecordingExecutor ex(fc);
    ScriptSource plan({Click(c.at)});
    ASSERT_EQ(sched::Run(fc, ex, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
    std::vector<int64_t> sleeps;
    int spins = 0;
    for (const FakeClock::Wait& w : fc.waits) {
      if (w.may_spin) {
        ++spins;
        EXPECT_EQ(w.deadline, c.at) << "at " << c.at;
      } else {
        sleeps.push_back(w.deadline);
      }
    }
    EXPECT_EQ(sleeps, c.sleeps) << "at " << c.at;
    EXPECT_EQ(spins, 1) << "at " << c.at;
    ASSERT_EQ(ex.calls.size(), 1u);
    EXPECT_EQ(ex.calls[0].time, c.at);
  }
}

TEST_F(RunFixture, WaitsForTheTimeLimitEndBeforeReturning) {
  ScriptSource plan({Click(0), Click(600 * kMs)}, "Time limit reached", 1000 * kMs);
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Time limit reached");
  EXPECT_EQ(clock.Now(), 1000 * kMs);
  EXPECT_EQ(exec.calls.size(), 2u);
}

TEST_F(RunFixture, StopDuringFinalSpin) {
  ScriptSource plan({Click(0), Click(100 * kMs)});
  clock.on_wait = [&](FakeClock&, const FakeClock::Wait& w) {
    if (w.may_spin && w.deadline == 100 * kMs) stop.Raise();
  };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Stopped");
  EXPECT_TRUE(r.Err.ok());
  EXPECT_EQ(exec.calls.size(), 1u);
}

TEST_F(RunFixture, StopBeforeStartExecutesNothing) {
  ScriptSource plan({Click(0)});
  stop.Raise();
  EXPECT_EQ(sched::Run(clock, exec, plan, stop, &stats, hooks).Reason, "Stopped");
  EXPECT_TRUE(exec.calls.empty());
}

TEST_F(RunFixture, PauseDelaysTheRunInsteadOfCatchingUp) {
  ScriptSource plan({Click(100 * kMs), Click(200 * kMs)});
  bool paused = false;
  bool paused_once = false;
  clock.on_wait = [&](FakeClock& c, const FakeClock::Wait&) {
    if (!paused_once && c.Now() >= 50 * kMs) paused = paused_once = true;
  };
  hooks.Paused = [&] { return paused; };
  hooks.WaitResume = [&](const common::StopSignal&) {
    clock.Advance(3 * kSec);
    paused = false;
    return true;
  };
  std::vector<int64_t> after_lates;
  hooks.After = [&](const plan::Action&, int64_t late) { after_lates.push_back(late); };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Repeat count reached");
  ASSERT_EQ(exec.calls.size(), 2u);
  EXPECT_EQ(exec.calls[0].time, 3 * kSec + 100 * kMs);
  EXPECT_EQ(exec.calls[1].time, 3 * kSec + 200 * kMs);
  EXPECT_EQ(plan.shifts, (std::vector<int64_t>{3 * kSec}));
  EXPECT_EQ(after_lates, (std::vector<int64_t>{0, 0}));
  EXPECT_DOUBLE_EQ(stats.Snapshot(clock.Now()).MaxUs, 0);
}

TEST_F(RunFixture, PauseWithoutResumeOrResumeRefusedStops) {
  for (bool with_resume : {false, true}) {
    FakeClock fc;
    RecordingExecutor ex(fc);
    ScriptSource plan({Click(10 * kMs)});
    Hooks h;
    h.Paused = [] { return true; };
    if (with_resume) h.WaitResume = [](const common::StopSignal&) { return false; };
    EXPECT_EQ(sched::Run(fc, ex, plan, stop, nullptr, h).Reason, "Stopped") << with_resume;
    EXPECT_TRUE(ex.calls.empty());
  }
}

TEST_F(RunFixture, PausedAtTheDeadlineIsHandledBeforeExecuting) {
  ScriptSource plan({Click(20 * kMs)});
  bool resumed = false;
  // Not paused while waiting; paused from the moment the deadline is reached until resumed.
  hooks.Paused = [&] { return clock.Now() >= 20 * kMs && !resumed; };
  hooks.WaitResume = [&](const common::StopSignal&) {
    clock.Advance(1 * kSec);
    resumed = true;
    return true;
  };
  ASSERT_EQ(sched::Run(clock, exec, plan, stop, &stats, hooks).Reason, "Repeat count reached");
  ASSERT_EQ(exec.calls.size(), 1u);
  EXPECT_EQ(exec.calls[0].time, 1 * kSec + 20 * kMs);
}

TEST_F(RunFixture, BeforeHookSkipsOrStops) {
  {
    ScriptSource plan({Click(0), Click(5 * kMs), Click(9 * kMs)});
    hooks.Before = [](const plan::Action&) { return Decision{true, ""}; };
    int afters = 0;
    hooks.After = [&](const plan::Action&, int64_t) { ++afters; };
    EXPECT_EQ(sched::Run(clock, exec, plan, stop, &stats, hooks).Reason, "Repeat count reached");
    EXPECT_TRUE(exec.calls.empty());
    EXPECT_EQ(afters, 0);
    View v = stats.Snapshot(clock.Now());
    EXPECT_EQ(v.Actions, 0);
    EXPECT_EQ(v.Skipped, 3);
  }
  {
    ScriptSource plan({Click(0), Click(5 * kMs)});
    int seen = 0;
    hooks.After = nullptr;
    hooks.Before = [&](const plan::Action&) {
      return ++seen == 2 ? Decision{false, "Stopped: the click cap was reached"} : Decision{};
    };
    EXPECT_EQ(sched::Run(clock, exec, plan, stop, nullptr, hooks).Reason, "Stopped: the click cap was reached");
    EXPECT_EQ(exec.calls.size(), 1u);
  }
}

TEST_F(RunFixture, ExecutorFailureStopsWithPostingError) {
  const common::Error x = common::Error::New("helper pipe closed");
  exec.fail_at = 1;
  exec.fail_with = x;
  ScriptSource plan({Click(0), Click(5 * kMs), Click(9 * kMs)});
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Stopped: helper pipe closed");
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(common::Is(r.Err, ErrPosting));
  EXPECT_TRUE(common::Is(r.Err, x));
  EXPECT_NE(r.Err.Message().find("posting input failed"), std::string::npos);
  EXPECT_EQ(exec.calls.size(), 1u);
  EXPECT_EQ(stats.Snapshot(clock.Now()).Actions, 1);
}

// An action the input layer did not post (it gave up one of its events) did not happen: it counts
// as skipped, the After hook does not see it, NotPosted is told why, and the run goes on.
TEST_F(RunFixture, AnActionTheInputLayerDidNotPostCountsAsSkippedAndTheRunGoesOn) {
  exec.fail_at = 1;
  exec.fail_with = common::Error::Wrap("darwin: inject: media key not posted", {input::ErrNotPosted});
  ScriptSource plan({Click(0), Click(5 * kMs), Click(9 * kMs)});
  std::vector<int64_t> after_at;
  std::vector<std::string> told;
  hooks.After = [&](const plan::Action& a, int64_t) { after_at.push_back(a.At); };
  hooks.NotPosted = [&](const plan::Action& a, const std::string& why) {
    told.push_back(std::to_string(a.At / kMs) + " ms: " + why);
  };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Repeat count reached");
  EXPECT_TRUE(r.Err.ok()) << r.Err.Message();
  EXPECT_EQ(exec.calls.size(), 2u);
  EXPECT_EQ(after_at, (std::vector<int64_t>{0, 9 * kMs}));
  EXPECT_EQ(told, std::vector<std::string>{"5 ms: darwin: inject: media key not posted"});
  const View v = stats.Snapshot(clock.Now());
  EXPECT_EQ(v.Actions, 2);
  EXPECT_EQ(v.Skipped, 1);
}

// The input layer gives up on events once the run's stop is raised (a helper that does not read
// cannot hold up a stop): the failure that follows is the stop's, and the run ends as stopped.
TEST_F(RunFixture, AnExecutorFailureAfterTheStopEndsTheRunAsStopped) {
  exec.fail_at = 1;
  exec.fail_with = common::Error::New("darwin: writing to input helper: write |1: broken pipe");
  ScriptSource plan({Click(0), Click(5 * kMs), Click(9 * kMs)});
  hooks.Before = [&](const plan::Action&) {
    if (exec.calls.size() == 1) stop.Raise();  // raised while the second action is on its way
    return Decision{};
  };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Stopped");
  EXPECT_TRUE(r.Err.ok()) << r.Err.Message();
  EXPECT_EQ(exec.calls.size(), 1u);
  EXPECT_EQ(stats.Snapshot(clock.Now()).Actions, 1);
}

TEST_F(RunFixture, CursorFillsPositionOfButtonEvents) {
  plan::Action a = Click(0, /*at_cursor=*/true);
  a.Events.insert(a.Events.begin(), input::KeyEvent(4, 0, true));
  ScriptSource plan({a});
  exec.cursor = {321, 654};
  plan::Action seen;
  hooks.After = [&](const plan::Action& act, int64_t) { seen = act; };
  ASSERT_EQ(sched::Run(clock, exec, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
  ASSERT_EQ(exec.calls.size(), 1u);
  const auto& ev = exec.calls[0].events;
  EXPECT_EQ(ev[0].X, 0) << "only button events take the cursor position";
  EXPECT_EQ(ev[1].X, 321);
  EXPECT_EQ(ev[1].Y, 654);
  EXPECT_EQ(ev[2].X, 321);
  EXPECT_TRUE(seen.HasPos);
  EXPECT_EQ(seen.X, 321);
  EXPECT_EQ(seen.Y, 654);
}

TEST_F(RunFixture, FailingCursorLeavesActionUnchanged) {
  ScriptSource plan({Click(0, true), Click(0, false)});
  exec.cursor_err = common::Error::New("no pointer");
  plan::Action seen;
  hooks.After = [&](const plan::Action& act, int64_t) {
    if (act.AtCursor) seen = act;
  };
  ASSERT_EQ(sched::Run(clock, exec, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
  ASSERT_EQ(exec.calls.size(), 2u);
  EXPECT_EQ(exec.calls[0].events[0].X, 0);
  EXPECT_FALSE(seen.HasPos);
  EXPECT_EQ(exec.cursor_calls, 1) << "the cursor is read only for actions at the cursor";
}

TEST_F(RunFixture, PollRunsEveryPollEveryAndEndsTheRun) {
  ScriptSource plan({Click(0), Click(1 * kSec)});
  std::vector<int64_t> poll_times;
  hooks.Poll = [&]() -> std::string {
    poll_times.push_back(clock.Now());
    return poll_times.size() == 6 ? "Stopped: the mouse moved" : "";
  };
  RunResult r = sched::Run(clock, exec, plan, stop, &stats, hooks);
  EXPECT_EQ(r.Reason, "Stopped: the mouse moved");
  EXPECT_EQ(exec.calls.size(), 1u);
  ASSERT_EQ(poll_times.size(), 6u);
  for (size_t i = 1; i < poll_times.size(); ++i) EXPECT_GE(poll_times[i] - poll_times[i - 1], 20 * kMs);
  // The first action is checked right away, then the long wait polls after each 50 ms slice.
  EXPECT_EQ(poll_times[0], 0);
  EXPECT_EQ(poll_times[1], 50 * kMs);
}

TEST_F(RunFixture, PollBeforeActionHonoursPollEvery) {
  ScriptSource plan({Click(0), Click(5 * kMs), Click(10 * kMs), Click(40 * kMs)});
  hooks.PollEvery = 30 * kMs;
  std::vector<int64_t> poll_times;
  hooks.Poll = [&]() -> std::string {
    poll_times.push_back(clock.Now());
    return "";
  };
  ASSERT_EQ(sched::Run(clock, exec, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
  EXPECT_EQ(poll_times, (std::vector<int64_t>{0, 40 * kMs}));
}

TEST_F(RunFixture, LateActionRecordsItsLateness) {
  ScriptSource plan({Click(-7 * kMs)});
  plan.keep_past = true;
  clock.Set(0);
  std::vector<int64_t> lates;
  hooks.After = [&](const plan::Action&, int64_t late) { lates.push_back(late); };
  ASSERT_EQ(sched::Run(clock, exec, plan, stop, &stats, hooks).Reason, "Repeat count reached");
  EXPECT_EQ(lates, (std::vector<int64_t>{7 * kMs}));
  EXPECT_DOUBLE_EQ(stats.Snapshot(clock.Now()).MaxUs, 7000);
}

class BindingClock : public Clock, public ThreadBinder {
 public:
  int64_t Now() override { return inner.Now(); }
  bool WaitUntil(int64_t d, const common::StopSignal& s) override { return inner.WaitUntil(d, s); }
  Binding BindThread() override {
    ++binds;
    return Binding{[this] { ++releases; }, ""};
  }
  FakeClock inner;
  int binds = 0;
  int releases = 0;
};

TEST_F(RunFixture, ThreadBindingIsReleasedOnEveryWayOut) {
  {
    BindingClock bc;
    RecordingExecutor ex(bc);
    ScriptSource plan({Click(0)});
    EXPECT_EQ(sched::Run(bc, ex, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
    EXPECT_EQ(bc.binds, 1);
    EXPECT_EQ(bc.releases, 1);
  }
  {
    BindingClock bc;
    RecordingExecutor ex(bc);
    ex.fail_at = 0;
    ex.fail_with = common::Error::New("x");
    ScriptSource plan({Click(0)});
    EXPECT_EQ(sched::Run(bc, ex, plan, stop, nullptr, hooks).Reason, "Stopped: x");
    EXPECT_EQ(bc.releases, 1);
  }
  {
    // A clock without a Sleeper is waited on with WaitUntil alone.
    BindingClock bc;
    RecordingExecutor ex(bc);
    ScriptSource plan({Click(120 * kMs)});
    EXPECT_EQ(sched::Run(bc, ex, plan, stop, nullptr, hooks).Reason, "Repeat count reached");
    for (const FakeClock::Wait& w : bc.inner.waits) EXPECT_TRUE(w.may_spin);
    EXPECT_EQ(bc.inner.waits.size(), 3u);
  }
}

// From the last wait before an action to the hand-over of its events nothing allocates, hooks
// and the cursor lookup included.
TEST_F(RunFixture, NoAllocationBetweenTheFinalWaitAndTheHandOver) {
  ScriptSource plan({Click(0, true), Click(120 * kMs, true), Click(130 * kMs, false)});
  hooks.Paused = [] { return false; };
  hooks.Poll = [] { return std::string(); };
  hooks.Before = [](const plan::Action&) { return Decision{}; };
  std::vector<int> counts;
  clock.on_wait = [&](FakeClock&, const FakeClock::Wait& w) {
    if (w.may_spin) {
      allocs = 0;
      counting_allocs = true;
    }
  };
  struct CountingExecutor : RecordingExecutor {
    using RecordingExecutor::RecordingExecutor;
    std::vector<int>* counts = nullptr;
    common::Error Exec(std::span<const input::Event> events) override {
      const bool counted = counting_allocs;
      const int n = allocs;
      counting_allocs = false;
      if (counted) counts->push_back(n);
      return RecordingExecutor::Exec(events);
    }
  } ex(clock);
  ex.counts = &counts;
  ex.cursor = {3, 4};
  ASSERT_EQ(sched::Run(clock, ex, plan, stop, &stats, hooks).Reason, "Repeat count reached");
  counting_allocs = false;
  EXPECT_EQ(counts, (std::vector<int>{0, 0})) << "the first action is due at once: no wait to count from";
}

// The precise clock and a stop raised from another task: the run ends within one sleep slice.
TEST(RunPrecise, StopFromAnotherTaskEndsALongWait) {
  std::unique_ptr<PreciseClock> clock = NewPrecise();
  RecordingExecutor exec(*clock);
  common::StopSignal stop;
  ScriptSource plan({Click(clock->Now() + 3600 * kSec)});
  Stats stats(kStatsRing, clock->Now());
  std::thread raiser([&] { stop.Raise(); });
  RunResult r = sched::Run(*clock, exec, plan, stop, &stats, Hooks{});
  raiser.join();
  EXPECT_EQ(r.Reason, "Stopped");
  EXPECT_TRUE(exec.calls.empty());
}

}  // namespace
}  // namespace tapmill::sched
