// The macro interpreter: runs one validated macro step by step against an environment, with a
// virtual clock for waits, the run's counters, a budget of steps and a bound on nested calls.
//
// Step lists, loops and calls are kept on an explicit stack in memory rather than on the C++
// call stack, so no macro, however deeply its steps or calls nest, can exhaust the thread's
// stack. A Runner serves one run and is used from that run's task only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/macro/env.h"
#include "engines/tapmill/macro/macro.h"

namespace tapmill::macro {

// "stopped": the run is being stopped from outside (a wait reported false, or the environment
// refused to execute because the run is stopping).
extern const common::Error ErrStopped;

inline constexpr int64_t kStepBudget = 50'000'000;  // steps started in one run
inline constexpr int kMaxCallDepth = 16;             // macro calls open at once
inline constexpr int64_t kStepsPerYield = 1000;      // steps without a wait before a 1 ms wait

// Called before every step with the identifier of the macro the step belongs to and its path.
using StepFunc = std::function<void(const std::string& macro_id, const std::string& path)>;

struct RunResult {
  std::string reason;  // "Macro finished", "Stopped", or the reason that ended the run
  common::Error err;   // set when an error ended the run (not for stops and budget ends)
};

class Runner {
 public:
  // `env` must outlive the Runner. `multi_click_gap_ns`: least time between the presses of one
  // double or triple click (0 for none).
  explicit Runner(Env& env, StepFunc on_step = nullptr, int64_t multi_click_gap_ns = 0);
  ~Runner();

  // Runs `m` Repeat times (at least once). Call once.
  RunResult Run(const Macro& m);

  const std::map<std::string, int64_t>& Counters() const { return counters_; }
  int64_t TotalSteps() const { return total_; }

 private:
  struct Frame;
  struct PathRef;

  common::Error Pass(const Macro& m);
  common::Error Advance();
  common::Error Goto(const std::string& label);
  common::Error StartStep(const Step& s, const PathRef& path, const std::string* macro_id);
  void PushList(const std::vector<Step>& steps, std::string prefix, const std::string* macro_id);
  common::Error Tick();
  common::Error Wait(int64_t ms);
  common::Error Exec(std::vector<input::Event> events);
  common::Error Click(int64_t button, int64_t clicks, int64_t x, int64_t y, bool with_pos, int64_t hold_ms);
  common::Result<bool> EvalCond(const std::optional<Cond>& c);
  common::Result<vision::Found> Find(const std::optional<Cond>& c);

  Env& env_;
  StepFunc on_step_;
  int64_t gap_ns_;
  int64_t clock_ = 0;
  std::map<std::string, int64_t> counters_;
  int64_t total_ = 0;
  int64_t since_wait_ = 0;
  int depth_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace tapmill::macro
