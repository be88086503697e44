// How late the helper's posting thread posts timed items, as the helper itself reports it.
//
// Each case runs one posting session of the real scheduler and injector over the simulated
// desktop for a few seconds: moves due every 2 ms or 1 ms, handed over in one batch ahead of
// time. Lateness is what the session's sched.posted lines report (the start of each post minus
// its due time); `early` counts events whose window-server time stamp lies before their planned
// time (independent of the scheduler's own measure; must be 0). "loaded" keeps every core busy
// with other threads for the whole case. Every case runs under each of the simulated desktop's
// "realtime" settings: "refuse" (no real time: the 5 ms spin path), "grant" (real time granted
// without a change of policy) and "fifo" (the kernel is asked for SCHED_FIFO, the stand-in for
// the time-constraint policy). `rt` says whether the posting thread got real time; where the
// kernel refuses SCHED_FIFO the "fifo" rows show the refused path. Real time must never make the
// typical lateness worse: compare each case's p50 across the three settings.
//
//   bench-posting           readable table
//   bench-posting --json    one JSON object per case and setting
//
// TAPMILL_BENCH_REALTIME=refuse|grant|fifo runs one setting only.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "helper/platform/sim_platform.h"
#include "helper/service/injector.h"
#include "helper/service/scheduler.h"

namespace {

using namespace tapmill::helper;
namespace json = tapmill::common::json;

constexpr double kCaseSeconds = 3.0;
constexpr uint64_t kLeadNs = 50'000'000;  // the first item is due this long after begin

struct Result {
  std::string name;
  std::string realtime;
  int64_t items = 0;
  double p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
  int64_t early = 0;
  bool rt = false;
};

double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

struct RealTimeSetting {
  const char* name;
  platform::SimDesktop::RealTime mode;
};
constexpr RealTimeSetting kSettings[] = {{"refuse", platform::SimDesktop::RealTime::kRefuse},
                                         {"grant", platform::SimDesktop::RealTime::kGrant},
                                         {"fifo", platform::SimDesktop::RealTime::kFifo}};

Result RunCase(const std::string& name, uint64_t interval_ns, bool loaded, const RealTimeSetting& rt) {
  platform::SimDesktop desktop;
  desktop.record_posted = true;
  desktop.realtime = rt.mode;
  auto* sim = new platform::SimPlatform(desktop);  // leaked with the scheduler's threads
  auto* layout = new devices::Layout(sim->AsPlatform());
  auto* main_queue = new service::TaskQueue("bench.main");
  main_queue->startThread();
  auto* components = new service::Components();
  auto* mu = new std::mutex();
  auto* lines = new std::vector<std::string>();
  auto* ctx = new service::ComponentContext{
      sim->AsPlatform(),
      *layout,
      *main_queue,
      [](std::optional<int64_t>, const std::function<void(service::JObj&)>&) {},
      [](std::optional<int64_t>, const std::string&, const std::string&) {},
      [](const std::string&) {},
      [mu, lines](std::string line, bool) {
        std::lock_guard l(*mu);
        lines->push_back(std::move(line));
        return true;
      },
      [] {},
      [] { return std::vector<platform::Rect>{{0, 0, 1440, 900}}; },
      [sim] { return sim->SystemUptime(); },
      *components};
  components->injector = std::make_unique<service::Injector>(*ctx);
  std::unique_ptr<service::Scheduler> sched = service::Scheduler::Create(*ctx);

  std::atomic<bool> stop{false};
  std::vector<std::thread> burners;
  if (loaded) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      burners.emplace_back([&stop] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }

  service::Scheduler::Begun begun;
  const uint64_t period = interval_ns;
  if (std::string err = sched->begin(period, {}, &begun); !err.empty()) {
    std::fprintf(stderr, "bench-posting: %s\n", err.c_str());
    std::exit(1);
  }
  const int64_t count = static_cast<int64_t>(kCaseSeconds * 1e9 / static_cast<double>(interval_ns));
  std::vector<service::SchedItem> items;
  items.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t at = kLeadNs + static_cast<uint64_t>(i) * interval_ns;
    std::string text = R"({"ev":"move","x":)" + std::to_string(100 + (i % 2)) +
                       R"(,"y":100,"seq":)" + std::to_string(i) + R"(,"at":)" + std::to_string(at) +
                       "}";
    std::string err;
    items.push_back(*service::SchedItem::parse(*service::Req::parse(text), err));
  }
  int64_t queued = 0;
  sched->add(begun.sid, std::move(items), &queued);
  sched->end(begun.sid);
  for (;;) {
    {
      std::lock_guard l(*mu);
      if (!lines->empty() && lines->back().rfind(R"({"ev":"sched.end")", 0) == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& t : burners) t.join();

  Result r;
  r.name = name;
  r.realtime = rt.name;
  r.rt = begun.rt;
  std::vector<int64_t> late;
  {
    std::lock_guard l(*mu);
    for (const std::string& line : *lines) {
      if (line.rfind(R"({"ev":"sched.posted")", 0) != 0) continue;
      auto doc = json::Document::Parse(line);
      if (!doc.ok()) continue;
      json::Value done = doc->Root().Find("done");
      for (size_t i = 0; i + 1 < done.Size(); i += 2) late.push_back(done.At(i + 1).Int64().value_or(0));
    }
  }
  std::vector<platform::Event> posted;
  sim->Update([&](platform::SimDesktop& d) { posted = std::move(d.posted); });
  for (size_t i = 0; i < posted.size(); ++i) {
    const uint64_t planned = begun.t0 + kLeadNs + i * interval_ns;
    if (posted[i].timestamp < planned) ++r.early;
  }
  std::sort(late.begin(), late.end());
  r.items = static_cast<int64_t>(late.size());
  r.p50_us = Percentile(late, 0.50);
  r.p95_us = Percentile(late, 0.95);
  r.p99_us = Percentile(late, 0.99);
  r.max_us = late.empty() ? 0 : static_cast<double>(late.back()) / 1000.0;
  sched->halt(1.0);
  sched.release();  // the posting thread lives on; the process ends soon
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool as_json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  const char* only = std::getenv("TAPMILL_BENCH_REALTIME");
  if (only != nullptr && *only != '\0' &&
      std::none_of(std::begin(kSettings), std::end(kSettings),
                   [only](const RealTimeSetting& s) { return std::strcmp(s.name, only) == 0; })) {
    std::fprintf(stderr, "bench-posting: TAPMILL_BENCH_REALTIME must be refuse, grant or fifo\n");
    return 2;
  }
  struct Case {
    const char* name;
    uint64_t interval;
    bool loaded;
  } cases[] = {{"idle-2ms", 2'000'000, false},
               {"idle-1ms", 1'000'000, false},
               {"loaded-2ms", 2'000'000, true},
               {"loaded-1ms", 1'000'000, true}};
  if (!as_json) {
    fmt::print("{:<12} {:<8} {:>6} {:>9} {:>9} {:>9} {:>9} {:>6} {:>4}\n", "case", "realtime", "items",
               "p50 µs", "p95 µs", "p99 µs", "max µs", "early", "rt");
  }
  for (const Case& c : cases) {
    for (const RealTimeSetting& setting : kSettings) {
      if (only != nullptr && *only != '\0' && std::strcmp(setting.name, only) != 0) continue;
      Result r = RunCase(c.name, c.interval, c.loaded, setting);
      if (as_json) {
        fmt::print(
            "{{\"bench\":\"posting\",\"case\":\"{}\",\"realtime\":\"{}\",\"items\":{},\"p50Us\":{:.3f},"
            "\"p95Us\":{:.3f},\"p99Us\":{:.3f},\"maxUs\":{:.3f},\"early\":{},\"rt\":{}}}\n",
            r.name, r.realtime, r.items, r.p50_us, r.p95_us, r.p99_us, r.max_us, r.early,
            r.rt ? "true" : "false");
      } else {
        fmt::print("{:<12} {:<8} {:>6} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>6} {:>4}\n", r.name,
                   r.realtime, r.items, r.p50_us, r.p95_us, r.p99_us, r.max_us, r.early,
                   r.rt ? "yes" : "no");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
