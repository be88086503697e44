// Runs over the scripted backend and the virtual clock: admission, countdown, stops, the end of
// a run, the tracker and the guard, and the starters.
#include "engines/tapmill/core/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <iterator>
#include <thread>

#include "common/refuse_threads_test.h"
#include "engines/tapmill/core/bench.h"
#include "engines/tapmill/core/fixture_test.h"
#include "engines/tapmill/plan/click_plan.h"

namespace tapmill::core {
namespace {

using testing::Rig;

template <class T>
T Decode(const std::string& text) {
  T v{};
  common::Error e = common::json::DecodeText(text, v);
  EXPECT_TRUE(e.ok()) << e.Message() << " in " << text;
  return v;
}

struct StateEv {
  int64_t id = 0;
  std::string state;
};
template <class M>
void JsonFields(M& m, StateEv& s) {
  m("id", s.id);
  m("state", s.state);
}

model::ClickSettings Times(int64_t n) {
  model::ClickSettings s = model::DefaultClickSettings();
  s.RepeatMode = "times";
  s.RepeatCount = n;
  return s;
}

// A plan that never ends on its own: one action per ms until stopped.
RunSpec Endless(Engine&) {
  RunSpec spec;
  spec.kind = "clicker";
  spec.limited = true;
  spec.source = [](int64_t start) -> common::Result<std::unique_ptr<plan::Source>> {
    model::ClickSettings s = model::DefaultClickSettings();
    s.IntervalMillis = 1;
    return std::unique_ptr<plan::Source>(plan::NewClickPlan(s, start, nullptr, 0, 0, 0, 0, false, 0));
  };
  return spec;
}

TEST(Runs, CountdownEventsThenRunningThenFinished) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 3}})").ok());
  auto info = e.StartClicker("named", true, false, Times(4));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->ID, 1);
  EXPECT_EQ(info->State, "countdown");
  r.sink.WaitFor("run.finished");
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  std::vector<std::string> seq;
  for (auto& ev : r.sink.Events()) {
    if (ev.name == "run.state") seq.push_back("state:" + Decode<StateEv>(ev.data).state);
    if (ev.name == "run.countdown") seq.push_back("countdown:" + ev.data);
    if (ev.name == "run.finished") seq.push_back("finished");
  }
  // The admission's "run.state" is not ordered against the run task's first events.
  auto first = std::find(seq.begin(), seq.end(), "state:countdown");
  ASSERT_NE(first, seq.end());
  seq.erase(first);
  EXPECT_EQ(seq, (std::vector<std::string>{R"(countdown:{"id":1,"left":3})", R"(countdown:{"id":1,"left":2})",
                                           R"(countdown:{"id":1,"left":1})", "state:running", "finished"}));
  // Three virtual seconds of countdown on the engine clock, no real waiting.
  EXPECT_GE(r.clock->Now(), 4'000'000'000);
  Finished f = Decode<Finished>(r.sink.Named("run.finished")[0].data);
  EXPECT_EQ(f.Reason, "Repeat count reached");
  EXPECT_EQ(f.Name, "named");
  EXPECT_EQ(f.Stats.Clicks, 4);
  auto h = e.History(0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Reason, "Repeat count reached");
  EXPECT_EQ(h[0].Clicks, 4);
  // Every run ends with the backend's release-everything.
  EXPECT_EQ(r.backend->Releases().size(), 1u);
  EXPECT_EQ(r.backend->InjectedCount(), 8u);
}

TEST(Runs, NoCountdownWhenOffOrZero) {
  Rig r;
  Engine& e = r.Open();
  auto info = e.StartClicker("", false, false, Times(1));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->State, "running");
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_TRUE(r.sink.Named("run.countdown").empty());
}

TEST(Runs, StopDuringCountdownUsesTheRequestReason) {
  for (std::string reason : {std::string(kReasonStopKey), std::string("")}) {
    Rig r;
    Engine& e = r.Open();
    ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 5}})").ok());
    // The stop arrives while the countdown waits its first second.
    r.clock->on_wait = [&](sched::FakeClock&, const sched::FakeClock::Wait&) {
      if (reason.empty()) {
        auto [cur, ok] = e.Current();
        (void)cur;
        e.stopCurrentRun("");
      } else {
        e.stopCurrentRun(reason);
      }
    };
    ASSERT_TRUE(e.StartClicker("", true, false, Times(3)).ok());
    r.sink.WaitFor("run.finished");
    Finished f = Decode<Finished>(r.sink.Named("run.finished")[0].data);
    EXPECT_EQ(f.Reason, reason.empty() ? "Stopped" : reason);
    EXPECT_EQ(f.EndAction, "");
    EXPECT_EQ(r.sink.Named("run.countdown").size(), 1u);
    ASSERT_TRUE(e.waitRun(60'000'000'000));
    EXPECT_EQ(e.History(0).size(), 1u);
    r.clock->on_wait = nullptr;
  }
}

TEST(Runs, AdmissionRefusalsAndIds) {
  Rig r;
  Engine& e = r.Open();
  common::StopSignal release;
  r.backend->on_inject = [&](const input::Event&) {
    release.Wait();
    return common::Error();
  };
  auto first = e.start(Endless(e));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ID, 1);
  auto busy = e.StartClicker("", false, false, Times(1));
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(common::Is(busy.error(), ErrBusy));
  EXPECT_EQ(busy.error().Message(), "a run is already in progress");
  EXPECT_FALSE(e.waitRun(10'000'000));  // a run that does not end: false after the time-out
  // Two stop requests: the first reason counts.
  e.stopCurrentRun("Stopped by the Stop key");
  e.stopCurrentRun("Stopped: the mouse moved");
  release.Raise();
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, "Stopped by the Stop key");
  auto second = e.StartClicker("", false, false, Times(1));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, 2);  // refusals take no id
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  e.Close();
  auto closed = e.StartClicker("", false, false, Times(1));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "the engine is stopping");
}

// The child's part: 0 when every check holds, else the number of the failed check.
[[maybe_unused]] int StartWithoutNewThreads() {
  Rig r;
  Engine& e = r.Open();
  if (!common::testing::RefuseNewThreads()) return 2;
  for (int i = 0; i < 2; i++) {
    // Refused the same way both times: the first refusal left no run behind to be busy with.
    auto refused = e.StartClicker("", false, false, Times(1));
    if (refused.ok()) return 3;
    if (refused.error().Message() != "cannot start a thread for the run") {
      std::fprintf(stderr, "start: %s\n", refused.error().Message().c_str());
      return 4;
    }
  }
  if (!e.waitRun(1'000'000'000)) return 5;  // no run to wait for
  return 0;
}

TEST(Runs, ARunWithoutAThreadIsNotAdmitted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run a process that may not start threads";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(StartWithoutNewThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the engine's process was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
#endif
}

// The child's part: the nth thread started after admission is refused; 0 when every check holds,
// else the number of the failed check.
[[maybe_unused]] int RunWithItsNthThreadRefused(int nth, const std::string& want_reason) {
  Rig r;
  Engine& e = r.Open();  // with a data folder, so the run watches stop.signal
  if (!common::testing::RefuseNthNewThread(nth)) return 2;
  auto first = e.StartClicker("", false, false, Times(3));
  if (nth == 1) {
    // The run's own thread: the run is not admitted.
    if (first.ok() || first.error().Message() != "cannot start a thread for the run") return 3;
  } else {
    if (!first.ok()) {
      std::fprintf(stderr, "start: %s\n", first.error().Message().c_str());
      return 4;
    }
    if (!e.waitRun(60'000'000'000)) return 5;
    Finished f = Decode<Finished>(r.sink.WaitFor("run.finished"));
    if (f.Reason != want_reason || "Stopped: " + f.Error != want_reason) {
      std::fprintf(stderr, "finished: %s / %s\n", f.Reason.c_str(), f.Error.c_str());
      return 6;
    }
    auto [last, ok] = e.LastRun();
    if (!ok || last.Reason != want_reason) return 7;
    if (!r.backend->HeldButtons().empty() || !r.backend->HeldKeys().empty()) return 8;
  }
  // Nothing is left behind: the next run is admitted, gets its threads and ends on its own.
  r.sink.Clear();
  if (!e.StartClicker("", false, false, Times(3)).ok()) return 9;
  if (!e.waitRun(60'000'000'000)) return 10;
  if (Decode<Finished>(r.sink.WaitFor("run.finished")).Reason != "Repeat count reached") return 11;
  return 0;
}

// Each thread a run starts (the run's own, the stop.signal watcher, the statistics ticker) can be
// refused without ending the process: the run is refused or ends with the reason, is recorded and
// reported, and later runs are not hindered.
TEST(Runs, EachThreadOfARunMayBeRefused) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run a process that may not start threads";
#else
  const std::vector<std::string> reasons = {
      "",
      "Stopped: cannot start a thread for the run's stop watch",
      "Stopped: cannot start a thread for the run's statistics",
  };
  for (int nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE("thread " + std::to_string(nth));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RunWithItsNthThreadRefused(nth, reasons[static_cast<size_t>(nth - 1)]));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the engine's process was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
  }
#endif
}

TEST(Runs, LimitRequiredUnderTheWaylandRule) {
  Rig r;
  Options o = r.Opts();
  o.Wayland = [] { return true; };
  Engine& e = r.Open(o);
  auto unlimited = e.StartClicker("", false, false, model::DefaultClickSettings());
  ASSERT_FALSE(unlimited.ok());
  EXPECT_TRUE(common::Is(unlimited.error(), ErrLimitRequired));
  auto info = e.StartClicker("", false, false, Times(1));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->FloatingStop);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
}

TEST(Runs, EndActionOnlyForNaturalEnds) {
  Rig r;
  Engine& e = r.Open();
  model::ClickSettings s = Times(2);
  s.EndAction = "notify";
  ASSERT_TRUE(e.StartClicker("", false, false, s).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).EndAction, "notify");
}

TEST(Runs, PlannerErrorEndsTheRunAtOnceWithARecord) {
  Rig r;
  Engine& e = r.Open();
  RunSpec spec;
  spec.kind = "playback";
  spec.limited = true;
  spec.source = [](int64_t) -> common::Result<std::unique_ptr<plan::Source>> {
    return common::Error::New("playback relative to a window needs a window");
  };
  ASSERT_TRUE(e.start(spec).ok());
  // Waiting for the run covers its history entry, however fast it failed.
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  auto [last, ok] = e.LastRun();
  ASSERT_TRUE(ok);
  EXPECT_EQ(last.Reason, "Stopped: playback relative to a window needs a window");
  Finished f = Decode<Finished>(r.sink.WaitFor("run.finished"));
  EXPECT_EQ(f.Reason, "Stopped: playback relative to a window needs a window");
  EXPECT_EQ(f.Error, "playback relative to a window needs a window");
}

TEST(Runs, CrashInsideTheRunIsContained) {
  Rig r;
  Engine& e = r.Open();
  RunSpec spec;
  spec.kind = "macro";
  spec.limited = true;
  spec.custom = [](RunState&, Tracker& t) -> std::pair<std::string, common::Error> {
    input::Event k = input::KeyEvent(4, 0, true);
    t.Exec(std::span<const input::Event>(&k, 1));
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(e.start(spec).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  Finished f = Decode<Finished>(r.sink.WaitFor("run.finished"));
  EXPECT_EQ(f.Reason, "Stopped: internal error");
  EXPECT_EQ(f.Error, "panic in the run");
  EXPECT_TRUE(r.sink.HasLog("error: run panicked"));
  EXPECT_TRUE(r.backend->HeldKeys().empty());  // released on the way out
  EXPECT_EQ(e.History(0).at(0).Reason, "Stopped: internal error");
}

TEST(Runs, StatsEventsWhileTheBodyGoes) {
  Rig r;
  Options o = r.Opts();
  o.StatsEvery = 1'000'000;
  Engine& e = r.Open(o);
  RunSpec spec;
  spec.kind = "macro";
  spec.limited = true;
  spec.custom = [&](RunState& rs, Tracker&) -> std::pair<std::string, common::Error> {
    r.sink.WaitFor("run.stats", 2);
    (void)rs;
    return {"Macro finished", {}};
  };
  ASSERT_TRUE(e.start(spec).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  r.sink.WaitFor("run.finished");  // emitted just after the run's end is signalled
  // No statistics after the end.
  auto evs = r.sink.Events();
  size_t fin = 0;
  for (size_t i = 0; i < evs.size(); i++) {
    if (evs[i].name == "run.finished") fin = i;
  }
  for (size_t i = fin; i < evs.size(); i++) EXPECT_NE(evs[i].name, "run.stats");
}

// ---- tracker ----

TEST(Tracker, ReleasesKeysInReverseThenButtonsThenEverything) {
  inputtest::FakeBackend b;
  auto be = std::shared_ptr<inputtest::FakeBackend>(&b, [](auto*) {});
  BackendExec ex(be);
  Tracker t(&ex);
  std::vector<input::Event> evs = {input::KeyEvent(0xE1, 0x01, true), input::KeyEvent(4, 0x01, true),
                                   input::ButtonEvent(1, true, 1, 100, 200), input::KeyEvent(5, 0, true),
                                   input::KeyEvent(5, 0, false), input::KeyEvent(5, 0x02, true)};
  input::Event rep = input::KeyEvent(6, 0, true);
  rep.Repeat = true;
  evs.push_back(rep);
  evs.push_back(input::KeyEvent(0, 0, true));
  ASSERT_TRUE(t.Exec(evs).ok());
  size_t before = b.InjectedCount();
  t.Release();
  auto all = b.InjectedEvents();
  std::vector<input::Event> rel(all.begin() + before, all.end());
  ASSERT_EQ(rel.size(), 4u);
  EXPECT_EQ(rel[0], input::KeyEvent(5, 0x02, false));  // pressed, released and pressed again: once
  EXPECT_EQ(rel[1], input::KeyEvent(4, 0x01, false));
  EXPECT_EQ(rel[2], input::KeyEvent(0xE1, 0x00, false));  // its own bit dropped
  EXPECT_EQ(rel[3], input::ButtonEvent(1, false, 1, 100, 200));
  ASSERT_EQ(b.Releases().size(), 1u);
  // Released even when nothing is held.
  t.Release();
  EXPECT_EQ(b.Releases().size(), 2u);
  EXPECT_EQ(b.InjectedCount(), all.size());
}

// A keys run taps the same keys for hours: what the tracker keeps must stay as small as what is
// held, while the keys still down are released in the reverse order of their presses.
TEST(Tracker, KeepsOnlyWhatIsHeldThroughManyTaps) {
  NullExec null;
  Tracker t(&null);
  // Two keys stay down throughout; others are tapped, some released without a press first.
  ASSERT_TRUE(t.Exec(std::vector<input::Event>{input::KeyEvent(0xE0, 0x04, true), input::KeyEvent(4, 0x04, true)}).ok());
  const size_t held = t.Kept();
  for (int i = 0; i < 100'000; i++) {
    const uint16_t usage = static_cast<uint16_t>(5 + i % 200);
    ASSERT_TRUE(t.Exec(std::vector<input::Event>{input::KeyEvent(usage, 0, true), input::KeyEvent(usage, 0, false),
                                                 input::KeyEvent(static_cast<uint16_t>(usage + 300), 0, false)})
                    .ok());
    if (i % 1000 == 0) {
      ASSERT_EQ(t.Kept(), held) << "after " << i << " taps";
    }
  }
  EXPECT_EQ(t.Kept(), held);

  // A key pressed again while held keeps its place; one released and pressed again moves last.
  inputtest::FakeBackend b;
  auto be = std::shared_ptr<inputtest::FakeBackend>(&b, [](auto*) {});
  BackendExec ex(be);
  Tracker real(&ex);
  ASSERT_TRUE(real.Exec(std::vector<input::Event>{input::KeyEvent(0xE0, 0x04, true), input::KeyEvent(4, 0x04, true)}).ok());
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(real.Exec(std::vector<input::Event>{input::KeyEvent(7, 0, true), input::KeyEvent(7, 0, false)}).ok());
  }
  ASSERT_TRUE(real.Exec(std::vector<input::Event>{input::KeyEvent(9, 0, true), input::KeyEvent(0xE0, 0x04, true),
                                                  input::KeyEvent(4, 0, false), input::KeyEvent(4, 0x01, true)})
                  .ok());
  const size_t before = b.InjectedCount();
  real.Release();
  auto all = b.InjectedEvents();
  std::vector<input::Event> rel(all.begin() + before, all.end());
  EXPECT_EQ(rel, (std::vector<input::Event>{input::KeyEvent(4, 0x01, false), input::KeyEvent(9, 0, false),
                                            input::KeyEvent(0xE0, 0x00, false)}));
  EXPECT_EQ(real.Kept(), 0u);
}

// An input event as a short text: "v1@10,20" for a press of button 1 there, "^1@10,20" for its
// release, "key ^4" for a key's release, "move@5,5".
std::string Said(const input::Event& e) {
  const std::string at = "@" + std::to_string(e.X) + "," + std::to_string(e.Y);
  if (e.Kind == "button") return (e.Down ? "v" : "^") + std::to_string(e.Button) + at;
  if (e.Kind == "key") return std::string("key ") + (e.Down ? "v" : "^") + std::to_string(e.Usage);
  return e.Kind + at;
}

std::vector<std::string> Said(const std::vector<input::Event>& events) {
  std::vector<std::string> out;
  for (const input::Event& e : events) out.push_back(Said(e));
  return out;
}

// A button release is passed on only for a button the run holds: one it never pressed (the press
// was skipped) or that a pause's release let go of already would land wherever the pointer is
// now. Releases of keys go as they are.
TEST(Tracker, PassesOnAReleaseOnlyForAButtonTheRunHolds) {
  const input::Event down = input::ButtonEvent(1, true, 1, 10, 20), up = input::ButtonEvent(1, false, 1, 10, 20);
  const input::Event move = input::MoveEvent(5, 5);
  struct Case {
    std::string name;
    std::vector<std::vector<input::Event>> steps;  // lists passed to Exec; an empty one: Release
    std::vector<std::string> want;                 // what reaches the input layer, in order
  };
  const std::vector<Case> cases = {
      {"a release without its press", {{up}}, {}},
      {"a move, then a release without its press", {{move, up}}, {"move@5,5"}},
      {"a click", {{down, up}}, {"v1@10,20", "^1@10,20"}},
      {"a press, a pause's release, the planned release", {{down}, {}, {up}}, {"v1@10,20", "^1@10,20"}},
      {"the release of another button than the one held",
       {{down}, {input::ButtonEvent(2, false, 1, 0, 0), up}},
       {"v1@10,20", "^1@10,20"}},
      {"a press twice and two releases", {{down, down, up, up}}, {"v1@10,20", "v1@10,20", "^1@10,20"}},
      {"a key release without its press", {{input::KeyEvent(4, 0, false)}}, {"key ^4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<inputtest::FakeBackend>();
    BackendExec ex(b);
    Tracker t(&ex);
    for (const std::vector<input::Event>& step : c.steps) {
      if (step.empty()) {
        t.Release();
      } else {
        EXPECT_TRUE(t.Exec(step).ok());
      }
    }
    t.Release();  // the run's end: nothing more is held
    EXPECT_EQ(Said(b->InjectedEvents()), c.want);
    EXPECT_TRUE(b->HeldButtons().empty());
  }
}

TEST(Executors, BackendExecStopsAtTheFirstRefusal) {
  auto b = std::make_shared<inputtest::FakeBackend>();
  BackendExec ex(b);
  int n = 0;
  b->on_inject = [&](const input::Event&) { return ++n == 2 ? common::Error::New("darwin: inject: button 40 out of range") : common::Error(); };
  std::vector<input::Event> evs = {input::MoveEvent(1, 1), input::ButtonEvent(40, true, 1, 0, 0), input::MoveEvent(2, 2)};
  EXPECT_EQ(ex.Exec(evs).Message(), "darwin: inject: button 40 out of range");
  EXPECT_EQ(b->InjectedCount(), 1u);
  NullExec null(3, 4);
  EXPECT_EQ(null.Cursor()->X, 3);
  EXPECT_TRUE(null.Exec(evs).ok());
}

// An event the input layer gave up (a media key the helper did not post) does not stop the rest of
// the action: the releases after it still go, and the give-up is answered once all were tried.
TEST(Executors, BackendExecGoesOnPastAnEventGivenUp) {
  auto b = std::make_shared<inputtest::FakeBackend>();
  BackendExec ex(b);
  b->on_inject = [](const input::Event& e) {
    return e.Usage == 0x80 && e.Down ? common::Error::Wrap("darwin: inject: media key not posted", {input::ErrNotPosted})
                                     : common::Error();
  };
  const std::vector<input::Event> evs = {input::KeyEvent(0xE2, 0x10, true), input::KeyEvent(0x80, 0x10, true),
                                         input::KeyEvent(0x80, 0x10, false), input::KeyEvent(0xE2, 0, false)};
  common::Error err = ex.Exec(evs);
  EXPECT_TRUE(common::Is(err, input::ErrNotPosted)) << err.Message();
  EXPECT_EQ(b->InjectedEvents(), (std::vector<input::Event>{evs[0], evs[2], evs[3]}));
}

// ---- guard ----

struct GuardRig {
  Rig r;
  std::unique_ptr<Tracker> tracker;
  std::shared_ptr<RunState> rs = std::make_shared<RunState>(1, "clicker", "", 0);
  std::unique_ptr<Guard> guard;
  GuardRig(const std::string& safety, bool move_stop) {
    r.Open();
    EXPECT_TRUE(r.engine->setSettings(safety).ok());
    tracker = std::make_unique<Tracker>(r.engine->executor());
    guard = r.engine->newGuard(*rs, tracker.get(), move_stop);
  }
};

plan::Action At(int64_t x, int64_t y, int64_t clicks = 1, bool at_cursor = false) {
  plan::Action a;
  a.HasPos = true;
  a.X = x;
  a.Y = y;
  a.AtCursor = at_cursor;
  a.Clicks = clicks;
  a.Events = {input::ButtonEvent(1, true, 1, x, y), input::ButtonEvent(1, false, 1, x, y)};
  return a;
}

TEST(Guard, ClickCap) {
  GuardRig g(R"({})", false);
  for (int i = 0; i < 999'999; i++) g.rs->stats.Add(0, 0, 1);
  g.guard = g.r.engine->newGuard(*g.rs, g.tracker.get(), false);  // counts the clicks so far
  sched::Decision d = g.guard->before(At(1, 1, 2));
  EXPECT_EQ(d.Stop, kReasonClickCap);
  EXPECT_EQ(g.guard->before(At(1, 1, 1)).Stop, "");
  g.rs->stats.Add(0, 0, 1);
  g.guard->after(At(1, 1, 1), 0);
  EXPECT_TRUE(g.rs->stop.Raised());
  EXPECT_EQ(g.rs->Reason(), kReasonClickCap);
}

TEST(Guard, MouseMovementAgainstTheLastTwoPositions) {
  GuardRig g(R"({"safety": {"moveStopPx": 0}})", true);  // 0 means 25
  g.guard->after(At(100, 100), 0);
  g.guard->after(At(200, 100), 0);
  struct Case {
    int64_t x, y;
    const char* want;
  };
  for (const Case& c : {Case{210, 100, ""}, Case{110, 100, ""}, Case{170, 100, kReasonMouseMoved},
                        Case{150, 130, kReasonMouseMoved}, Case{200, 124, ""}}) {
    g.r.backend->SetCursor(c.x, c.y);
    EXPECT_EQ(g.guard->poll(), c.want) << c.x << "," << c.y;
  }
  // Actions at the cursor never set an expected position: no movement stop at all.
  GuardRig h(R"({})", true);
  h.guard->after(At(5, 5, 1, true), 0);
  h.r.backend->SetCursor(900, 900);
  EXPECT_EQ(h.guard->poll(), "");
  // A failed pointer read never stops a run.
  g.r.backend->Fail(inputtest::Op::kCursor, common::Error::New("gone"));
  EXPECT_EQ(g.guard->poll(), "");
}

TEST(Guard, Corners) {
  std::vector<input::Display> ds(2);
  ds[0].W = 1440;
  ds[0].H = 900;
  ds[1].X = 1440;
  ds[1].W = 0;  // no corners
  ds[1].H = 900;
  EXPECT_TRUE(InCorner(0, 0, ds));
  EXPECT_TRUE(InCorner(1439, 899, ds));
  EXPECT_TRUE(InCorner(1, 898, ds));
  EXPECT_FALSE(InCorner(2, 0, ds));
  EXPECT_FALSE(InCorner(1440, 0, ds));
  EXPECT_FALSE(InCorner(-1, -1, ds));

  GuardRig g(R"({"safety": {"cornerFailsafe": true}})", false);
  g.r.backend->SetCursor(0, 0);
  EXPECT_EQ(g.guard->poll(), kReasonCorner);
  g.guard->after(At(0, 0), 0);  // the run put the pointer there itself
  EXPECT_EQ(g.guard->poll(), "");
  g.r.backend->SetCursor(1439, 0);
  EXPECT_EQ(g.guard->poll(), kReasonCorner);
}

TEST(Guard, OwnWindowsSkipPressesOnlyWhileSkippingIsOn) {
  GuardRig g(R"({"safety": {"skipOwnWindows": true}})", false);
  g.r.engine->SetOwnWindows({{100, 100, 50, 50}, {0, 0, 0, 10}, {0, 0, 10, -1}});
  EXPECT_TRUE(g.guard->before(At(120, 120)).Skip);
  EXPECT_FALSE(g.guard->before(At(150, 120)).Skip);  // the right edge is outside
  plan::Action move;
  move.HasPos = true;
  move.X = move.Y = 120;
  move.Events = {input::MoveEvent(120, 120)};
  EXPECT_FALSE(g.guard->before(move).Skip);
  g.r.backend->SetCursor(110, 110);
  EXPECT_TRUE(g.guard->overOwnWindow());
  ASSERT_TRUE(g.r.engine->setSettings(R"({"safety": {"skipOwnWindows": false}})").ok());
  EXPECT_FALSE(g.guard->before(At(120, 120)).Skip);
  EXPECT_FALSE(g.r.engine->onOwnWindow(120, 120));
  EXPECT_FALSE(g.guard->overOwnWindow());
}

// ---- a whole run under the guard ----

TEST(Runs, MovementStopsALocalRunAndReleasesHeldInput) {
  Rig r;
  Engine& e = r.Open();
  model::ClickSettings s = model::DefaultClickSettings();
  s.CursorMode = "fixed";
  s.FixedX = 300;
  s.FixedY = 300;
  s.HoldMs = 5;
  r.backend->SetFollowInjected(false);
  r.backend->SetCursor(300, 300);
  int presses = 0;
  r.backend->on_inject = [&](const input::Event& ev) {
    // The user grabs the mouse after a few clicks.
    if (ev.Kind == "button" && ev.Down && ++presses == 3) r.backend->SetCursor(900, 900);
    return common::Error();
  };
  auto info = e.StartClicker("", false, false, s);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  Finished f = Decode<Finished>(r.sink.WaitFor("run.finished"));
  EXPECT_EQ(f.Reason, kReasonMouseMoved);
  EXPECT_TRUE(r.backend->HeldButtons().empty());
  EXPECT_GE(r.backend->Releases().size(), 1u);
}

// A run timed by the engine's own loop posts a button's release only while the run holds the
// button: a pause in the middle of a hold lets go of the button, and the planned release after the
// resume is left out; a press skipped over the app's own window leaves its release out too. Each
// left-out release still ends its cycle, and nothing stays held.
TEST(Runs, ALocalRunReleasesOnlyTheButtonsItHolds) {
  struct Case {
    std::string name;
    bool pause;      // the run is paused at its first press and resumed
    bool own;        // the clicked point lies on the app's own window
    std::string want;  // the button events that reach the input layer
    int64_t skipped;
  };
  const std::vector<Case> cases = {
      {"a pause in the middle of a hold", true, false, "v1@300,300 ^1@300,300 v1@300,300 ^1@300,300", 0},
      {"every press over the app's own window", false, true, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Engine& e = r.Open();
    if (c.own) e.SetOwnWindows({{250, 250, 100, 100}});
    model::ClickSettings s = Times(2);
    s.CursorMode = "fixed";
    s.FixedX = 300;
    s.FixedY = 300;
    s.HoldMs = 500;
    // A skipped press leaves the pointer where it was, away from the point the run clicks.
    s.StopOnMouseMove = false;
    int presses = 0;
    r.backend->on_inject = [&](const input::Event& ev) {
      if (c.pause && ev.Kind == "button" && ev.Down && ++presses == 1) e.SetPaused(true);
      return common::Error();
    };
    auto info = e.StartClicker("", false, false, s);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_FALSE(info->Remote);  // no posting adapter: the engine times the run
    if (c.pause) {
      for (int i = 1;; i++) {
        if (Decode<StateEv>(r.sink.WaitFor("run.state", i)).state == "paused") break;
      }
      e.SetPaused(false);
    }
    ASSERT_TRUE(e.waitRun(60'000'000'000));
    Finished f = Decode<Finished>(r.sink.WaitFor("run.finished"));
    EXPECT_EQ(f.Reason, "Repeat count reached");
    EXPECT_EQ(f.Cycles, 2);
    EXPECT_EQ(f.Stats.Skipped, c.skipped);
    std::string got;
    for (const input::Event& ev : r.backend->InjectedEvents()) {
      if (ev.Kind == "button") got += (got.empty() ? "" : " ") + Said(ev);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(r.backend->HeldButtons().empty());
  }
}

TEST(Runs, OtherEnginesBroadcastStopsTheRun) {
  Rig r;
  Engine& e = r.Open();
  testing::Sink sink2;
  Options o2 = testing::BaseOptions(sink2);
  o2.Dir = r.dir.path();
  o2.ReadOnly = true;
  auto other = Engine::New(o2);
  ASSERT_TRUE(other.ok());
  // An old broadcast from before the run never stops it.
  (*other)->signalStop("Stopped");
  common::StopSignal go;
  r.backend->on_inject = [&](const input::Event&) {
    go.Wait();
    return common::Error();
  };
  ASSERT_TRUE(e.start(Endless(e)).ok());
  go.Raise();
  (*other)->stopEverywhere(kReasonStopKey);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, kReasonStopKey);
}

// An engine on a fresh folder whose keys run holds its key (a long hold on the real clock), and
// the other engines' broadcasts reach it.
struct HoldingEngine {
  testing::Sink sink;
  std::shared_ptr<inputtest::FakeBackend> backend = std::make_shared<inputtest::FakeBackend>();
  std::unique_ptr<Engine> engine;

  // Starts the run and returns once its key is down.
  explicit HoldingEngine(const std::string& dir) {
    Options o = testing::BaseOptions(sink);
    o.Backend = backend;
    o.Dir = dir;
    o.NoScheduler = true;
    auto e = Engine::New(o);
    EXPECT_TRUE(e.ok());
    if (!e.ok()) return;
    engine = std::move(*e);
    common::StopSignal held;
    backend->on_inject = [held](const input::Event& ev) {
      if (ev.Kind == "key" && ev.Down) held.Raise();
      return common::Error();
    };
    model::KeySettings ks = model::DefaultKeySettings();
    ks.HoldMs = 60'000;
    ks.RepeatMode = "times";
    ks.RepeatCount = 1;
    EXPECT_TRUE(engine->StartKeys("", false, false, ks).ok());
    EXPECT_TRUE(held.WaitForNs(int64_t{60} * 1'000'000'000));
  }
  std::string Reason() {
    EXPECT_TRUE(engine->waitRun(60'000'000'000));
    return Decode<Finished>(sink.WaitFor("run.finished")).Reason;
  }
};

// A broadcast creates stop.signal before it writes its record into it. A watcher that looks in
// between finds an empty file: no broadcast yet, and never one without a reason; the record that
// follows stops the run with the broadcast's reason. Then the whole exchange between two engines
// of one process on a fresh folder, many times over.
TEST(StopSignal, AnotherEnginesReasonSurvivesTheCreationOfTheFile) {
  {
    testing::TempDir dir;
    HoldingEngine a(dir.path());
    const std::string path = dir.Join("stop.signal");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Several watcher ticks find the empty file.
    EXPECT_FALSE(a.engine->waitRun(300'000'000));
    const std::string record = StopSignalBytes("0123456789abcdef0123456789abcdef", kReasonFailsafe);
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    ::close(fd);
    EXPECT_EQ(a.Reason(), kReasonFailsafe);
  }
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    testing::TempDir dir;
    HoldingEngine a(dir.path());
    testing::Sink sink2;
    Options o2 = testing::BaseOptions(sink2);
    o2.Dir = dir.path();
    o2.NoScheduler = true;
    o2.FolderLockWaitNs = 0;
    o2.ReadOnly = i % 2 == 1;  // a command-line engine, or a second app engine
    auto b = Engine::New(o2);
    ASSERT_TRUE(b.ok());
    (*b)->stopEverywhere(kReasonFailsafe);
    EXPECT_EQ(a.Reason(), kReasonFailsafe);
    EXPECT_TRUE(a.backend->HeldKeys().empty());
    auto h = a.engine->History(0);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Reason, kReasonFailsafe);
  }
}

TEST(StopSignal, FileFormatAndReasons) {
  std::string b = StopSignalBytes("0123456789abcdef0123456789abcdef", kReasonStopKey);
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(b[75], '}');
  EXPECT_EQ(b.find_first_not_of(' ', 76), 127u);
  EXPECT_EQ(b.substr(0, 76), R"({"id":"0123456789abcdef0123456789abcdef","reason":"Stopped by the Stop key"})");
  EXPECT_EQ(b.back(), '\n');
  EXPECT_EQ(StopSignalBytes("x", std::string(200, 'r')).size(), 20u + 200 + 2 + 1);  // no padding
  EXPECT_EQ(StopReason(b), kReasonStopKey);
  EXPECT_EQ(StopReason(StopSignalBytes("x", kReasonFailsafe)), kReasonFailsafe);
  EXPECT_EQ(StopReason(StopSignalBytes("x", "Stopped")), "Stopped");
  EXPECT_EQ(StopReason(StopSignalBytes("x", "Stopped: the mouse moved")), "Stopped");
  EXPECT_EQ(StopReason("{\"id\":\"x\",\"reas"), "Stopped");
  EXPECT_EQ(StopReason(""), "Stopped");

  Rig r;
  Engine& e = r.Open();
  e.signalStop(kReasonStopKey);
  std::string first = testing::ReadAll(r.dir.Join("stop.signal"));
  EXPECT_EQ(first.size(), 128u);
  e.signalStop(kReasonStopKey);
  EXPECT_NE(testing::ReadAll(r.dir.Join("stop.signal")), first);  // a new id every time
  struct stat st;
  ASSERT_EQ(::stat(r.dir.Join("stop.signal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A planted link is not followed.
  ::unlink(r.dir.Join("stop.signal").c_str());
  ASSERT_EQ(::symlink(r.dir.Join("victim").c_str(), r.dir.Join("stop.signal").c_str()), 0);
  e.signalStop("Stopped");
  EXPECT_EQ(::access(r.dir.Join("victim").c_str(), F_OK), -1);
  EXPECT_TRUE(r.sink.HasLog("warn: stop signal: "));
}

// A FIFO in stop.signal's place, with nobody at its other end or held open by another process:
// admission, the watcher, stop.all and the Stop key never wait on it. The broadcast is reported
// as not sent and this engine's own runs stop all the same.
TEST(StopSignal, AFifoInItsPlaceNeverHoldsUpARunOrAStop) {
  for (bool held_open : {false, true}) {
    SCOPED_TRACE(held_open ? "held open" : "nobody at the other end");
    Rig r;
    Engine& e = r.Open();
    ASSERT_FALSE(e.Start());
    const std::string fifo = r.dir.Join("stop.signal");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int holder = held_open ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
    std::atomic<bool> over{false};
    std::thread steps([&] {
      struct Over {
        std::atomic<bool>& f;
        ~Over() { f = true; }
      } over_at_exit{over};
      ASSERT_TRUE(e.start(Endless(e)).ok());
      e.stopEverywhere("Stopped");  // what stop.all does
      ASSERT_TRUE(e.waitRun(60'000'000'000));
      EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, "Stopped");
      r.sink.Clear();
      ASSERT_TRUE(e.start(Endless(e)).ok());
      r.backend->PressHotkey("stop");
      ASSERT_TRUE(e.waitRun(60'000'000'000));
      EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, kReasonStopKey);
      EXPECT_TRUE(r.sink.HasLog("warn: stop signal: open " + fifo)) << ::testing::PrintToString(r.sink.Logs());
      EXPECT_TRUE(r.sink.HasLog("; the other engines on the data folder were not told to stop"));
    });
    for (int i = 0; i < 6000 && !over; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!over) {
      // A step waits on the FIFO: it is let go (a peer comes, writes a little and goes) so that
      // the test fails rather than hangs.
      ADD_FAILURE() << "a step is waiting on the FIFO";
      while (!over) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, std::string(600, ' ').data(), 600);
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    steps.join();
    if (holder >= 0) ::close(holder);
  }
}

TEST(StopSignal, DeletedDuringARunIsNoStopRewrittenIs) {
  Rig r;
  Engine& e = r.Open();
  e.signalStop("Stopped");
  common::StopSignal deleted, go;
  r.backend->on_inject = [&](const input::Event&) {
    go.Wait();
    return common::Error();
  };
  ASSERT_TRUE(e.start(Endless(e)).ok());
  ::unlink(r.dir.Join("stop.signal").c_str());
  // Several watcher ticks pass without a stop.
  EXPECT_FALSE(e.waitRun(200'000'000));
  testing::Sink s2;
  Options o2 = testing::BaseOptions(s2);
  o2.Dir = r.dir.path();
  o2.ReadOnly = true;
  (*Engine::New(o2))->signalStop(kReasonFailsafe);
  go.Raise();
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, kReasonFailsafe);
}

// ---- pause and session ----

TEST(Session, KindsFlagsAndEvents) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_TRUE(e.setSettings(R"({"safety": {"pauseOnLock": false}})").ok());
  e.onSession("unlock");
  EXPECT_FALSE(e.paused());
  e.onSession("lock");
  EXPECT_FALSE(e.paused());  // pauseOnLock off
  ASSERT_TRUE(e.setSettings(R"({"safety": {"pauseOnLock": true}})").ok());
  EXPECT_TRUE(e.paused());
  e.onSession("bogus");
  EXPECT_TRUE(e.paused());
  e.onSession("screensaver-off");
  EXPECT_FALSE(e.paused());
  std::vector<std::string> kinds;
  for (auto& ev : r.sink.Named("session")) kinds.push_back(ev.data);
  EXPECT_EQ(kinds, (std::vector<std::string>{R"({"kind":"unlock"})", R"({"kind":"lock"})", R"({"kind":"bogus"})",
                                             R"({"kind":"screensaver-off"})"}));
  // A locked input status locks; an unlocked one never unlocks.
  input::Status st = r.backend->Status();
  st.Locked = true;
  r.backend->SetStatus(st);
  e.refreshLockFromStatus();
  EXPECT_TRUE(e.paused());
  st.Locked = false;
  r.backend->SetStatus(st);
  e.refreshLockFromStatus();
  EXPECT_TRUE(e.paused());
  e.onSession("wake");
  EXPECT_FALSE(e.paused());
}

TEST(Session, PausedRunHoldsAndResumes) {
  Rig r;
  Engine& e = r.Open();
  e.SetPaused(true);
  int n = 0;
  r.backend->on_inject = [&](const input::Event& ev) {
    if (ev.Kind == "button" && ev.Down && ++n == 1) e.SetPaused(true);
    return common::Error();
  };
  ASSERT_TRUE(e.StartClicker("", false, false, Times(2)).ok());  // admission clears the pause
  // The run pauses after its first click; resume once it says so.
  std::string paused;
  for (int i = 1;; i++) {
    StateEv s = Decode<StateEv>(r.sink.WaitFor("run.state", i));
    if (s.state == "paused") break;
  }
  e.SetPaused(false);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, "Repeat count reached");
  EXPECT_EQ(r.backend->Releases().size(), 2u);  // once for the pause, once at the end
  // "logout" stops the run with its reason.
  r.backend->on_inject = nullptr;
  common::StopSignal go;
  r.backend->on_inject = [&](const input::Event&) {
    go.Wait();
    return common::Error();
  };
  ASSERT_TRUE(e.start(Endless(e)).ok());
  e.onSession("logout");
  go.Raise();
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished", 2)).Reason, kReasonSessionEnding);
}

// ---- starts ----

TEST(Starts, TargetsTable) {
  Rig r;
  Engine& e = r.Open();
  struct Case {
    const char* target;
    const char* err;
  };
  for (const Case& c : {Case{"Clicker", "unknown start target \"Clicker\""},
                        Case{"macro", "unknown start target \"macro\""}, Case{"macro:", "macro:: not found"},
                        Case{"macro:abc", "macro:abc: not found"}, Case{"profile:zz", "profile zz: not found"},
                        Case{"playback", "the recording is empty"}}) {
    auto got = e.StartTarget(c.target, "", false, false);
    ASSERT_FALSE(got.ok()) << c.target;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_TRUE(common::Is(e.StartTarget("macro:x", "", false, false).error(), ErrNotFound));
  model::ClickSettings bg = Times(1);
  bg.Window = model::WindowTarget{"App", "", false, true};
  auto b = e.StartClicker("", false, false, bg);
  EXPECT_TRUE(common::Is(b.error(), ErrUnsupported));
  EXPECT_EQ(b.error().Message(), "background clicking into a window: not supported on this system");
  bg.Window = model::WindowTarget{"App", "", true, false};
  EXPECT_EQ(e.StartClicker("", false, false, bg).error().Message(),
            "window-relative coordinates: not supported on this system");
}

TEST(Starts, ProfileRunsAreNamedAndScheduledRunsMarked) {
  Rig r;
  Engine& e = r.Open();
  model::Profile p;
  p.Name = "My profile";
  p.Kind = "keys";
  model::KeySettings ks = model::DefaultKeySettings();
  ks.RepeatMode = "times";
  ks.RepeatCount = 2;
  p.Keys = ks;
  auto saved = e.saveProfile(p);
  ASSERT_TRUE(saved.ok());
  auto info = e.StartTarget("profile:" + saved->ID, "", false, true);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Name, "My profile");
  EXPECT_EQ(info->Kind, "keys");
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  auto h = e.History(1);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].Scheduled);
  EXPECT_EQ(h[0].Name, "My profile");
}

TEST(Starts, PlaybackRelativeToTheCursor) {
  Rig r;
  Engine& e = r.Open();
  model::Recording rec;
  rec.Name = "rec";
  model::RecEvent k;
  k.Kind = model::RecKind::kKeyDown;
  k.Usage = 4;
  model::RecEvent ku = k;
  ku.Kind = model::RecKind::kKeyUp;
  rec.Events = std::vector<model::RecEvent>{k, ku};
  model::RecorderSettings s = model::DefaultRecorderSettings();
  s.PlaybackRelative = "cursor";
  r.backend->Fail(inputtest::Op::kCursor, common::Error::New("no pointer"));
  // Only key events: no reference point, so the pointer is never read.
  auto info = e.StartPlayback("", false, false, rec, s);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "rec");
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished")).Reason, "Playback finished");

  model::RecEvent click;
  click.Kind = model::RecKind::kMouseDown;
  click.X = 10;
  click.Y = 10;
  click.Button = model::Button::kLeft;
  rec.Events->insert(rec.Events->begin(), click);
  ASSERT_TRUE(e.StartPlayback("", false, false, rec, s).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished", 2)).Reason, "Stopped: no pointer");
  r.backend->ClearFailures();
  r.backend->SetCursor(110, 60);
  r.backend->SetFollowInjected(false);
  ASSERT_TRUE(e.StartPlayback("", false, false, rec, s).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  // The recorded press is moved to the pointer, and the pointer is taken there before the press:
  // the helper presses where the pointer is.
  auto injected = r.backend->InjectedEvents();
  auto press = std::find_if(injected.begin(), injected.end(), [](const input::Event& ev) { return ev.Kind == "button"; });
  ASSERT_NE(press, injected.end());
  ASSERT_NE(press, injected.begin());
  EXPECT_EQ(*std::prev(press), input::MoveEvent(110, 60));
  EXPECT_EQ(*press, input::ButtonEvent(1, true, 1, 110, 60));
  s.PlaybackRelative = "window";
  ASSERT_TRUE(e.StartPlayback("", false, false, rec, s).ok());
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished", 4)).Reason,
            "Stopped: playback relative to a window needs a window");
}

TEST(Starts, RunRequestsOfTheStarters) {
  Rig r;
  auto remote = std::make_shared<inputtest::FakeRemote>();
  std::vector<sched::RemoteOptions> seen;
  Options o = r.Opts();
  o.Remote = remote;
  o.RunRemote = [&](sched::Clock&, sched::Remote&, plan::Source&, const common::StopSignal&, sched::Stats*,
                    const sched::Hooks& hooks, const sched::RemoteOptions& ro) {
    seen.push_back(ro);
    EXPECT_FALSE(hooks.Poll);
    return std::pair<std::string, common::Error>{kReasonFailsafe, {}};
  };
  Engine& e = r.Open(o);
  ASSERT_TRUE(e.setSettings(R"({"safety": {"cornerFailsafe": true, "moveStopPx": 40}})").ok());
  model::ClickSettings fixed = Times(3);
  fixed.CursorMode = "fixed";
  auto info = e.StartClicker("", false, false, fixed);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Remote);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Period, 100'000'000);
  EXPECT_EQ(seen[0].StopConditions.MovePx, 40);
  EXPECT_EQ(seen[0].StopConditions.CornerPx, 2);
  // The helper's failsafe end is broadcast to the other engines too.
  EXPECT_EQ(StopReason(testing::ReadAll(r.dir.Join("stop.signal"))), kReasonFailsafe);
  // That stop comes as the run ends, and a cancel-all that has not begun by the run's end is not
  // sent at all: whether it is depends on the race. A stop during a run always sends one, without
  // waiting for the helper (Starts.AStopsCancelAllNeverReachesTheNextRunsSession).
  EXPECT_LE(remote->CancelAllCalls(), 1);
  EXPECT_EQ(r.backend->Releases().size(), 1u);

  model::ClickSettings human = Times(1);
  human.HumanPath = true;
  EXPECT_FALSE(e.StartClicker("", false, false, human)->Remote);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  model::KeySettings typing = model::DefaultKeySettings();
  typing.Text = "hi";
  typing.RepeatMode = "times";
  typing.RepeatCount = 1;
  EXPECT_FALSE(e.StartKeys("", false, false, typing)->Remote);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  remote->SetAvailable(false);
  EXPECT_FALSE(e.StartClicker("", false, false, fixed)->Remote);
  ASSERT_TRUE(e.waitRun(60'000'000'000));
}

// With a posting service and no loop of a test's own, the engine's runs are timed by the helper:
// the items go through the service's session, none through the executor.
TEST(Starts, APostingServiceAloneMakesRunsHelperTimed) {
  Rig r;
  auto remote = std::make_shared<inputtest::FakeRemote>();
  Options o = r.Opts();
  o.Remote = remote;
  Engine& e = r.Open(o);
  model::ClickSettings fixed = Times(3);
  fixed.CursorMode = "fixed";
  auto info = e.StartClicker("", false, false, fixed);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Remote);
  // The fake helper reports as posted whatever was handed over, until the run ends.
  for (int i = 0; i < 60'000 && !e.waitRun(1'000'000); ++i) {
    for (const auto& session : remote->Sessions()) session->PostAll();
  }
  ASSERT_TRUE(e.waitRun(0));
  EXPECT_EQ(Decode<Finished>(r.sink.WaitFor("run.finished", 1)).Reason, "Repeat count reached");
  ASSERT_EQ(remote->Sessions().size(), 1u);
  EXPECT_EQ(remote->Sessions()[0]->Items().size(), 9u);  // a move, a press and a release per click
  EXPECT_TRUE(r.backend->InjectedEvents().empty());
}

// A helper-timed key run whose helper gives up some of its media keys: those actions count as
// skipped, not as executed, the run goes on to its end, and the engine's log says so once.
TEST(Starts, MediaKeysTheHelperGaveUpAreSkippedAndLoggedOnce) {
  Rig r;
  auto remote = std::make_shared<inputtest::FakeRemote>();
  int presses = 0;
  remote->SetGiveUp([&presses](const sched::RemoteItem& it) {
    if (it.Event.Usage != 0x80 || !it.Event.Down) return std::string();
    ++presses;
    return presses == 2 || presses == 4 ? std::string("media key not posted: the main thread did not take it in time")
                                         : std::string();
  });
  Options o = r.Opts();
  o.Remote = remote;
  Engine& e = r.Open(o);
  model::KeySettings volume = model::DefaultKeySettings();
  volume.Usage = 0x80;
  volume.RepeatMode = "times";
  volume.RepeatCount = 5;
  auto info = e.StartKeys("", false, false, volume);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->Remote);
  for (int i = 0; i < 60'000 && !e.waitRun(1'000'000); ++i) {
    for (const auto& session : remote->Sessions()) session->PostAll();
  }
  ASSERT_TRUE(e.waitRun(0));
  const Finished f = Decode<Finished>(r.sink.WaitFor("run.finished", 1));
  EXPECT_EQ(f.Reason, "Repeat count reached");
  EXPECT_EQ(f.Stats.Actions, 3);
  EXPECT_EQ(f.Stats.Skipped, 2);
  ASSERT_EQ(remote->Sessions().size(), 1u);
  // No release reached the desktop without its press, and nothing stayed held.
  EXPECT_EQ(remote->Sessions()[0]->Desktop(),
            (std::vector<std::string>{"key 128 down", "key 128 up", "key 128 down", "key 128 up", "key 128 down",
                                      "key 128 up"}));
  EXPECT_TRUE(remote->Sessions()[0]->Released().empty());
  int told = 0;
  for (const std::string& l : r.sink.Logs()) {
    told += l == "warn: keys run: an action was not posted and counts as skipped: media key not posted: the main "
                 "thread did not take it in time";
  }
  EXPECT_EQ(told, 1) << ::testing::PrintToString(r.sink.Logs());
}

// A posting service whose cancel-all waits inside until the test lets it go, then cancels every
// session still posting at that moment (as the helper cancels whatever session it runs) and
// records which ones those were; each begun session is announced.
class HeldCancelRemote : public inputtest::FakeRemote {
 public:
  common::StopSignal entered;  // a cancel-all is inside
  common::StopSignal release;  // lets every cancel-all go on

  common::Result<std::unique_ptr<sched::RemoteSession>> SchedBegin(int64_t period, const sched::RemoteStopOn& stop_on,
                                                                   const common::StopSignal& stop) override {
    auto s = FakeRemote::SchedBegin(period, stop_on, stop);
    const size_t n = Sessions().size();
    if (s.ok() && n <= began_.size()) began_[n - 1].Raise();
    return s;
  }
  common::Error CancelAll(const common::StopSignal&) override {
    entered.Raise();
    EXPECT_TRUE(release.WaitForNs(60'000'000'000));
    const std::vector<std::shared_ptr<inputtest::FakeSession>> sessions = Sessions();
    std::vector<size_t> reached;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (sessions[i]->Finished()) continue;
      reached.push_back(i + 1);
      (void)sessions[i]->Cancel();
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(reached));
    return {};
  }
  // Raised when session n (1-based, up to 2) has begun.
  const common::StopSignal& Began(size_t n) const { return began_.at(n - 1); }
  // Per cancel-all, the sessions (1-based) it cancelled.
  std::vector<std::vector<size_t>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::array<common::StopSignal, 2> began_;
  mutable std::mutex mu_;
  std::vector<std::vector<size_t>> calls_;
};

// Stopping a helper-timed run sends a cancel-all without waiting for it, and a cancel-all cancels
// whatever session the helper runs: the run's end waits for one still being made, so the next run
// is admitted (and begins its session) only once it has returned, and a cancel-all of a stop that
// comes once the end has begun is not sent at all.
TEST(Starts, AStopsCancelAllNeverReachesTheNextRunsSession) {
  Rig r;
  auto remote = std::make_shared<HeldCancelRemote>();
  common::StopSignal end_waits;
  Options o = r.Opts();
  o.Remote = remote;
  o.OnEndWaitsForCancel = [end_waits] { end_waits.Raise(); };
  // Each run's session posts until the run is stopped or the session ends. A stopped run ends
  // only once the stop's cancel-all has begun, so that it is certainly made.
  common::StopSignal entered = remote->entered;
  o.RunRemote = [entered](sched::Clock&, sched::Remote& remote, plan::Source&, const common::StopSignal& stop,
                          sched::Stats*, const sched::Hooks&, const sched::RemoteOptions&) {
    auto s = remote.SchedBegin(0, {}, stop);
    if (!s.ok()) return std::pair<std::string, common::Error>{"Stopped: " + s.error().Message(), s.error()};
    common::WaitAny({&stop, &(*s)->Ended()});
    if (stop.Raised()) {
      EXPECT_TRUE(entered.WaitForNs(60'000'000'000));
    }
    (void)(*s)->Cancel();
    return std::pair<std::string, common::Error>{"Stopped", {}};
  };
  Engine& e = r.Open(o);
  RunSpec spec = Endless(e);
  spec.remoteOK = true;
  auto first = e.start(spec);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->Remote);
  ASSERT_TRUE(remote->Began(1).WaitForNs(60'000'000'000));
  // The stop has returned while its cancel-all is still being made.
  e.StopAll("Stopped");
  ASSERT_TRUE(remote->entered.WaitForNs(60'000'000'000));

  // The next run is started as soon as the first one has ended.
  std::thread next([&] {
    if (e.waitRun(60'000'000'000)) {
      EXPECT_TRUE(e.start(spec).ok());
    }
  });
  struct Join {
    common::StopSignal& release;
    std::thread& t;
    ~Join() {
      release.Raise();
      t.join();
    }
  } join{remote->release, next};
  const int which = common::WaitAny({&end_waits, &remote->Began(2)}, common::MonoNowNs() + 60'000'000'000);
  ASSERT_GE(which, 0);
  EXPECT_EQ(which, 0) << "the next run began its session while the last run's cancel-all was being made";
  if (which == 0) {
    // The first run's end waits: it still holds the slot, and a stop now sends nothing more.
    auto [cur, running] = e.Current();
    EXPECT_TRUE(running);
    EXPECT_EQ(cur.ID, first->ID);
    e.StopAll("Stopped");
  }
  remote->release.Raise();
  ASSERT_TRUE(remote->Began(2).WaitForNs(60'000'000'000));
  remote->Sessions()[1]->Finish("end");  // the second run ends without a stop
  ASSERT_TRUE(e.waitRun(60'000'000'000));
  r.engine->Close();  // joins every cancel-all a stop started

  const std::vector<std::vector<size_t>> calls = remote->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], std::vector<size_t>{}) << "the first run's cancel-all cancelled the next run's session";
  EXPECT_EQ(calls.size(), 1u) << "a stop during the run's end sent a cancel-all";
}

// ---- benchmark ----

TEST(Bench, DefaultsOnAVirtualClock) {
  sched::FakeClock clock(5'000'000);
  BenchResult b = Bench(clock, 0, 0);
  EXPECT_EQ(b.OS, "darwin");
  EXPECT_EQ(b.IntervalMs, 1);
  EXPECT_EQ(b.Clicks, 3000);
  EXPECT_NEAR(b.Seconds, 3, 0.01);
  EXPECT_TRUE(b.MeetsTarget);
  EXPECT_EQ(b.Note, "");
  std::string text = *common::json::EncodeText(b);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.substr(0, 35), R"({"os":"darwin","intervalMs":1,"seco)");
}

// An interval longer than any run gives the one click at the start and ends the benchmark; it
// never wraps round into clicks without a pause.
TEST(Bench, AnEndlessIntervalClicksOnce) {
  // The engine's own clock, so that a wrapped gap shows as a burst of clicks rather than a loop
  // that never advances virtual time.
  for (int64_t interval : {INT64_MAX, INT64_MAX - 1'000'000, int64_t{4'000'000'000}}) {
    std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
    BenchResult b = Bench(*clock, interval, 20'000'000);
    EXPECT_EQ(b.Clicks, 1) << interval;
  }
}

}  // namespace
}  // namespace tapmill::core
