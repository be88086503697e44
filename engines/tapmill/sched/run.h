// The local run loop: takes actions from a plan, waits for each action's time on the clock,
// lets the hooks skip or stop it, executes its events and records its lateness.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/stats.h"

namespace tapmill::sched {

inline constexpr const char* kReasonStopped = "Stopped";

// "posting input failed": a run whose executor failed returns this joined with the executor's
// error, so callers can test for either.
extern const common::Error ErrPosting;

struct CursorPos {
  int64_t X = 0;
  int64_t Y = 0;
};

// How a run reaches the input layer. Called from the run's task only (and from the engine for
// ReleaseAll after the run).
class Executor {
 public:
  virtual ~Executor() = default;
  // The pointer position in global points.
  virtual common::Result<CursorPos> Cursor() = 0;
  // Injects one action's events in order.
  virtual common::Error Exec(std::span<const input::Event> events) = 0;
  // Releases every key and button the executor holds down.
  virtual common::Error ReleaseAll() = 0;
  // As Exec and ReleaseAll, but once `stop` is raised the input layer may give up on events it
  // cannot take without waiting (input::Backend's stoppable Inject). An executor that never
  // waits ignores `stop`.
  virtual common::Error Exec(std::span<const input::Event> events, const common::StopSignal& stop) {
    (void)stop;
    return Exec(events);
  }
  virtual common::Error ReleaseAll(const common::StopSignal& stop) {
    (void)stop;
    return ReleaseAll();
  }
  // As Cursor, bounded by `stop` the same way.
  virtual common::Result<CursorPos> Cursor(const common::StopSignal& stop) {
    (void)stop;
    return Cursor();
  }
};

// What the Before hook decides about an action: a non-empty Stop ends the run with that reason;
// Skip drops the action (counted as skipped).
struct Decision {
  bool Skip = false;
  std::string Stop;
};

// How the engine's safety guard, pause state and stop checks take part in a run. Every field may
// be empty. All hooks are called on the run's task.
struct Hooks {
  std::function<Decision(const plan::Action&)> Before;       // just before an action executes
  std::function<void(const plan::Action&, int64_t)> After;   // after it executed, with its lateness
  std::function<bool()> Paused;                              // whether the run is paused now
  std::function<bool(const common::StopSignal&)> WaitResume; // blocks while paused; false on stop
  std::function<std::string()> Poll;  // periodic check; a non-empty reason ends the run
  int64_t PollEvery = 0;              // least time between polls; 0 or less means 20 ms
  // An action the input layer did not post (it gave up one of its events: a media key the
  // helper's main thread did not take in time), with the reason; the run counts it as skipped
  // and goes on. Called for every such action.
  std::function<void(const plan::Action&, const std::string&)> NotPosted;
};

struct RunResult {
  std::string Reason;
  common::Error Err;  // set only when the executor failed
};

// Runs `plan` to its end, a stop, a hook's reason or an executor failure. `stats` may be null.
// Runs on the calling task and binds it to its thread when the clock offers binding. Held input
// is left to the caller, who releases it through the executor.
RunResult Run(Clock& clock, Executor& exec, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
              const Hooks& hooks);

}  // namespace tapmill::sched
