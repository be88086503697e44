// The timing machinery the planners share: the chain that places each step after the previous
// one (never in the past), the random gap, and the repeating plan that the clicker and key
// planners build their cycles on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/plan/rand.h"

namespace tapmill::plan {

inline constexpr int64_t kMillisecond = 1'000'000;

// A pending step: the gap before it and its action (without its final time).
struct Step {
  int64_t Gap = 0;
  plan::Action Action;
};

// b + a uniform draw in [-s, s] ns, but at least 1 ms; just b when s <= 0 or there is no random
// source.
int64_t RandomGap(int64_t base, int64_t spread, Rand* rand);

namespace internal {

// Start time, the previous action's time, the first flag, the time limit (0: none), the stop
// reason (empty until the plan ends) and the end time (0: none).
struct Chain {
  int64_t start = 0;
  int64_t prev = 0;
  bool first = true;
  int64_t limit = 0;
  std::string reason;
  int64_t end = 0;

  // When a step with gap `gap` falls due: after the start (first action) or the previous
  // action, but never before `now`, so a late run slips instead of catching up in a burst.
  int64_t Place(int64_t gap, int64_t now) const {
    const int64_t t = (first ? start : prev) + gap;
    return t < now ? now : t;
  }
  void Commit(int64_t t) {
    prev = t;
    first = false;
  }
  bool OverLimit(int64_t t) const { return limit > 0 && t - start >= limit; }
  void Shift(int64_t d) {
    start += d;
    prev += d;
    if (end != 0) end += d;
  }
};

// A plan of repeated cycles with a repeat count and a time limit: the clicker and key planners.
// Subclasses plan one cycle's steps at a time.
class CyclePlan : public Source {
 public:
  DoneInfo Done() const override;
  bool Next(int64_t now, Action& out) override;
  void Shift(int64_t d) override { chain_.Shift(d); }
  // Cycles planned so far.
  int64_t Cycles() const { return cycles_; }

 protected:
  CyclePlan(int64_t start, Rand* rand);
  // The time limit (0: none) and the repeat count ("times" mode), set once by the subclass.
  void SetLimits(int64_t limit, bool repeat_times, int64_t repeat_count);
  // Appends the steps of the next cycle to steps_ (at least one), the first with gap `gap`.
  virtual void PlanCycle(int64_t gap) = 0;
  // The gap between cycles, drawn afresh for every cycle.
  virtual int64_t IntervalGap() = 0;

  Rand* const rand_;
  std::vector<Step> steps_;
  int64_t cycles_ = 0;

 private:
  void Finish(const char* reason, int64_t end) {
    done_ = true;
    chain_.reason = reason;
    chain_.end = end;
  }

  Chain chain_;
  size_t head_ = 0;  // the next pending step in steps_
  bool done_ = false;
  bool repeat_times_ = false;
  int64_t repeat_count_ = 0;
};

}  // namespace internal
}  // namespace tapmill::plan
