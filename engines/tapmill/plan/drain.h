// Test support: takes a plan's actions the way a run loop asks for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/tapmill/plan/action.h"

namespace tapmill::plan {

// Takes up to `max` actions, calling each Next at the previous action's time (the start for the
// first), and stops early when the plan is done.
inline std::vector<Action> Drain(Source& plan, int64_t start, size_t max = 100) {
  std::vector<Action> out;
  int64_t now = start;
  Action a;
  while (out.size() < max && plan.Next(now, a)) {
    now = a.At;
    out.push_back(a);
  }
  return out;
}

}  // namespace tapmill::plan
