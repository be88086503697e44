// Random sources for the planners.
//
// A planner takes a Rand* that may be null: without one it makes no random choices (no jitter,
// no interval spread, no human-like paths). A Rand is used from one run task at a time; the
// engine's generator is shared by its runs, which never run at the same time.
#pragma once

#include <cstdint>

namespace tapmill::plan {

class Rand {
 public:
  virtual ~Rand() = default;
  // A value in [0, 1).
  virtual double Float64() = 0;
  // A value in [0, n) for n > 0; 0 when n <= 0.
  virtual int64_t Int64N(int64_t n) = 0;
};

// A permuted congruential generator with 128 bits of state and the "double xorshift multiply"
// output function (PCG-DXSM). Draws are uniform: Float64 takes the top 53 bits of one output,
// Int64N rejects the few outputs that would bias the multiply-shift reduction.
// Not safe for concurrent use.
class Pcg final : public Rand {
 public:
  // The state is (hi << 64) | lo.
  Pcg(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}

  uint64_t Uint64();
  double Float64() override;
  int64_t Int64N(int64_t n) override;

 private:
  uint64_t hi_;
  uint64_t lo_;
};

// The seeding the engine uses for a given time t (ns since 1970-01-01 UTC): high state word t,
// low state word t XOR 0x9e3779b97f4a7c15.
Pcg SeededPcg(int64_t unix_ns);

// A generator seeded from the current wall-clock time.
Pcg NewDefaultRand();

}  // namespace tapmill::plan
