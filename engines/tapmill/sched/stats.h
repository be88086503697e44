// Run statistics: what a run executed and how late each action was.
//
// One Stats is shared by the run's task (Add, Skip), the helper-timed loop's report handling,
// the engine's statistics ticker and status queries (Snapshot, Clicks). Every operation takes
// the record's one lock for its whole duration and calls nothing outside the record, so it is
// safe for concurrent use. Memory is bounded by the ring unless keep-all is on (the benchmark,
// which is bounded in time).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tapmill::sched {

// The ring length the engine uses for every run and for the benchmark.
inline constexpr size_t kStatsRing = 8192;

// A snapshot of a run's statistics. Lateness values are in microseconds.
struct View {
  int64_t Actions = 0;
  int64_t Clicks = 0;
  int64_t Skipped = 0;
  double CPS = 0;     // clicks per second over the last second
  double AvgCPS = 0;  // clicks per second since the start
  double MeanUs = 0;
  double P95Us = 0;
  double MaxUs = 0;
  double ElapsedMs = 0;

  bool operator==(const View&) const = default;
};

template <class M>
void JsonFields(M& m, View& v) {
  m("actions", v.Actions);
  m("clicks", v.Clicks);
  m("skipped", v.Skipped);
  m("cps", v.CPS);
  m("avgCps", v.AvgCPS);
  m("meanLateUs", v.MeanUs);
  m("p95LateUs", v.P95Us);
  m("maxLateUs", v.MaxUs);
  m("elapsedMs", v.ElapsedMs);
}

class Stats {
 public:
  // `ring` is the number of recent samples kept (at least 1); `start` the run's start time on
  // the engine clock; `keep_all` keeps every lateness value as well (benchmark only).
  Stats(size_t ring, int64_t start, bool keep_all = false);
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Records one executed action at time `t` with lateness `late` (a negative one counts as 0).
  void Add(int64_t t, int64_t late, int64_t clicks);
  // Counts one action the Before hook skipped.
  void Skip();
  int64_t Clicks() const;
  // Every kept lateness value: nullopt without keep-all, an empty list with keep-all and no
  // action recorded.
  std::optional<std::vector<int64_t>> Lates() const;
  View Snapshot(int64_t now) const;

 private:
  struct Sample {
    int64_t time = 0;
    int64_t late = 0;
    int32_t clicks = 0;
  };

  mutable std::mutex mu_;
  int64_t actions_ = 0;
  int64_t clicks_ = 0;
  int64_t skipped_ = 0;
  int64_t sum_ = 0;
  int64_t max_ = 0;
  std::vector<Sample> ring_;
  size_t next_ = 0;
  bool full_ = false;
  const int64_t start_;
  int64_t last_ = 0;
  std::vector<int64_t> all_;
  const bool keep_all_;
};

// The value at rank round(n * p / 100) (1-based, clamped into the list) of `values` after
// sorting them in place; 0 for an empty list. The snapshot and the benchmark share this rule.
int64_t Percentile(std::vector<int64_t>& values, double p);

}  // namespace tapmill::sched
