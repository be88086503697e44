#include "engines/tapmill/core/bench.h"

#include <cmath>

#include "engines/tapmill/core/exec.h"
#include "engines/tapmill/sched/run.h"
#include "engines/tapmill/sched/stats.h"

namespace tapmill::core {

namespace {

// One single-click action per gap, without events; a loop that falls behind continues from the
// current time instead of firing a burst.
class BenchSource final : public plan::Source {
 public:
  BenchSource(int64_t gap, int64_t start, int64_t end) : gap_(gap), c_(start), end_(end) {}
  bool Next(int64_t now, plan::Action& out) override {
    int64_t due = c_;
    // A gap beyond the end of time must end the benchmark, not wrap round into a burst.
    if (n_ > 0 && __builtin_add_overflow(c_, gap_, &due)) due = INT64_MAX;
    if (now > due) due = now;
    if (due >= end_) return false;
    c_ = due;
    n_++;
    out = plan::Action{};
    out.At = due;
    out.Clicks = 1;
    out.Cycle = n_;
    out.EndOfCycle = true;
    out.Index = -1;
    return true;
  }
  void Shift(int64_t d) override {
    c_ += d;
    end_ += d;
  }
  plan::DoneInfo Done() const override { return plan::DoneInfo{"Time limit reached", 0}; }

 private:
  const int64_t gap_;
  int64_t c_;
  int64_t end_;
  int64_t n_ = 0;
};

}  // namespace

BenchResult Bench(sched::Clock& clock, int64_t interval_ns, int64_t duration_ns) {
  if (interval_ns <= 0) interval_ns = 1'000'000;
  if (duration_ns <= 0) duration_ns = 3'000'000'000;
  int64_t now = clock.Now();
  BenchSource src(interval_ns, now, now + duration_ns);
  sched::Stats stats(sched::kStatsRing, now, true);
  BenchResult r;
  if (auto* b = dynamic_cast<sched::ThreadBinder*>(&clock)) {
    auto binding = b->BindThread();
    r.Note = binding.note;
    if (binding.release) binding.release();
  }
  NullExec exec;
  common::StopSignal never;
  sched::Run(clock, exec, src, never, &stats, sched::Hooks{});
  sched::View v = stats.Snapshot(clock.Now());
  std::vector<int64_t> lates = stats.Lates().value_or(std::vector<int64_t>{});
  int64_t p99 = sched::Percentile(lates, 99);
  r.OS = "darwin";
  r.IntervalMs = double(interval_ns) / 1e6;
  r.Seconds = v.ElapsedMs / 1000;
  r.Clicks = v.Clicks;
  r.CPS = v.AvgCPS;
  r.MeanLateUs = v.MeanUs;
  r.P95LateUs = v.P95Us;
  r.P99LateUs = double(p99) / 1000;
  r.MaxLateUs = v.MaxUs;
  r.MeetsTarget = !std::isnan(v.P95Us) && v.P95Us <= 250;
  return r;
}

}  // namespace tapmill::core
