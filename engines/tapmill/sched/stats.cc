#include "engines/tapmill/sched/stats.h"

#include <algorithm>
#include <cmath>

namespace tapmill::sched {

Stats::Stats(size_t ring, int64_t start, bool keep_all)
    : ring_(std::max<size_t>(ring, 1)), start_(start), last_(start), keep_all_(keep_all) {}

void Stats::Add(int64_t t, int64_t late, int64_t clicks) {
  if (late < 0) late = 0;
  std::lock_guard lock(mu_);
  ++actions_;
  clicks_ += clicks;
  sum_ += late;
  max_ = std::max(max_, late);
  ring_[next_] = Sample{t, late, static_cast<int32_t>(clicks)};
  if (++next_ == ring_.size()) {
    next_ = 0;
    full_ = true;
  }
  last_ = std::max(last_, t);
  if (keep_all_) all_.push_back(late);
}

void Stats::Skip() {
  std::lock_guard lock(mu_);
  ++skipped_;
}

int64_t Stats::Clicks() const {
  std::lock_guard lock(mu_);
  return clicks_;
}

std::optional<std::vector<int64_t>> Stats::Lates() const {
  std::lock_guard lock(mu_);
  if (!keep_all_) return std::nullopt;
  return all_;
}

View Stats::Snapshot(int64_t now) const {
  std::lock_guard lock(mu_);
  View v;
  v.Actions = actions_;
  v.Clicks = clicks_;
  v.Skipped = skipped_;
  const int64_t end = std::max(now, last_);
  v.ElapsedMs = static_cast<double>(end - start_) / 1e6;
  if (actions_ > 0) v.MeanUs = static_cast<double>(sum_) / static_cast<double>(actions_) / 1e3;
  v.MaxUs = static_cast<double>(max_) / 1e3;
  if (v.ElapsedMs > 0) v.AvgCPS = static_cast<double>(clicks_) / (v.ElapsedMs / 1e3);

  const size_t valid = full_ ? ring_.size() : next_;
  const double window_s = std::min(static_cast<double>(end - start_) / 1e9, 1.0);
  if (window_s > 0) {
    int64_t recent = 0;
    for (size_t i = 0; i < valid; ++i) {
      if (ring_[i].time > end - 1'000'000'000) recent += ring_[i].clicks;
    }
    v.CPS = static_cast<double>(recent) / window_s;
  }

  std::vector<int64_t> values;
  if (keep_all_ && !all_.empty()) {
    values = all_;
  } else {
    values.reserve(valid);
    for (size_t i = 0; i < valid; ++i) values.push_back(ring_[i].late);
  }
  v.P95Us = static_cast<double>(Percentile(values, 95)) / 1e3;
  return v;
}

int64_t Percentile(std::vector<int64_t>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  int64_t k = static_cast<int64_t>(std::floor(n * p / 100 + 0.5)) - 1;
  k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(values.size()) - 1);
  return values[static_cast<size_t>(k)];
}

}  // namespace tapmill::sched
