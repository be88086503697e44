// The timing benchmark: the local run loop with one single-click action per interval against an
// executor that posts nothing, reporting how late the actions were.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "engines/tapmill/sched/clock.h"

namespace tapmill::core {

struct BenchResult {
  std::string OS;  // the system the engine program was built for: always "darwin"
  double IntervalMs = 0;
  double Seconds = 0;
  int64_t Clicks = 0;
  double CPS = 0;
  double MeanLateUs = 0;
  double P95LateUs = 0;
  double P99LateUs = 0;
  double MaxLateUs = 0;
  bool MeetsTarget = false;  // p95 at most 250 µs
  std::string Note;
};

template <class M>
void JsonFields(M& m, BenchResult& r) {
  m("os", r.OS);
  m("intervalMs", r.IntervalMs);
  m("seconds", r.Seconds);
  m("clicks", r.Clicks);
  m("cps", r.CPS);
  m("meanLateUs", r.MeanLateUs);
  m("p95LateUs", r.P95LateUs);
  m("p99LateUs", r.P99LateUs);
  m("maxLateUs", r.MaxLateUs);
  m("meetsTarget", r.MeetsTarget);
  m("note", r.Note, common::json::kOmitEmpty);
}

// Runs on the caller's task for `duration_ns` (0 or less: 3 s) with one action every
// `interval_ns` (0 or less: 1 ms). Never fails.
BenchResult Bench(sched::Clock& clock, int64_t interval_ns, int64_t duration_ns);

}  // namespace tapmill::core
