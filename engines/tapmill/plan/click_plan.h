// The clicker's planner: clicks at the pointer, at a fixed position or along a list of points;
// single, double or triple; with an optional hold, random gaps, position jitter, a human-like
// pointer path before each click, and repeat and time limits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/chain.h"

namespace tapmill::plan {

class ClickPlan final : public internal::CyclePlan {
 public:
  ClickPlan(const model::ClickSettings& settings, int64_t start, Rand* rand, int64_t offset_x, int64_t offset_y,
            int64_t last_x, int64_t last_y, bool last_known, int64_t min_gap);

  using CyclePlan::Cycles;

 private:
  void PlanCycle(int64_t gap) override;
  int64_t IntervalGap() override;
  // Appends the human path to (x, y) when there is one; returns the gap left for the step at
  // (x, y): 0 after a path (its gaps add up to `gap`), else `gap`.
  int64_t AddPath(int64_t x, int64_t y, int64_t gap);
  void Jitter(int64_t& x, int64_t& y);
  void AddClickSteps(int64_t button, int64_t count, int64_t x, int64_t y, bool has_pos, int64_t hold, int64_t gap,
                     int64_t index);

  model::ClickSettings s_;
  const int64_t offset_x_;
  const int64_t offset_y_;
  const int64_t min_gap_;
  int64_t last_x_;
  int64_t last_y_;
  bool last_known_;
};

// `settings` are copied and normalised. The time limit is the settings' duration (none when 0).
// The offsets move the fixed position and every list point; (last_x, last_y) is the pointer at
// the start when `last_known` (the start of the first human path). `min_gap` is the least gap
// between the clicks of a multi-click (negative counts as 0). `rand` may be null and must
// outlive the plan.
std::unique_ptr<ClickPlan> NewClickPlan(const model::ClickSettings& settings, int64_t start, Rand* rand,
                                        int64_t offset_x, int64_t offset_y, int64_t last_x, int64_t last_y,
                                        bool last_known, int64_t min_gap);

// A human-like pointer path from one position to another before a click due after `gap`: the
// pointer rests, then moves in steps of about 8 ms along an eased cubic curve that bows to one
// side, landing exactly on the target when the click is due. Its gaps add up to `gap`. Empty
// when the gap is under 20 ms, the distance under 3 px, the path would have fewer than 2 steps,
// or there is no random source.
std::vector<Step> HumanSteps(int64_t from_x, int64_t from_y, int64_t to_x, int64_t to_y, int64_t gap, Rand* rand);

}  // namespace tapmill::plan
