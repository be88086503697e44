// How late clicks are posted by a helper-timed run, end to end: the engine's run loop hands a
// clicker plan through the posting adapter and the macOS backend to the real input helper (over
// the simulated desktop), which posts each item on its posting thread and reports its lateness.
// The engine's local run loop runs the same plans in the same process for comparison.
//
//   remote-1ms, remote-10ms   helper-timed run; lateness as the helper reports it
//   local-1ms, local-10ms     the local run loop on the precise clock with an executor that does
//                             nothing; lateness at the hand-over
// planned counts the plan's clicks, posted those reported posted (remote) or executed (local).
//
//   bench-remote [--json] [--seconds N]
// The helper is taken from CLICKER_INPUT_HELPER, else from beside this program.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/sync.h"
#include "engines/input/darwin/backend.h"
#include "engines/input/darwin/launch.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/remote_run.h"
#include "engines/tapmill/sched/run.h"
#include "engines/tapmill/sched/stats.h"
#include "engines/tapmill/service/helper_remote.h"

namespace {

using namespace tapmill;

constexpr int64_t kMs = 1'000'000;

struct Result {
  std::string name;
  int64_t planned = 0;
  int64_t posted = 0;
  double p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
  std::string reason;
};

// Counts the actions a plan hands out.
class Counting final : public plan::Source {
 public:
  explicit Counting(plan::Source& p) : p_(p) {}
  plan::DoneInfo Done() const override { return p_.Done(); }
  bool Next(int64_t now, plan::Action& out) override {
    const bool ok = p_.Next(now, out);
    if (ok) clicks += out.Clicks;
    return ok;
  }
  void Shift(int64_t d) override { p_.Shift(d); }
  int64_t clicks = 0;

 private:
  plan::Source& p_;
};

class NullExecutor final : public sched::Executor {
 public:
  common::Result<sched::CursorPos> Cursor() override { return sched::CursorPos{}; }
  common::Error Exec(std::span<const plan::Event> events) override {
    handed_ = handed_ + events.size();
    return {};
  }
  common::Error ReleaseAll() override { return {}; }

 private:
  volatile size_t handed_ = 0;
};

model::ClickSettings Clicker(int64_t interval_ms, int64_t seconds) {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = interval_ms;
  s.DurationSecs = seconds;
  s.CursorMode = "fixed";
  s.FixedX = 300;
  s.FixedY = 300;
  return s;
}

void Figures(Result& r, std::vector<int64_t> lates) {
  r.p50_us = static_cast<double>(sched::Percentile(lates, 50)) / 1e3;
  r.p95_us = static_cast<double>(sched::Percentile(lates, 95)) / 1e3;
  r.p99_us = static_cast<double>(sched::Percentile(lates, 99)) / 1e3;
  r.max_us = lates.empty() ? 0 : static_cast<double>(lates.back()) / 1e3;
}

Result RunRemote(darwin::Backend& b, int64_t interval_ms, int64_t seconds) {
  Result r;
  r.name = fmt::format("remote-{}ms", interval_ms);
  std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
  service::HelperRemote remote(b);
  common::StopSignal stop;
  const int64_t start = clock->Now() + 20 * kMs;
  auto p = plan::NewClickPlan(Clicker(interval_ms, seconds), start, nullptr, 0, 0, 0, 0, false, 0);
  Counting plan(*p);
  sched::Stats stats(sched::kStatsRing, start, /*keep_all=*/true);
  sched::RemoteOptions opts;
  opts.Period = interval_ms * kMs;
  sched::RunResult res = sched::RunRemote(*clock, remote, plan, stop, &stats, {}, opts);
  r.reason = res.Reason;
  r.planned = plan.clicks;
  r.posted = stats.Clicks();
  Figures(r, stats.Lates().value_or(std::vector<int64_t>{}));
  return r;
}

Result RunLocal(int64_t interval_ms, int64_t seconds) {
  Result r;
  r.name = fmt::format("local-{}ms", interval_ms);
  std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
  NullExecutor exec;
  common::StopSignal stop;
  const int64_t start = clock->Now() + 10 * kMs;
  auto p = plan::NewClickPlan(Clicker(interval_ms, seconds), start, nullptr, 0, 0, 0, 0, false, 0);
  Counting plan(*p);
  sched::Stats stats(sched::kStatsRing, start, /*keep_all=*/true);
  sched::RunResult res = sched::Run(*clock, exec, plan, stop, &stats, {});
  r.reason = res.Reason;
  r.planned = plan.clicks;
  r.posted = stats.Clicks();
  Figures(r, stats.Lates().value_or(std::vector<int64_t>{}));
  return r;
}

void Print(const Result& r, bool json) {
  if (json) {
    std::printf("%s\n", fmt::format("{{\"bench\":\"remote\",\"case\":\"{}\",\"planned\":{},\"posted\":{},"
                                    "\"p50Us\":{:.3f},\"p95Us\":{:.3f},\"p99Us\":{:.3f},\"maxUs\":{:.3f}}}",
                                    r.name, r.planned, r.posted, r.p50_us, r.p95_us, r.p99_us, r.max_us)
                            .c_str());
  } else {
    std::printf("%s\n", fmt::format("{:<12} {:>8} {:>8} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}  {}", r.name, r.planned,
                                    r.posted, r.p50_us, r.p95_us, r.p99_us, r.max_us, r.reason)
                            .c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  int64_t seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max<int64_t>(1, std::atoll(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench-remote [--json] [--seconds N]\n");
      return 2;
    }
  }
  common::SetThreadName("bench-remote");

  std::string path;
  if (const char* env = std::getenv("CLICKER_INPUT_HELPER"); env && *env) {
    path = env;
  } else {
    common::Result<std::string> found = darwin::HelperPath("qv-tapmill-input");
    if (!found.ok()) {
      std::fprintf(stderr, "bench-remote: %s\n", found.error().Message().c_str());
      return 1;
    }
    path = *found;
  }
  common::Result<std::unique_ptr<darwin::Backend>> b = darwin::New(path, [](common::Level l, std::string_view s) {
    if (l >= common::Level::kWarn) std::fprintf(stderr, "%s: %.*s\n", std::string(common::LevelName(l)).c_str(),
                                                static_cast<int>(s.size()), s.data());
  });
  if (!b.ok()) {
    std::fprintf(stderr, "bench-remote: %s\n", b.error().Message().c_str());
    return 1;
  }
  if (!json) {
    std::printf("Click lateness of helper-timed runs (as the helper reports it) and of the local run loop\n\n");
    std::printf("%s\n", fmt::format("{:<12} {:>8} {:>8} {:>9} {:>9} {:>9} {:>9}  {}", "case", "planned", "posted",
                                    "p50 µs", "p95 µs", "p99 µs", "max µs", "reason")
                            .c_str());
  }
  int rc = 0;
  for (int64_t ms : {1, 10}) {
    Result r = RunRemote(**b, ms, seconds);
    Print(r, json);
    if (r.posted != r.planned) rc = 1;
  }
  (*b)->Close();
  for (int64_t ms : {1, 10}) Print(RunLocal(ms, seconds), json);
  return rc;
}
