#include "engines/tapmill/plan/chain.h"

namespace tapmill::plan {

int64_t RandomGap(int64_t base, int64_t spread, Rand* rand) {
  if (spread <= 0 || rand == nullptr) return base;
  const int64_t g = base + rand->Int64N(2 * spread + 1) - spread;
  return g < kMillisecond ? kMillisecond : g;
}

namespace internal {

CyclePlan::CyclePlan(int64_t start, Rand* rand) : rand_(rand) { chain_.start = start; }

void CyclePlan::SetLimits(int64_t limit, bool repeat_times, int64_t repeat_count) {
  chain_.limit = limit > 0 ? limit : 0;
  repeat_times_ = repeat_times;
  repeat_count_ = repeat_count;
}

DoneInfo CyclePlan::Done() const {
  if (chain_.reason.empty()) return {kReasonFinished, 0};
  return {chain_.reason, chain_.end};
}

bool CyclePlan::Next(int64_t now, Action& out) {
  if (done_) return false;
  if (head_ == steps_.size()) {
    if (repeat_times_ && cycles_ >= repeat_count_) {
      Finish(kReasonRepeatCount, 0);
      return false;
    }
    steps_.clear();
    head_ = 0;
    PlanCycle(cycles_ == 0 ? 0 : IntervalGap());
  }
  Step& step = steps_[head_];
  const int64_t t = chain_.Place(step.Gap, now);
  if (chain_.OverLimit(t)) {
    Finish(kReasonTimeLimit, chain_.start + chain_.limit);
    steps_.clear();
    head_ = 0;
    return false;
  }
  ++head_;
  chain_.Commit(t);
  out = std::move(step.Action);
  out.At = t;
  out.Gap = step.Gap;
  // The last click of the last cycle ends the plan at once, not one interval later.
  if (out.EndOfCycle && repeat_times_ && cycles_ >= repeat_count_ && head_ == steps_.size()) {
    Finish(kReasonRepeatCount, 0);
  }
  return true;
}

}  // namespace internal
}  // namespace tapmill::plan
