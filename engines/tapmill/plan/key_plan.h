// The key planner: repeats a key with its modifiers, or types a text, per the key settings.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/chain.h"

namespace tapmill::plan {

class KeyPlan final : public internal::CyclePlan {
 public:
  KeyPlan(const model::KeySettings& settings, int64_t start, Rand* rand);

  using CyclePlan::Cycles;

 private:
  void PlanCycle(int64_t gap) override;
  int64_t IntervalGap() override;

  model::KeySettings s_;
  std::vector<Event> presses_;
  std::vector<Event> releases_;
};

// `settings` are copied and normalised; the time limit is their duration (none when 0). `rand`
// may be null and must outlive the plan.
std::unique_ptr<KeyPlan> NewKeyPlan(const model::KeySettings& settings, int64_t start, Rand* rand);

// The key-down events of `usage` with the modifiers in `mods` (left Control, right Control, left
// Shift, right Shift, left Option, right Option, left Command, right Command, each carrying the
// modifiers held so far, then the key), and the key-up events in reverse order (each modifier's
// release carries the modifiers still held). Bits outside these eight are neither pressed nor
// carried.
std::pair<std::vector<Event>, std::vector<Event>> KeyPress(uint16_t usage, uint16_t mods);

}  // namespace tapmill::plan
