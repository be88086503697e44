#include "engines/tapmill/sched/clock.h"

#include <algorithm>
#include <chrono>

#include "common/time.h"

namespace tapmill::sched {

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

SleepSpinClock::SleepSpinClock(int64_t tail, std::function<int64_t()> time_fn)
    : start_(SteadyNs()), time_fn_(std::move(time_fn)), tail_(std::max<int64_t>(tail, 0)) {}

int64_t SleepSpinClock::Now() {
  if (time_fn_) return time_fn_();
  return SteadyNs() - start_;
}

bool SleepSpinClock::Spin(int64_t deadline, const common::StopSignal& stop) {
  for (uint32_t reads = 0;; ++reads) {
    if (Now() >= deadline) return true;
    if ((reads & 63) == 0 && stop.Raised()) return false;
    CpuRelax();
  }
}

bool SleepSpinClock::WaitUntil(int64_t deadline, const common::StopSignal& stop) {
  for (;;) {
    if (stop.Raised()) return false;
    const int64_t r = deadline - Now();
    if (r <= 0) return true;
    if (r <= tail_) return Spin(deadline, stop);
    if (stop.WaitForNs(std::min(r - tail_, kSlice))) return false;
  }
}

bool SleepSpinClock::SleepUntil(int64_t t, const common::StopSignal& stop) {
  for (;;) {
    if (stop.Raised()) return false;
    const int64_t r = t - Now();
    if (r <= 0) return true;
    if (stop.WaitForNs(std::min(r, kSlice))) return false;
  }
}

std::unique_ptr<PreciseClock> NewPrecise() { return std::make_unique<PreciseClock>(); }

int WaitSources(Clock& clock, std::span<const common::Waitable* const> sources, int64_t deadline) {
  if (auto* w = dynamic_cast<SourceWaiter*>(&clock)) return w->WaitAnyUntil(sources, deadline);
  const int64_t left = deadline - clock.Now();
  const int64_t mono = left <= 0 ? common::MonoNowNs() : common::MonoNowNs() + left;
  return common::WaitAny(sources, mono);
}

}  // namespace tapmill::sched
