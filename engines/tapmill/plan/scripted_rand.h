// A random source for tests: answers from scripts and records every draw.
//
// Float64 answers the next scripted value (0 when the script is used up); Int64N answers the
// next scripted value clamped into [0, n). Not safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "engines/tapmill/plan/rand.h"

namespace tapmill::plan {

class ScriptedRand final : public Rand {
 public:
  ScriptedRand() = default;
  ScriptedRand(std::vector<double> floats, std::vector<int64_t> ints)
      : floats_(floats.begin(), floats.end()), ints_(ints.begin(), ints.end()) {}

  double Float64() override {
    ++float_draws;
    if (floats_.empty()) return 0;
    const double v = floats_.front();
    floats_.pop_front();
    return v;
  }
  int64_t Int64N(int64_t n) override {
    int_bounds.push_back(n);
    int64_t v = 0;
    if (!ints_.empty()) {
      v = ints_.front();
      ints_.pop_front();
    }
    return n <= 0 ? 0 : std::clamp<int64_t>(v, 0, n - 1);
  }

  void PushFloat(double v) { floats_.push_back(v); }
  void PushInt(int64_t v) { ints_.push_back(v); }

  int float_draws = 0;
  std::vector<int64_t> int_bounds;  // n of every Int64N call, in order

 private:
  std::deque<double> floats_;
  std::deque<int64_t> ints_;
};

}  // namespace tapmill::plan
