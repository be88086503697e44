// How fast the planners produce actions.
//
//   click-at-cursor  ClickPlan actions per second, a left click at the pointer
//   human-path       ClickPlan cycles per second with a human-like path before each click
//   list-10k         ClickPlan over a 10,000-point list: cycles per second and actions per second
//   playback-2m      one PlaybackPlan pass over 2,000,000 recorded events, seconds
//
//   bench-plan           readable table
//   bench-plan --json    one JSON object per case
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/tapmill/model/recording.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/plan/playback_plan.h"
#include "engines/tapmill/plan/rand.h"

namespace {

using namespace tapmill;

struct Result {
  std::string name;
  int64_t actions = 0;
  int64_t cycles = 0;
  double seconds = 0;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Drains `n` actions the way a run loop does: each Next at the previous action's time.
int64_t Drain(plan::Source& p, int64_t n) {
  plan::Action a;
  int64_t now = 0, got = 0;
  while (got < n && p.Next(now, a)) {
    now = a.At;
    ++got;
  }
  return got;
}

Result ClickAtCursor() {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = 1;
  auto p = plan::NewClickPlan(s, 0, nullptr, 0, 0, 0, 0, false, 0);
  const auto t0 = std::chrono::steady_clock::now();
  Result r{"click-at-cursor"};
  r.actions = Drain(*p, 10'000'000);
  r.seconds = Since(t0);
  r.cycles = p->Cycles();
  return r;
}

Result HumanPath() {
  model::ClickSettings s = model::DefaultClickSettings();
  s.IntervalMillis = 1000;
  s.CursorMode = "list";
  s.HumanPath = true;
  s.JitterPx = 3;
  s.Points = std::vector<model::Point>{{"left", 100, 100, 1000}, {"left", 900, 700, 1000}};
  plan::Pcg rand = plan::SeededPcg(1);
  auto p = plan::NewClickPlan(s, 0, &rand, 0, 0, 100, 100, true, 0);
  const auto t0 = std::chrono::steady_clock::now();
  Result r{"human-path"};
  r.actions = Drain(*p, 2'000'000);
  r.seconds = Since(t0);
  r.cycles = p->Cycles();
  return r;
}

Result List10k() {
  model::ClickSettings s = model::DefaultClickSettings();
  s.CursorMode = "list";
  std::vector<model::Point> points;
  for (int i = 0; i < 10'000; ++i) points.push_back({i % 7 == 0 ? "move" : "left", i % 1920, i % 1080, 1});
  s.Points = std::move(points);
  auto p = plan::NewClickPlan(s, 0, nullptr, 0, 0, 0, 0, false, 0);
  const auto t0 = std::chrono::steady_clock::now();
  Result r{"list-10k"};
  r.actions = Drain(*p, 2'000'000);
  r.seconds = Since(t0);
  r.cycles = p->Cycles();
  return r;
}

Result Playback2M() {
  std::vector<model::RecEvent> events(2'000'000);
  for (size_t i = 0; i < events.size(); ++i) {
    model::RecEvent& e = events[i];
    switch (i % 4) {
      case 0: e.Kind = model::RecKind::kMouseMove; break;
      case 1: e.Kind = model::RecKind::kMouseDown; e.Button = model::Button::kLeft; e.Clicks = 1; break;
      case 2: e.Kind = model::RecKind::kMouseUp; e.Button = model::Button::kLeft; e.Clicks = 1; break;
      default: e.Kind = model::RecKind::kKeyDown; e.Usage = 4; break;
    }
    e.DelayMs = static_cast<int64_t>(i % 5);
    e.X = static_cast<int64_t>(i % 1920);
    e.Y = static_cast<int64_t>(i % 1080);
  }
  model::RecorderSettings s = model::DefaultRecorderSettings();
  auto p = plan::NewPlaybackPlan(events, {}, s);
  const auto t0 = std::chrono::steady_clock::now();
  Result r{"playback-2m"};
  r.actions = Drain(*p, 10'000'000);
  r.seconds = Since(t0);
  r.cycles = p->Pass();
  return r;
}

double PerSec(const Result& r) { return r.seconds > 0 ? static_cast<double>(r.actions) / r.seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      std::fprintf(stderr, "usage: bench-plan [--json]\n");
      return 2;
    }
  }
  if (!json) {
    std::printf("Planner throughput\n\n%s\n",
                fmt::format("{:<16} {:>10} {:>9} {:>10} {:>14} {:>14}", "case", "actions", "cycles", "seconds",
                            "actions/s", "cycles/s")
                    .c_str());
  }
  for (Result (*bench)() : {ClickAtCursor, HumanPath, List10k, Playback2M}) {
    const Result r = bench();
    const double cycles_per_sec = r.seconds > 0 ? static_cast<double>(r.cycles) / r.seconds : 0;
    if (json) {
      std::printf("%s\n", fmt::format("{{\"bench\":\"plan\",\"case\":\"{}\",\"actions\":{},\"cycles\":{},"
                                      "\"seconds\":{:.6f},\"perSec\":{:.0f},\"cyclesPerSec\":{:.1f}}}",
                                      r.name, r.actions, r.cycles, r.seconds, PerSec(r), cycles_per_sec)
                              .c_str());
    } else {
      std::printf("%s\n", fmt::format("{:<16} {:>10} {:>9} {:>10.4f} {:>14.0f} {:>14.1f}", r.name, r.actions,
                                      r.cycles, r.seconds, PerSec(r), cycles_per_sec)
                              .c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
