// How late clicks reach the desktop through the real input helper (over the simulated desktop),
// helper-timed against timed by the engine, on an idle machine, with the helper stalled once, and
// with every core busy; and what each road costs in CPU time.
//
//   remote-<N>ms   helper-timed run: the engine's helper-timed loop hands a clicker plan through
//                  the posting adapter and the macOS backend to the helper, which posts each item
//                  on its posting thread; the loop's lateness is what the loop records from the
//                  helper's reports
//   local-<N>ms    the engine's local run loop posts the same plan through the same helper with
//                  the product's executor (one inject request per event); the loop's lateness is
//                  at the hand-over to the executor
// for N = 4 and 1, each under three loads:
//   idle    nothing else is started
//   stall   the helper process is stopped (SIGSTOP) halfway through the plan's span and continued
//           (SIGCONT) 150 ms later; stallMs is the time it actually stayed stopped
//   busy    one spinning process per core this program may run on, for the whole group of cases
// Every case is a repeat-count clicker of seconds × 1000 / N clicks at a fixed point, so planned is
// the plan's whole count and "every planned click posted exactly once" can be checked. A case
// whose loop has not returned by three times the plan's span plus 1 s (plus the stall) is
// stopped by this program, so a crawling run cannot hold a sweep; its note says so.
//
// Both roads run on a clock that reads the monotonic clock unshifted, so the plan's times compare
// with the simulated desktop's journal, which stamps every posted event with the monotonic clock.
// posted and ups are the journal's left-button presses and releases during the case; loop is what
// the loop counted posted (remote) or handed over (local). Lateness, in µs, as min, p50, p95 and max:
//   loop   what the loop recorded for each action (its statistics record a negative value as 0,
//          so its min is never below 0)
//   desk   press i in the journal against the planned time of click i, as the plan handed the
//          click out (so a shift the loop applied to the plan itself, on resuming after a session
//          ended, is not counted as lateness); negative means early; a missing or extra press
//          shows in the counts
// run is the loop's call in seconds, from 20 ms before the plan's first click to the loop's return.
// CPU is seconds of CPU per second of that call, of this process (the engine side; spinning
// processes are not counted) and of the helper process.
//
//   bench-remote [--json] [--seconds N] [--realtime refuse|fifo|grant] [--loads idle,stall,busy]
// N is at least 2 (default 3). --realtime sets the simulated desktop's answer to the posting
// thread's request for real-time priority (default refuse); rt shows what the journal recorded
// for the case's sessions. --loads picks the loads, run in that order (default all three). With
// --json, standard output carries one JSON object per case and nothing else; the table otherwise.
// Messages go to standard error. The helper is taken from CLICKER_INPUT_HELPER, else from beside
// this program. Exits 1 when a case's desktop did not see every planned click exactly once.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/subprocess.h"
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
constexpr int64_t kStall = 150 * kMs;
constexpr int64_t kLead = 20 * kMs;  // from the loop's call to the plan's first click

enum class Load { kIdle, kStall, kBusy };

const char* LoadName(Load l) {
  switch (l) {
    case Load::kIdle:
      return "idle";
    case Load::kStall:
      return "stall";
    case Load::kBusy:
      return "busy";
  }
  return "?";
}

struct Figures {
  double min_us = 0, p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
};

struct Result {
  std::string name;
  Load load = Load::kIdle;
  int64_t planned = 0;  // the plan's whole count
  int64_t posted = 0;   // presses the desktop saw
  int64_t ups = 0;      // releases the desktop saw
  int64_t loop_posted = 0;
  Figures loop;
  Figures desk;
  double run_s = 0;
  double stall_ms = 0;    // how long the helper stayed stopped; 0 without a stall
  double engine_cpu = 0;  // CPU s per run s
  double helper_cpu = 0;
  std::string rt = "-";  // the desktop's answers to real-time requests: granted, refused or -
  std::string reason;
  std::string note;

  bool Exact() const { return posted == planned && ups == planned; }
};

// Keeps the planned time of each click the plan hands out.
class Counting final : public plan::Source {
 public:
  explicit Counting(plan::Source& p) : p_(p) {}
  plan::DoneInfo Done() const override { return p_.Done(); }
  bool Next(int64_t now, plan::Action& out) override {
    const bool ok = p_.Next(now, out);
    if (ok) {
      for (int64_t i = 0; i < out.Clicks; ++i) at.push_back(out.At);
    }
    return ok;
  }
  void Shift(int64_t d) override { p_.Shift(d); }
  std::vector<int64_t> at;

 private:
  plan::Source& p_;
};

// A repeat-count clicker: `count` left clicks, one every `interval_ms`, at a fixed point.
model::ClickSettings Clicker(int64_t interval_ms, int64_t count) {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = interval_ms;
  s.RepeatMode = std::string(model::kRepeatTimes);
  s.RepeatCount = count;
  s.CursorMode = std::string(model::kCursorFixed);
  s.FixedX = 300;
  s.FixedY = 300;
  return s;
}

// The engine's precise clock, reading CLOCK_MONOTONIC as it is (steady_clock on Linux) so that
// its times are the journal's.
std::unique_ptr<sched::SleepSpinClock> MonoClock() {
  return std::make_unique<sched::SleepSpinClock>(sched::PreciseClock::kTail, [] { return common::MonoNowNs(); });
}

Figures Summarise(std::vector<int64_t> lates) {
  Figures q;
  q.p50_us = static_cast<double>(sched::Percentile(lates, 50)) / 1e3;  // sorts `lates`
  q.p95_us = static_cast<double>(sched::Percentile(lates, 95)) / 1e3;
  q.p99_us = static_cast<double>(sched::Percentile(lates, 99)) / 1e3;
  q.min_us = lates.empty() ? 0 : static_cast<double>(lates.front()) / 1e3;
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

using RunFn = std::function<sched::RunResult(sched::Clock&, plan::Source&, sched::Stats&, const common::StopSignal&)>;

// Runs one case: `run` executes the plan and returns the loop's result; everything around it
// (journal window, stall, time bound, CPU, desktop lateness) is the same for both roads.
Result Measure(const std::string& name, Load load, darwin::Backend& b, const std::string& journal,
               int64_t interval_ms, int64_t count, const RunFn& run) {
  Result r;
  r.name = name;
  r.load = load;
  r.planned = count;
  const int64_t pid = b.Info().PID;
  std::unique_ptr<sched::SleepSpinClock> clock = MonoClock();
  const int64_t from = FileSize(journal);
  const Cpu c0 = CpuNow(pid);
  const int64_t t0 = common::MonoNowNs();
  const int64_t start = clock->Now() + kLead;
  const int64_t span = count * interval_ms * kMs;
  const bool stall = load == Load::kStall;
  const int64_t deadline = start + 3 * span + 1'000 * kMs + (stall ? kStall : 0);
  auto p = plan::NewClickPlan(Clicker(interval_ms, count), start, nullptr, 0, 0, 0, 0, false, 0);
  Counting plan(*p);
  sched::Stats stats(sched::kStatsRing, start, /*keep_all=*/true);

  // The case's control: the stall halfway through the plan's span, then the time bound. A
  // stopped helper is always continued, whatever happens to the run meanwhile.
  common::StopSignal stop, done;
  std::atomic<int64_t> stopped_ns{0};
  std::atomic<bool> bounded{false};
  std::thread control([&] {
    if (stall && pid > 0 && !done.WaitUntil(start + span / 2)) {
      const int64_t s0 = common::MonoNowNs();
      if (kill(static_cast<pid_t>(pid), SIGSTOP) == 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(kStall));
        kill(static_cast<pid_t>(pid), SIGCONT);
        stopped_ns = common::MonoNowNs() - s0;
      }
    }
    if (!done.WaitUntil(deadline)) {
      bounded = true;
      stop.Raise();
    }
  });
  sched::RunResult res = run(*clock, plan, stats, stop);
  const int64_t t1 = common::MonoNowNs();
  const Cpu c1 = CpuNow(pid);
  done.Raise();
  control.join();
  Settle(journal);
  const int64_t to = FileSize(journal);

  r.run_s = static_cast<double>(t1 - t0) / 1e9;
  r.engine_cpu = (c1.engine - c0.engine) / r.run_s;
  r.helper_cpu = (c1.helper - c0.helper) / r.run_s;
  r.stall_ms = static_cast<double>(stopped_ns.load()) / 1e6;
  if (stall) {
    r.note = stopped_ns.load() > 0 ? fmt::format("helper stopped for {:.1f} ms", r.stall_ms) : "the helper was not stopped";
  }
  if (bounded) {
    r.note += fmt::format("{}stopped by the bench after {:.1f} s", r.note.empty() ? "" : "; ",
                          static_cast<double>(deadline - t0) / 1e9);
  }
  if (b.Info().PID != pid) r.note += std::string(r.note.empty() ? "" : "; ") + "helper restarted";
  r.reason = res.Reason;
  if (res.Err) r.note += (r.note.empty() ? "" : "; ") + res.Err.Message();
  r.loop_posted = stats.Clicks();
  r.loop = Summarise(stats.Lates().value_or(std::vector<int64_t>{}));

  Journal j = ReadJournal(journal, from, to);
  r.posted = static_cast<int64_t>(j.downs.size());
  r.ups = j.ups;
  if (j.rt_granted > 0 || j.rt_refused > 0) r.rt = j.rt_refused == 0 ? "granted" : (j.rt_granted == 0 ? "refused" : "mixed");
  // Press i against click i of the plan; a missing or extra press shows in the counts.
  std::vector<int64_t> desk;
  const size_t n = std::min(j.downs.size(), plan.at.size());
  desk.reserve(n);
  for (size_t i = 0; i < n; ++i) desk.push_back(j.downs[i] - plan.at[i]);
  r.desk = Summarise(std::move(desk));
  return r;
}

Result RunRemote(darwin::Backend& b, const std::string& journal, Load load, int64_t interval_ms, int64_t count) {
  return Measure(fmt::format("remote-{}ms", interval_ms), load, b, journal, interval_ms, count,
                 [&](sched::Clock& clock, plan::Source& plan, sched::Stats& stats, const common::StopSignal& stop) {
                   service::HelperRemote remote(b);
                   sched::RemoteOptions opts;
                   opts.Period = interval_ms * kMs;
                   return sched::RunRemote(clock, remote, plan, stop, &stats, {}, opts);
                 });
}

Result RunLocal(const std::shared_ptr<darwin::Backend>& b, const std::string& journal, Load load, int64_t interval_ms,
                int64_t count) {
  return Measure(fmt::format("local-{}ms", interval_ms), load, *b, journal, interval_ms, count,
                 [&](sched::Clock& clock, plan::Source& plan, sched::Stats& stats, const common::StopSignal& stop) {
                   core::BackendExec exec(b);
                   return sched::Run(clock, exec, plan, stop, &stats, {});
                 });
}

std::string JsonText(const std::string& s) {
  common::Result<std::string> t = common::json::EncodeText(s);
  return t.ok() ? *t : "\"\"";
}

void Print(const Result& r, const std::string& realtime, bool json) {
  if (json) {
    std::printf("%s\n",
                fmt::format("{{\"bench\":\"remote\",\"case\":\"{}\",\"load\":\"{}\",\"realtime\":\"{}\",\"rt\":\"{}\","
                            "\"planned\":{},\"posted\":{},\"ups\":{},\"loopPosted\":{},"
                            "\"minUs\":{:.3f},\"p50Us\":{:.3f},\"p95Us\":{:.3f},\"p99Us\":{:.3f},\"maxUs\":{:.3f},"
                            "\"deskMinUs\":{:.3f},\"deskP50Us\":{:.3f},\"deskP95Us\":{:.3f},\"deskP99Us\":{:.3f},"
                            "\"deskMaxUs\":{:.3f},\"runS\":{:.3f},\"stallMs\":{:.1f},"
                            "\"engineCpu\":{:.4f},\"helperCpu\":{:.4f},\"exact\":{},\"reason\":{},\"note\":{}}}",
                            r.name, LoadName(r.load), realtime, r.rt, r.planned, r.posted, r.ups, r.loop_posted,
                            r.loop.min_us, r.loop.p50_us, r.loop.p95_us, r.loop.p99_us, r.loop.max_us, r.desk.min_us,
                            r.desk.p50_us, r.desk.p95_us, r.desk.p99_us, r.desk.max_us, r.run_s, r.stall_ms,
                            r.engine_cpu, r.helper_cpu, r.Exact() ? "true" : "false", JsonText(r.reason),
                            JsonText(r.note))
                    .c_str());
  } else {
    std::printf("%s\n",
                fmt::format("{:<10} {:<5} {:>5} {:>6} {:>5} {:>5} | {:>7.1f} {:>7.1f} {:>7.1f} {:>9.1f} | {:>8.1f} "
                            "{:>7.1f} {:>7.1f} {:>9.1f} | {:>5.2f} | {:>5.3f} {:>5.3f} | {:<7} {}{}{}",
                            r.name, LoadName(r.load), r.planned, r.posted, r.ups, r.loop_posted, r.loop.min_us,
                            r.loop.p50_us, r.loop.p95_us, r.loop.max_us, r.desk.min_us, r.desk.p50_us,
                            r.desk.p95_us, r.desk.max_us, r.run_s, r.engine_cpu, r.helper_cpu, r.rt, r.reason,
                            r.note.empty() ? "" : " — ", r.note)
                    .c_str());
  }
  std::fflush(stdout);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// The busy load's spinning process: this program started with "--spin <parent pid>". It ends
// with its parent (and at once when the parent has already gone); the parent kills it anyway.
[[noreturn]] void Spin(const char* parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(getppid()) != parent) _exit(0);
  volatile uint64_t n = 0;
  for (;;) {
    const uint64_t next = n + 1;
    n = next;
  }
}

// Starts one spinning process per core this program may run on. They end when the list is
// destroyed (each Child kills and reaps its process).
common::Result<std::vector<std::unique_ptr<common::Child>>> StartBusy() {
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return common::Error::New("bench-remote: cannot find this program's path for the busy load");
  self[len] = '\0';
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<common::Child>> spinners;
  common::Child::Options opts;
  opts.path = self;
  opts.args = {"--spin", std::to_string(getpid())};
  for (int i = 0; i < cores; ++i) {
    common::Result<std::unique_ptr<common::Child>> c = common::Child::Start(opts);
    if (!c.ok()) return c.error();
    spinners.push_back(std::move(*c));
  }
  // Give them a moment to be scheduled before the first case starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return spinners;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench-remote [--json] [--seconds N] [--realtime refuse|fifo|grant] "
               "[--loads idle,stall,busy]\n");
  std::exit(2);
}

std::vector<Load> ParseLoads(const std::string& list) {
  std::vector<Load> loads;
  std::istringstream in(list);
  std::string word;
  while (std::getline(in, word, ',')) {
    if (word == "idle") {
      loads.push_back(Load::kIdle);
    } else if (word == "stall") {
      loads.push_back(Load::kStall);
    } else if (word == "busy") {
      loads.push_back(Load::kBusy);
    } else {
      Usage();
    }
  }
  if (loads.empty()) Usage();
  return loads;
}

void PrintHeader(const std::string& realtime, int64_t seconds) {
  std::printf("Clicks through the input helper, helper-timed (remote) against timed by the engine (local); "
              "realtime \"%s\", repeat-count runs of %lld s\n",
              realtime.c_str(), static_cast<long long>(seconds));
  std::printf("loop: lateness as the loop recorded it (below 0 counted as 0); desk: each press on the simulated "
              "desktop against its planned time (negative: early)\n");
  std::printf("stall: helper stopped 150 ms halfway through; busy: every core spinning; run: s of the loop's call; "
              "cpu: CPU s per run s\n\n");
  std::printf("%s\n", fmt::format("{:<10} {:<5} {:>5} {:>6} {:>5} {:>5} | {:>7} {:>7} {:>7} {:>9} | {:>8} {:>7} "
                                  "{:>7} {:>9} | {:>5} | {:>5} {:>5} | {:<7} {}",
                                  "case", "load", "plan", "posted", "ups", "loop", "loopmin", "loop50", "loop95",
                                  "loopmax", "deskmin", "desk50", "desk95", "deskmax", "run", "eng", "hlp", "rt",
                                  "reason")
                          .c_str());
  std::printf("%s\n", fmt::format("{:<10} {:<5} {:>5} {:>6} {:>5} {:>5} | {:>7} {:>7} {:>7} {:>9} | {:>8} {:>7} "
                                  "{:>7} {:>9} | {:>5} | {:>5} {:>5} |",
                                  "", "", "", "", "", "", "µs", "µs", "µs", "µs", "µs", "µs", "µs", "µs", "s", "cpu",
                                  "cpu")
                          .c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spin") == 0) Spin(argv[2]);
  bool json = false;
  int64_t seconds = 3;
  std::string realtime = "refuse";
  std::vector<Load> loads = {Load::kIdle, Load::kStall, Load::kBusy};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::clamp<int64_t>(std::atoll(argv[++i]), 2, 3600);
    } else if (std::strcmp(argv[i], "--realtime") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "refuse") == 0 || std::strcmp(argv[i + 1], "fifo") == 0 ||
                std::strcmp(argv[i + 1], "grant") == 0)) {
      realtime = argv[++i];
    } else if (std::strcmp(argv[i], "--loads") == 0 && i + 1 < argc) {
      loads = ParseLoads(argv[++i]);
    } else {
      Usage();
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
  if (!json) PrintHeader(realtime, seconds);
  int rc = 0;
  for (Load load : loads) {
    std::vector<std::unique_ptr<common::Child>> spinners;
    if (load == Load::kBusy) {
      common::Result<std::vector<std::unique_ptr<common::Child>>> started = StartBusy();
      if (!started.ok()) {
        std::fprintf(stderr, "bench-remote: the busy load: %s\n", started.error().Message().c_str());
        rc = 1;
        continue;
      }
      spinners = std::move(*started);
    }
    for (int64_t ms : {4, 1}) {
      const int64_t count = seconds * 1000 / ms;
      for (bool remote : {true, false}) {
        Result r = remote ? RunRemote(*b, journal, load, ms, count) : RunLocal(b, journal, load, ms, count);
        Print(r, realtime, json);
        if (!r.Exact()) rc = 1;
      }
    }
  }
  b->Close();
  cleanup();
  return rc;
}
