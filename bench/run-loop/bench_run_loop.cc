// How late the local run loop releases clicks, against the loops other clickers use.
//
// Every loop times the same clicker plan (a left click at the pointer every intervalMs, for a
// fixed time) with an executor that does nothing, so only the timing is measured:
//   precise    the engine's run loop on its sleep-then-spin clock
//   abs-sleep  absolute deadlines with clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME)
//   rel-sleep  a relative sleep of one interval after each click
// Lateness is the time between an action's planned moment and its hand-over to the executor
// (for rel-sleep: the previous click plus one interval). rateError compares the achieved click
// rate with the planned one. cpuSec is the processor time of the timing thread.
//
//   bench-run-loop           readable table
//   bench-run-loop --json    one JSON object per loop and interval
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sync.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/run.h"
#include "engines/tapmill/sched/stats.h"

namespace {

using namespace tapmill;

constexpr int64_t kMs = 1'000'000;

struct Result {
  std::string name;
  int64_t interval_ms = 0;
  int64_t actions = 0;
  double rate_error = 0;
  double p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
  double cpu_sec = 0;
  double wall_sec = 0;
};

class NullExecutor final : public sched::Executor {
 public:
  common::Result<sched::CursorPos> Cursor() override { return sched::CursorPos{}; }
  common::Error Exec(std::span<const input::Event> events) override {
    handed_ = handed_ + events.size();
    return {};
  }
  common::Error ReleaseAll() override { return {}; }

 private:
  volatile size_t handed_ = 0;
};

double ThreadCpuSec() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

model::ClickSettings Clicker(int64_t interval_ms, int64_t seconds) {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = interval_ms;
  s.DurationSecs = seconds;
  return s;
}

// Fills the figures from the lateness values and the first and last hand-over times.
void Finish(Result& r, std::vector<int64_t> lates, int64_t first_t, int64_t last_t, double cpu0, int64_t wall0) {
  r.cpu_sec = ThreadCpuSec() - cpu0;
  r.wall_sec = static_cast<double>(MonoNs() - wall0) / 1e9;
  r.actions = static_cast<int64_t>(lates.size());
  if (r.actions > 1 && last_t > first_t) {
    const double achieved = static_cast<double>(r.actions - 1) / static_cast<double>(last_t - first_t);
    const double planned = 1.0 / static_cast<double>(r.interval_ms * kMs);
    r.rate_error = std::fabs(achieved - planned) / planned;
  }
  r.p50_us = static_cast<double>(sched::Percentile(lates, 50)) / 1e3;
  r.p95_us = static_cast<double>(sched::Percentile(lates, 95)) / 1e3;
  r.p99_us = static_cast<double>(sched::Percentile(lates, 99)) / 1e3;
  r.max_us = lates.empty() ? 0 : static_cast<double>(lates.back()) / 1e3;
}

Result RunPrecise(int64_t interval_ms, int64_t seconds) {
  Result r{"precise", interval_ms};
  std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
  NullExecutor exec;
  common::StopSignal stop;
  const int64_t start = clock->Now() + 10 * kMs;
  auto p = plan::NewClickPlan(Clicker(interval_ms, seconds), start, nullptr, 0, 0, 0, 0, false, 0);
  sched::Stats stats(sched::kStatsRing, start, /*keep_all=*/true);
  int64_t first_t = 0, last_t = 0;
  bool seen = false;
  sched::Hooks hooks;
  hooks.After = [&](const plan::Action& a, int64_t late) {
    last_t = a.At + late;
    if (!seen) first_t = last_t, seen = true;
  };
  const double cpu0 = ThreadCpuSec();
  const int64_t wall0 = MonoNs();
  sched::Run(*clock, exec, *p, stop, &stats, hooks);
  Finish(r, stats.Lates().value_or(std::vector<int64_t>{}), first_t, last_t, cpu0, wall0);
  return r;
}

Result RunAbsSleep(int64_t interval_ms, int64_t seconds) {
  Result r{"abs-sleep", interval_ms};
  NullExecutor exec;
  const int64_t start = MonoNs() + 10 * kMs;
  auto p = plan::NewClickPlan(Clicker(interval_ms, seconds), start, nullptr, 0, 0, 0, 0, false, 0);
  std::vector<int64_t> lates;
  lates.reserve(static_cast<size_t>(seconds * 1000 / interval_ms + 16));
  int64_t first_t = 0, last_t = 0;
  const double cpu0 = ThreadCpuSec();
  const int64_t wall0 = MonoNs();
  plan::Action a;
  while (p->Next(MonoNs(), a)) {
    timespec ts{static_cast<time_t>(a.At / 1'000'000'000), static_cast<long>(a.At % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const int64_t t = MonoNs();
    exec.Exec(a.Events);
    lates.push_back(std::max<int64_t>(t - a.At, 0));
    if (lates.size() == 1) first_t = t;
    last_t = t;
  }
  Finish(r, std::move(lates), first_t, last_t, cpu0, wall0);
  return r;
}

Result RunRelSleep(int64_t interval_ms, int64_t seconds) {
  Result r{"rel-sleep", interval_ms};
  NullExecutor exec;
  const int64_t start = MonoNs();
  const int64_t end = start + seconds * 1'000'000'000;
  const int64_t interval = interval_ms * kMs;
  std::vector<int64_t> lates;
  lates.reserve(static_cast<size_t>(seconds * 1000 / interval_ms + 16));
  auto p = plan::NewClickPlan(Clicker(interval_ms, 0), start, nullptr, 0, 0, 0, 0, false, 0);
  int64_t first_t = 0, last_t = 0;
  int64_t due = start;
  const double cpu0 = ThreadCpuSec();
  const int64_t wall0 = MonoNs();
  plan::Action a;
  // Click, then sleep one interval, until the time is up: the clicks drift by every overshoot.
  while (p->Next(due, a)) {
    const int64_t t = MonoNs();
    if (t >= end) break;
    exec.Exec(a.Events);
    lates.push_back(std::max<int64_t>(t - due, 0));
    if (lates.size() == 1) first_t = t;
    last_t = t;
    timespec ts{static_cast<time_t>(interval / 1'000'000'000), static_cast<long>(interval % 1'000'000'000)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
    due = t + interval;
  }
  Finish(r, std::move(lates), first_t, last_t, cpu0, wall0);
  return r;
}

void PrintJson(const Result& r) {
  std::printf("%s\n", fmt::format("{{\"bench\":\"run-loop\",\"case\":\"{}\",\"intervalMs\":{},\"actions\":{},"
                                  "\"rateError\":{:.6g},\"p50Us\":{:.3f},\"p95Us\":{:.3f},\"p99Us\":{:.3f},"
                                  "\"maxUs\":{:.3f},\"cpuSec\":{:.4f}}}",
                                  r.name, r.interval_ms, r.actions, r.rate_error, r.p50_us, r.p95_us, r.p99_us,
                                  r.max_us, r.cpu_sec)
                          .c_str());
  std::fflush(stdout);
}

void PrintRow(const Result& r) {
  const double cpu_pct = r.wall_sec > 0 ? 100 * r.cpu_sec / r.wall_sec : 0;
  std::printf("%s\n", fmt::format("{:<10} {:>9} {:>8} {:>10.4f} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f} {:>8.3f} {:>7.1f}",
                                  r.name, r.interval_ms, r.actions, 100 * r.rate_error, r.p50_us, r.p95_us, r.p99_us,
                                  r.max_us, r.cpu_sec, cpu_pct)
                          .c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      std::fprintf(stderr, "usage: bench-run-loop [--json]\n");
      return 2;
    }
  }
  common::SetThreadName("bench-run-loop");

  struct Plan {
    const char* loop;
    int64_t interval_ms;
    int64_t seconds;
  };
  const Plan plans[] = {
      {"precise", 1, 3},   {"precise", 10, 3},   {"precise", 1000, 5},
      {"abs-sleep", 1, 3}, {"abs-sleep", 10, 3}, {"rel-sleep", 1, 3}, {"rel-sleep", 10, 3},
  };

  if (!json) {
    std::printf("Click lateness of the local run loop against common clicker loops (null executor)\n\n");
    std::printf("%s\n", fmt::format("{:<10} {:>9} {:>8} {:>10} {:>9} {:>9} {:>9} {:>9} {:>8} {:>7}", "loop",
                                    "interval", "actions", "rate err%", "p50 µs", "p95 µs", "p99 µs", "max µs", "cpu s",
                                    "cpu %")
                            .c_str());
  }
  std::vector<Result> results;
  for (const Plan& p : plans) {
    Result r;
    if (std::strcmp(p.loop, "precise") == 0) {
      r = RunPrecise(p.interval_ms, p.seconds);
    } else if (std::strcmp(p.loop, "abs-sleep") == 0) {
      r = RunAbsSleep(p.interval_ms, p.seconds);
    } else {
      r = RunRelSleep(p.interval_ms, p.seconds);
    }
    json ? PrintJson(r) : PrintRow(r);
    results.push_back(r);
  }

  if (!json) {
    auto find = [&](const char* loop, int64_t ms) -> const Result* {
      for (const Result& r : results) {
        if (r.name == loop && r.interval_ms == ms) return &r;
      }
      return nullptr;
    };
    std::string summary;
    for (int64_t ms : {1, 10}) {
      const Result* precise = find("precise", ms);
      const Result* abs = find("abs-sleep", ms);
      if (!precise || !abs) continue;
      const double ratio = abs->p95_us / std::max(precise->p95_us, 0.001);
      summary += fmt::format("{}{:.0f}× at {} ms", summary.empty() ? "" : ", ", ratio, ms);
    }
    std::printf("\nThe precise loop's p95 lateness is lower than absolute sleeps' by %s.\n", summary.c_str());
  }
  return 0;
}
