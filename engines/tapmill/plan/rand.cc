#include "engines/tapmill/plan/rand.h"

#include <chrono>

namespace tapmill::plan {

namespace {

using u128 = unsigned __int128;

// 128-bit LCG multiplier and increment of the PCG family.
constexpr u128 kMul = (u128{0x2360ed051fc65da4} << 64) | 0x4385df649fccf645;
constexpr u128 kInc = (u128{0x5851f42d4c957f2d} << 64) | 0x14057b7ef767814f;
// The DXSM output multiplier.
constexpr uint64_t kCheapMul = 0xda942042e4dd58b5;

}  // namespace

uint64_t Pcg::Uint64() {
  u128 state = (u128{hi_} << 64) | lo_;
  state = state * kMul + kInc;
  hi_ = static_cast<uint64_t>(state >> 64);
  lo_ = static_cast<uint64_t>(state);
  uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  hi *= (lo_ | 1);
  return hi;
}

double Pcg::Float64() {
  return static_cast<double>(Uint64() >> 11) * 0x1.0p-53;
}

int64_t Pcg::Int64N(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t bound = static_cast<uint64_t>(n);
  // Lemire's multiply-shift: the high word of x * bound is uniform once the low word is
  // outside the short biased range.
  u128 m = u128{Uint64()} * bound;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = u128{Uint64()} * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

Pcg SeededPcg(int64_t unix_ns) {
  const uint64_t t = static_cast<uint64_t>(unix_ns);
  return Pcg(t, t ^ 0x9e3779b97f4a7c15ULL);
}

Pcg NewDefaultRand() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return SeededPcg(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace tapmill::plan
