// How late clicks reach the desktop through the real input helper (over the simulated desktop),
// helper-timed against timed by the engine, and what each road costs in CPU time.
//
//   remote-<N>ms   helper-timed run: the engine's helper-timed loop hands a clicker plan through
//                  the posting adapter and the macOS backend to the helper, which posts each item
//                  on its posting thread; the loop's lateness is what the helper reports
//   local-<N>ms    the engine's local run loop posts the same plan through the same helper with
//                  the product's executor (one inject request per event); the loop's lateness is
//                  at the hand-over to the executor
// for N = 4 and 1. Both roads run on a clock that reads the monotonic clock unshifted, so the
// plan's times compare with the simulated desktop's journal, which stamps every posted event with
// the monotonic clock: desktop lateness is when each press reached the desktop against its planned
// time. planned counts the plan's clicks; posted, downs and ups are the journal's left-button
// presses and releases during the case; loop is what the loop counted posted (remote) or handed
// over (local). CPU is seconds of CPU per second of run, of this process (the engine side) and of
// the helper process.
//
//   bench-remote [--json] [--seconds N] [--realtime refuse|fifo|grant]
// N is at least 2 (default 3). --realtime sets the simulated desktop's answer to the posting
// thread's request for real-time priority (default refuse); rt shows what the journal recorded
// for the case's sessions. The helper is taken from CLICKER_INPUT_HELPER, else from beside this
// program. Exits 1 when a case's desktop did not see every planned click exactly once.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/sync.h"
#include "common/time.h"
#include "engines/input/darwin/backend.h"
#include "engines/input/darwin/launch.h"
#include "engines/tapmill/core/exec.h"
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

struct Quantiles {
  double p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
};

struct Result {
  std::string name;
  int64_t planned = 0;
  int64_t posted = 0;  // presses the desktop saw
  int64_t ups = 0;     // releases the desktop saw
  int64_t loop_posted = 0;
  Quantiles loop;
  Quantiles desk;
  double engine_cpu = 0;  // CPU s per run s
  double helper_cpu = 0;
  std::string rt = "-";  // the desktop's answers to real-time requests: granted, refused or -
  std::string reason;
  std::string note;

  bool Exact() const { return posted == planned && ups == planned; }
};

// Counts the clicks a plan hands out and keeps the planned time of each.
class Counting final : public plan::Source {
 public:
  explicit Counting(plan::Source& p) : p_(p) {}
  plan::DoneInfo Done() const override { return p_.Done(); }
  bool Next(int64_t now, plan::Action& out) override {
    const bool ok = p_.Next(now, out);
    if (ok) {
      clicks += out.Clicks;
      for (int64_t i = 0; i < out.Clicks; ++i) at.push_back(out.At);
    }
    return ok;
  }
  void Shift(int64_t d) override { p_.Shift(d); }
  int64_t clicks = 0;
  std::vector<int64_t> at;

 private:
  plan::Source& p_;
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

// The engine's precise clock, reading CLOCK_MONOTONIC as it is (steady_clock on Linux) so that
// its times are the journal's.
std::unique_ptr<sched::SleepSpinClock> MonoClock() {
  return std::make_unique<sched::SleepSpinClock>(sched::PreciseClock::kTail, [] { return common::MonoNowNs(); });
}

Quantiles Figures(std::vector<int64_t> lates) {
  Quantiles q;
  q.p50_us = static_cast<double>(sched::Percentile(lates, 50)) / 1e3;
  q.p95_us = static_cast<double>(sched::Percentile(lates, 95)) / 1e3;
  q.p99_us = static_cast<double>(sched::Percentile(lates, 99)) / 1e3;
  q.max_us = lates.empty() ? 0 : static_cast<double>(lates.back()) / 1e3;
  return q;
}

int64_t FileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<int64_t>(f.tellg()) : 0;
}

// Waits until the journal has stopped growing for 300 ms (at most 5 s): requests the helper
// still had in its pipe when the loop returned are posted by then.
void Settle(const std::string& journal) {
  int64_t size = FileSize(journal);
  auto still_since = std::chrono::steady_clock::now();
  const auto give_up = still_since + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t now_size = FileSize(journal);
    if (now_size != size) {
      size = now_size;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= std::chrono::milliseconds(300)) {
      return;
    }
  }
}

struct Journal {
  std::vector<int64_t> downs;  // ns of each left-button press, in journal order
  int64_t ups = 0;
  int64_t rt_granted = 0, rt_refused = 0;
};

// The journal's lines between byte offsets [from, to).
Journal ReadJournal(const std::string& path, int64_t from, int64_t to) {
  Journal j;
  std::ifstream f(path, std::ios::binary);
  if (!f || to <= from) return j;
  f.seekg(from);
  std::string text(static_cast<size_t>(to - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto doc = common::json::Document::ParseView(line);
    if (!doc.ok()) continue;
    common::json::Value root = doc->Root();
    const std::string_view fx = root.Find("fx").Str();
    if (fx == "realtime") {
      if (root.Find("granted").IsBool() && root.Find("granted").Bool()) {
        ++j.rt_granted;
      } else {
        ++j.rt_refused;
      }
      continue;
    }
    if (fx != "post") continue;
    const std::string_view type = root.Find("type").Str();
    if (type == "leftMouseDown") {
      if (std::optional<int64_t> ns = root.Find("ns").Int64()) j.downs.push_back(*ns);
    } else if (type == "leftMouseUp") {
      ++j.ups;
    }
  }
  return j;
}

// CPU seconds of this process and of the helper process.
struct Cpu {
  double engine = 0;
  double helper = 0;
};

double HelperCpu(int64_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is the 3rd field of the line, utime the 14th and stime the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Cpu CpuNow(int64_t helper_pid) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Cpu c;
  c.engine = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.helper = HelperCpu(helper_pid);
  return c;
}

// Runs one case: `run` executes the plan and returns the loop's result; everything around it
// (journal window, CPU, desktop lateness) is measured the same way for both roads.
template <class RunFn>
Result Measure(const std::string& name, darwin::Backend& b, const std::string& journal, int64_t interval_ms,
               int64_t seconds, RunFn run) {
  Result r;
  r.name = name;
  const int64_t pid = b.Info().PID;
  std::unique_ptr<sched::SleepSpinClock> clock = MonoClock();
  const int64_t from = FileSize(journal);
  const Cpu c0 = CpuNow(pid);
  const int64_t t0 = common::MonoNowNs();
  const int64_t start = clock->Now() + 20 * kMs;
  auto p = plan::NewClickPlan(Clicker(interval_ms, seconds), start, nullptr, 0, 0, 0, 0, false, 0);
  Counting plan(*p);
  sched::Stats stats(sched::kStatsRing, start, /*keep_all=*/true);
  sched::RunResult res = run(*clock, plan, stats);
  const int64_t t1 = common::MonoNowNs();
  const Cpu c1 = CpuNow(pid);
  Settle(journal);
  const int64_t to = FileSize(journal);

  const double run_s = static_cast<double>(t1 - t0) / 1e9;
  r.engine_cpu = (c1.engine - c0.engine) / run_s;
  r.helper_cpu = (c1.helper - c0.helper) / run_s;
  if (b.Info().PID != pid) r.note = "helper restarted";
  r.reason = res.Reason;
  if (res.Err) r.note += (r.note.empty() ? "" : "; ") + res.Err.Message();
  r.planned = plan.clicks;
  r.loop_posted = stats.Clicks();
  r.loop = Figures(stats.Lates().value_or(std::vector<int64_t>{}));

  Journal j = ReadJournal(journal, from, to);
  r.posted = static_cast<int64_t>(j.downs.size());
  r.ups = j.ups;
  if (j.rt_granted > 0 || j.rt_refused > 0) r.rt = j.rt_refused == 0 ? "granted" : (j.rt_granted == 0 ? "refused" : "mixed");
  // Press i against click i of the plan; a missing or extra press shows in the counts.
  std::vector<int64_t> desk;
  const size_t n = std::min(j.downs.size(), plan.at.size());
  desk.reserve(n);
  for (size_t i = 0; i < n; ++i) desk.push_back(j.downs[i] - plan.at[i]);
  r.desk = Figures(std::move(desk));
  return r;
}

Result RunRemote(darwin::Backend& b, const std::string& journal, int64_t interval_ms, int64_t seconds) {
  return Measure(fmt::format("remote-{}ms", interval_ms), b, journal, interval_ms, seconds,
                 [&](sched::Clock& clock, plan::Source& plan, sched::Stats& stats) {
                   service::HelperRemote remote(b);
                   common::StopSignal stop;
                   sched::RemoteOptions opts;
                   opts.Period = interval_ms * kMs;
                   return sched::RunRemote(clock, remote, plan, stop, &stats, {}, opts);
                 });
}

Result RunLocal(const std::shared_ptr<darwin::Backend>& b, const std::string& journal, int64_t interval_ms,
                int64_t seconds) {
  return Measure(fmt::format("local-{}ms", interval_ms), *b, journal, interval_ms, seconds,
                 [&](sched::Clock& clock, plan::Source& plan, sched::Stats& stats) {
                   core::BackendExec exec(b);
                   common::StopSignal stop;
                   return sched::Run(clock, exec, plan, stop, &stats, {});
                 });
}

void Print(const Result& r, const std::string& realtime, bool json) {
  if (json) {
    std::printf("%s\n",
                fmt::format("{{\"bench\":\"remote\",\"case\":\"{}\",\"realtime\":\"{}\",\"rt\":\"{}\",\"planned\":{},"
                            "\"posted\":{},\"ups\":{},\"loopPosted\":{},"
                            "\"p50Us\":{:.3f},\"p95Us\":{:.3f},\"p99Us\":{:.3f},\"maxUs\":{:.3f},"
                            "\"deskP50Us\":{:.3f},\"deskP95Us\":{:.3f},\"deskP99Us\":{:.3f},\"deskMaxUs\":{:.3f},"
                            "\"engineCpu\":{:.4f},\"helperCpu\":{:.4f},\"reason\":\"{}\"}}",
                            r.name, realtime, r.rt, r.planned, r.posted, r.ups, r.loop_posted, r.loop.p50_us,
                            r.loop.p95_us, r.loop.p99_us, r.loop.max_us, r.desk.p50_us, r.desk.p95_us, r.desk.p99_us,
                            r.desk.max_us, r.engine_cpu, r.helper_cpu, r.reason)
                    .c_str());
  } else {
    std::printf("%s\n",
                fmt::format("{:<11} {:>6} {:>6} {:>6} {:>6} | {:>7.1f} {:>7.1f} {:>7.1f} {:>8.1f} | {:>7.1f} {:>7.1f} "
                            "{:>7.1f} {:>8.1f} | {:>6.3f} {:>6.3f} | {:<7} {}{}{}",
                            r.name, r.planned, r.posted, r.ups, r.loop_posted, r.loop.p50_us, r.loop.p95_us,
                            r.loop.p99_us, r.loop.max_us, r.desk.p50_us, r.desk.p95_us, r.desk.p99_us, r.desk.max_us,
                            r.engine_cpu, r.helper_cpu, r.rt, r.reason, r.note.empty() ? "" : " — ", r.note)
                    .c_str());
  }
  std::fflush(stdout);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  int64_t seconds = 3;
  std::string realtime = "refuse";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max<int64_t>(2, std::atoll(argv[++i]));
    } else if (std::strcmp(argv[i], "--realtime") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "refuse") == 0 || std::strcmp(argv[i + 1], "fifo") == 0 ||
                std::strcmp(argv[i + 1], "grant") == 0)) {
      realtime = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench-remote [--json] [--seconds N] [--realtime refuse|fifo|grant]\n");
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

  // The helper reads its desktop and journal settings once, when it starts.
  char dir_tmpl[] = "/tmp/bench-remote.XXXXXX";
  if (mkdtemp(dir_tmpl) == nullptr) {
    std::fprintf(stderr, "bench-remote: cannot make a temporary directory\n");
    return 1;
  }
  const std::string dir = dir_tmpl;
  const std::string desktop = dir + "/desktop.json";
  const std::string journal = dir + "/journal.jsonl";
  if (!WriteFile(desktop, fmt::format("{{\"realtime\":\"{}\"}}\n", realtime)) || !WriteFile(journal, "")) {
    std::fprintf(stderr, "bench-remote: cannot write in %s\n", dir.c_str());
    return 1;
  }
  setenv("TAPMILL_SIM_DESKTOP", desktop.c_str(), 1);
  setenv("TAPMILL_SIM_JOURNAL", journal.c_str(), 1);
  auto cleanup = [&] {
    std::remove(desktop.c_str());
    std::remove(journal.c_str());
    rmdir(dir.c_str());
  };

  common::Result<std::unique_ptr<darwin::Backend>> made =
      darwin::New(path, [](common::Level l, std::string_view s) {
        if (l >= common::Level::kWarn) std::fprintf(stderr, "%s: %.*s\n", std::string(common::LevelName(l)).c_str(),
                                                    static_cast<int>(s.size()), s.data());
      });
  if (!made.ok()) {
    std::fprintf(stderr, "bench-remote: %s\n", made.error().Message().c_str());
    cleanup();
    return 1;
  }
  std::shared_ptr<darwin::Backend> b(std::move(*made));
  if (!json) {
    std::printf("Clicks through the input helper, helper-timed (remote) against timed by the engine (local); "
                "realtime \"%s\", %lld s per case\n",
                realtime.c_str(), static_cast<long long>(seconds));
    std::printf("loop: lateness as the loop reports it; desk: press reaching the simulated desktop against its "
                "planned time; cpu: CPU s per run s\n\n");
    std::printf("%s\n", fmt::format("{:<11} {:>6} {:>6} {:>6} {:>6} | {:>7} {:>7} {:>7} {:>8} | {:>7} {:>7} {:>7} "
                                    "{:>8} | {:>6} {:>6} | {:<7} {}",
                                    "case", "plan", "posted", "ups", "loop", "loop50", "loop95", "loop99", "loopmax",
                                    "desk50", "desk95", "desk99", "deskmax", "engcpu", "hlpcpu", "rt", "reason")
                            .c_str());
    std::printf("%s\n", fmt::format("{:<11} {:>6} {:>6} {:>6} {:>6} | {:>7} {:>7} {:>7} {:>8} | {:>7} {:>7} {:>7} "
                                    "{:>8} |",
                                    "", "", "", "", "", "µs", "µs", "µs", "µs", "µs", "µs", "µs", "µs")
                            .c_str());
  }
  int rc = 0;
  for (int64_t ms : {4, 1}) {
    for (bool remote : {true, false}) {
      Result r = remote ? RunRemote(*b, journal, ms, seconds) : RunLocal(b, journal, ms, seconds);
      Print(r, realtime, json);
      if (!r.Exact()) rc = 1;
    }
  }
  b->Close();
  cleanup();
  return rc;
}
