#include "engines/tapmill/macro/runner.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json.h"
#include "engines/tapmill/macro/fake_env.h"
#include "engines/tapmill/macro/step_builder.h"
#include "engines/tapmill/macro/validate.h"

namespace tapmill::macro {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Outcome {
  RunResult result;
  std::map<std::string, int64_t> counters;
  std::vector<std::string> paths;  // "macro:path" of every step callback
};

Outcome RunMacro(FakeEnv& env, const Macro& m, int64_t gap_ns = 0) {
  Outcome r;
  Runner runner(
      env, [&](const std::string& id, const std::string& path) { r.paths.push_back(id + ":" + path); }, gap_ns);
  r.result = runner.Run(m);
  r.counters = runner.Counters();
  return r;
}

Outcome RunSteps(FakeEnv& env, std::vector<Step> steps, int64_t repeat = 0) {
  return RunMacro(env, MacroOf("m", std::move(steps), repeat));
}

std::vector<std::string> Kinds(const std::vector<input::Event>& events) {
  std::vector<std::string> out;
  for (const input::Event& e : events) {
    std::string k = e.Kind;
    if (e.Kind == "button" || e.Kind == "key") k += e.Down ? "+" : "-";
    out.push_back(k);
  }
  return out;
}

TEST(Runner, CountersSurvivePasses) {
  FakeEnv env;
  Outcome r = RunSteps(env, {S("set").Counter("c").Value(0), S("add").Counter("c").Value(1)}, 3);
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_FALSE(r.result.err);
  EXPECT_EQ(r.counters["c"], 1);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"m:1", "m:2", "m:1", "m:2", "m:1", "m:2"}));

  FakeEnv env2;
  EXPECT_EQ(RunSteps(env2, {S("add").Counter("c").Value(1)}, 3).counters["c"], 3);
}

TEST(Runner, WaitsFollowTheVirtualClock) {
  FakeEnv env;
  env.exec_ns = 30 * kMs;  // the move takes 30 ms
  const int64_t start = env.now;
  Outcome r = RunSteps(env, {S("wait").Ms(100), S("move").X(1).Y(1), S("wait").Ms(100)});
  EXPECT_EQ(r.result.reason, "Macro finished");
  // The second wait ends 200 ms after the first began, not 230 ms.
  EXPECT_EQ(env.wait_deadlines, (std::vector<int64_t>{start + 100 * kMs, start + 200 * kMs}));

  // An overdue wait returns at once: the clock moves up to now; a negative wait acts like 0.
  FakeEnv late;
  late.exec_ns = 500 * kMs;
  const int64_t t0 = late.now;
  RunSteps(late, {S("move").X(1).Y(1), S("wait").Ms(100), S("wait").Ms(-50)});
  EXPECT_EQ(late.wait_deadlines, (std::vector<int64_t>{t0 + 500 * kMs, t0 + 500 * kMs}));
}

TEST(Runner, APauseShiftsTheRestOfTheMacro) {
  FakeEnv env;
  env.pause_on_wait[1] = 5'000 * kMs;
  const int64_t start = env.now;
  RunSteps(env, {S("wait").Ms(100), S("wait").Ms(100)});
  EXPECT_EQ(env.wait_deadlines, (std::vector<int64_t>{start + 100 * kMs, start + 5'200 * kMs}));
  EXPECT_EQ(env.now, start + 5'200 * kMs);
}

TEST(Runner, GotoJumpsWithinAndOutOfLists) {
  FakeEnv env;
  Outcome r = RunSteps(env, {
                            S("goto").Label("a"),
                            S("click").X(1).Y(1),
                            S("label").Label("a"),
                            S("loop").Count(5).Steps({S("set").Counter("in").Value(1), S("goto").Label("out"),
                                                      S("set").Counter("never").Value(1)}),
                            S("set").Counter("skipped").Value(1),
                            S("label").Label("out").Disabled(),  // disabled labels are found too
                            S("add").Counter("after").Value(1),
                        });
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_TRUE(env.batches.empty());  // the click is never made
  EXPECT_EQ(r.counters, (std::map<std::string, int64_t>{{"in", 1}, {"after", 1}}));
  EXPECT_EQ(r.paths, (std::vector<std::string>{"m:1", "m:4", "m:4.1", "m:4.2", "m:7"}));
}

TEST(Runner, GotoIntoAnotherBranchStopsTheRun) {
  FakeEnv env;
  Outcome r = RunSteps(env, {
                            S("if").If(CounterCond("c", "==", 0)).Then({S("goto").Label("x")}).Else({S("label").Label("x")}),
                        });
  EXPECT_EQ(r.result.reason, "Stopped: goto x: no such label here");
  EXPECT_TRUE(r.result.err);
}

TEST(Runner, EndlessGotoLoopEndsAtTheStepBudget) {
  FakeEnv env;
  const int64_t start = env.now;
  Runner runner(env);  // no step callback: 50,000,000 paths are not worth keeping
  const RunResult r = runner.Run(MacroOf("m", {S("label").Label("top"), S("goto").Label("top")}));
  EXPECT_EQ(r.reason, "Stopped: the macro ran more than 50000000 steps");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(runner.TotalSteps(), 50'000'001);
  // 1 ms yielded after every 1000 steps.
  ASSERT_EQ(env.wait_deadlines.size(), 50'000u);
  EXPECT_EQ(env.wait_deadlines[0], start + kMs);
  EXPECT_EQ(env.wait_deadlines.back(), start + 50'000 * kMs);
}

TEST(Runner, CallsRunTheCalleeWithItsOwnPaths) {
  FakeEnv env;
  env.macros["sub"] = MacroOf("sub", {S("add").Counter("c").Value(10), S("comment")}, 5);  // its repeat is not used
  Outcome r = RunSteps(env, {S("call").Macro("sub"), S("add").Counter("c").Value(1)});
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_EQ(r.counters["c"], 11);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"m:1", "sub:1", "sub:2", "m:2"}));

  FakeEnv none;
  EXPECT_EQ(RunSteps(none, {S("comment"), S("call").Macro("gone")}).result.reason,
            "Stopped: step 2: macro \"gone\" does not exist");
}

// A call runs the stored document itself: nothing is copied per call, and the run holds the
// document while the callee's steps run.
TEST(Runner, CallsShareTheStoredMacro) {
  struct SharingEnv : FakeEnv {
    std::shared_ptr<const macro::Macro> doc;
    long held_during_step = 0;  // references to the stored document while a callee step runs
    std::shared_ptr<const macro::Macro> Macro(const std::string& id) override { return id == "sub" ? doc : nullptr; }
    common::Error Exec(const std::vector<input::Event>& events) override {
      held_during_step = std::max(held_during_step, doc.use_count());
      return FakeEnv::Exec(events);
    }
  };
  SharingEnv env;
  env.doc = std::make_shared<const macro::Macro>(MacroOf("sub", {S("click").X(1).Y(2), S("add").Counter("c").Value(1)}));
  Outcome r = RunSteps(env, {S("loop").Count(3).Steps({S("call").Macro("sub")})});
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_EQ(r.counters["c"], 3);
  EXPECT_EQ(Kinds(env.Events()), (std::vector<std::string>{"move", "button+", "button-", "move", "button+", "button-",
                                                           "move", "button+", "button-"}));
  EXPECT_EQ(env.held_during_step, 2) << "the run must share the stored document, not copy it";
  EXPECT_EQ(env.doc.use_count(), 1) << "released once the call returned";
}

TEST(Runner, SelfCallStopsAtTheSeventeenthNestedCall) {
  FakeEnv env;
  env.macros["me"] = MacroOf("me", {S("add").Counter("calls").Value(1), S("call").Macro("me")});
  Outcome r = RunMacro(env, env.macros["me"]);
  EXPECT_EQ(r.result.reason, "Stopped: step 2: sub-macros nested more than 16 deep");
  EXPECT_EQ(r.counters["calls"], 17);  // the run's own pass and 16 open calls
}

TEST(Runner, CalledMacrosAreNotValidated) {
  // A bad step fails when it is reached, after the steps before it ran, with its path inside
  // the callee.
  FakeEnv env;
  env.macros["sub"] = MacroOf("sub", {S("click").X(1).Y(1), S("Click")});
  Outcome r = RunSteps(env, {S("call").Macro("sub")});
  EXPECT_EQ(r.result.reason, "Stopped: step 2: unknown step \"Click\"");
  EXPECT_TRUE(r.result.err);
  EXPECT_EQ(Kinds(env.Events()), (std::vector<std::string>{"move", "button+", "button-"}));
  EXPECT_EQ(r.paths, (std::vector<std::string>{"m:1", "sub:1", "sub:2"}));

  // A fault in a branch that never runs does not keep the callee from running; values the
  // validator refuses are repaired as the interpreter always does.
  FakeEnv branch;
  branch.macros["sub"] = MacroOf(
      "sub", {S("if").If(CounterCond("c", "==", 1)).Then({S("jump"), S("loop").Count(-1)}),
              S("click").Button(9).Clicks(5).X(2).Y(3), S("add").Counter("done").Value(1)});
  Outcome b = RunSteps(branch, {S("call").Macro("sub")});
  EXPECT_EQ(b.result.reason, "Macro finished");
  EXPECT_EQ(b.counters["done"], 1);
  std::vector<int64_t> clicks;
  for (const input::Event& e : branch.Events()) {
    if (e.Kind == "button" && e.Down) {
      EXPECT_EQ(e.Button, 1);
      clicks.push_back(e.Clicks);
    }
  }
  EXPECT_EQ(clicks, (std::vector<int64_t>{1, 2, 3}));
}

TEST(Runner, GotoLeavingACalledMacroNamesIt) {
  FakeEnv env;
  Macro sub = MacroOf("sub", {S("if").If(CounterCond("c", "==", 0)).Then({S("goto").Label("a")}),
                              S("loop").Count(1).Steps({S("label").Label("a")})});
  sub.Name = "Sub macro";
  env.macros["sub"] = sub;
  Outcome r = RunSteps(env, {S("comment"), S("call").Macro("sub"), S("label").Label("a")});
  EXPECT_EQ(r.result.reason, "Stopped: step 2: goto a: no such label here in macro \"Sub macro\"");
}

TEST(Runner, ClicksClampCountsAndButtons) {
  FakeEnv env;
  env.cursor = {40, 50};
  // An unvalidated macro: 5 clicks make 3, button 9 clicks left.
  RunSteps(env, {S("click").Clicks(5).Button(9)});
  const std::vector<input::Event> ev = env.Events();
  ASSERT_EQ(ev.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[2 * i], input::ButtonEvent(1, true, i + 1, 40, 50));
    EXPECT_EQ(ev[2 * i + 1], input::ButtonEvent(1, false, i + 1, 40, 50));
  }
  EXPECT_EQ(env.batches.size(), 6u);  // each press and release is a batch of its own

  FakeEnv no_cursor;
  no_cursor.cursor_error = common::Error::New("no pointer");
  RunSteps(no_cursor, {S("click")});
  EXPECT_EQ(no_cursor.Events()[0], input::ButtonEvent(1, true, 1, 0, 0));
}

TEST(Runner, ClickWithPositionHoldAndGap) {
  FakeEnv env;
  const int64_t start = env.now;
  Outcome r = RunMacro(env, MacroOf("m", {S("click").X(10).Y(20).Button(2).Clicks(2).HoldMs(30)}), 1'500'000);
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_EQ(Kinds(env.Events()), (std::vector<std::string>{"move", "button+", "button-", "button+", "button-"}));
  EXPECT_EQ(env.Events()[3], input::ButtonEvent(2, true, 2, 10, 20));
  // hold 30, gap 1.5 ms rounded up to 2, hold 30.
  EXPECT_EQ(env.wait_deadlines, (std::vector<int64_t>{start + 30 * kMs, start + 32 * kMs, start + 62 * kMs}));

  // A hold cut short still releases the button, then the run stops.
  FakeEnv stop;
  stop.waits_fail = true;
  Outcome s = RunSteps(stop, {S("click").HoldMs(100)});
  EXPECT_EQ(s.result.reason, "Stopped");
  EXPECT_FALSE(s.result.err);
  EXPECT_EQ(Kinds(stop.Events()), (std::vector<std::string>{"button+", "button-"}));
}

TEST(Runner, KeysMoveScrollAndType) {
  FakeEnv env;
  RunSteps(env, {S("key").Usage(4).Mods(0x01).Action("down"), S("key").Usage(4).Mods(0x01).Action("up"),
                 S("key").Usage(5).HoldMs(80), S("scroll").X(3).Y(4).DX(-2).DY(5), S("scroll").DY(1),
                 S("type").Text("hi"), S("move").X(7).Y(8)});
  ASSERT_EQ(env.batches.size(), 8u);
  EXPECT_EQ(Kinds(env.batches[0].events), (std::vector<std::string>{"key+", "key+"}));  // Shift, then A: left held
  EXPECT_EQ(Kinds(env.batches[1].events), (std::vector<std::string>{"key-", "key-"}));
  EXPECT_EQ(env.batches[3].at - env.batches[2].at, 80 * kMs);  // press, hold, release
  EXPECT_EQ(Kinds(env.batches[4].events), (std::vector<std::string>{"move", "wheel"}));
  EXPECT_EQ(env.batches[4].events[1].DX, -2.0);
  EXPECT_EQ(env.batches[4].events[1].DY, 5.0);
  EXPECT_EQ(Kinds(env.batches[5].events), (std::vector<std::string>{"wheel"}));
  EXPECT_EQ(env.batches[6].events[0].Text, "hi");
  EXPECT_TRUE(env.batches[6].events[0].Down);
  EXPECT_EQ(env.batches[7].events[0], input::MoveEvent(7, 8));

  FakeEnv bad;
  Outcome r = RunSteps(bad, {S("move").X(1)});
  EXPECT_EQ(r.result.reason, "Stopped: step 1: a move needs x and y");
}

TEST(Runner, CounterConditions) {
  struct Case {
    std::string cmp;
    int64_t value;
    bool negate;
    bool want;
  } cases[] = {
      {"==", 0, false, true},  // never set: compares 0, and reading does not create it
      {"!=", 0, false, false}, {"<", 1, false, true},   {"<=", 0, false, true},
      {">", -1, false, true},  {">=", 1, false, false}, {"~", 0, false, false},  // unknown: never true
      {"~", 0, true, true},                                                      // ... and negated always true
  };
  for (const Case& c : cases) {
    FakeEnv env;
    Cond cond = CounterCond("unset", c.cmp, c.value);
    if (c.negate) cond = Negated(cond);
    Outcome r = RunSteps(env, {S("ifCounter").If(cond).Then({S("set").Counter("then").Value(1)}).Else(
                              {S("set").Counter("else").Value(1)})});
    EXPECT_EQ(r.counters.count("then") == 1, c.want) << c.cmp << " " << c.value;
    EXPECT_EQ(r.counters.count("unset"), 0u);
  }
}

TEST(Runner, PixelConditions) {
  FakeEnv env;
  env.pixels[{5, 6}] = vision::Color{10, 200, 30, 255};
  Outcome r = RunSteps(env, {S("if").If(PixelCond(5, 6, "#14C828", 10)).Then({S("set").Counter("near").Value(1)}),
                         S("if").If(PixelCond(5, 6, "#15C828", 10)).Then({S("set").Counter("far").Value(1)})});
  EXPECT_EQ(r.counters, (std::map<std::string, int64_t>{{"near", 1}}));

  struct Case {
    Cond cond;
    common::Error pixel_error;
    std::string reason;
  } errors[] = {
      {PixelCond(0, 0, "red"), {}, "Stopped: vision: colour \"red\" is not #RRGGBB"},
      {PixelCond(0, 0, "#000000"), common::Error::New("reading the screen: not supported on this system"),
       "Stopped: reading the screen: not supported on this system"},
  };
  for (const Case& c : errors) {
    FakeEnv e;
    e.pixel_error = c.pixel_error;
    EXPECT_EQ(RunSteps(e, {S("if").If(c.cond)}).result.reason, c.reason);
  }
  FakeEnv none;
  EXPECT_EQ(RunSteps(none, {S("if")}).result.reason, "Stopped: no condition");
}

TEST(Runner, WaitForPollsUntilTimeOutOrStop) {
  FakeEnv env;
  const int64_t start = env.now;
  Outcome r = RunSteps(env, {S("waitFor").Ms(1000).If(PixelCond(1, 1, "#ffffff")).Then({S("set").Counter("seen").Value(1)}).Else(
                            {S("set").Counter("timeout").Value(1)})});
  EXPECT_EQ(r.counters, (std::map<std::string, int64_t>{{"timeout", 1}}));
  EXPECT_EQ(env.pixel_calls.size(), 21u);  // every 50 ms from 0 to 1000
  EXPECT_EQ(env.now, start + 1000 * kMs);

  FakeEnv forever;
  forever.stop_at = forever.now + 3'600'000 * kMs;
  Outcome f = RunSteps(forever, {S("waitFor").If(PixelCond(1, 1, "#ffffff"))});
  EXPECT_EQ(f.result.reason, "Stopped");
  EXPECT_FALSE(f.result.err);

  FakeEnv soon;
  soon.on_exec = [&](const std::vector<input::Event>&) {};
  int polls = 0;
  soon.find = [&](const FakeEnv::ImageCall&) {
    vision::Found found;
    found.found = ++polls == 3;
    return common::Result<vision::Found>(found);
  };
  Outcome s = RunSteps(soon, {S("waitFor").Ms(1000).If(ImageCond("img", {0, 0, 10, 10})).Then({S("set").Counter("seen").Value(1)})});
  EXPECT_EQ(s.counters, (std::map<std::string, int64_t>{{"seen", 1}}));
  EXPECT_EQ(polls, 3);
}

TEST(Runner, TimedLoops) {
  // A loopFor of 1000 ms whose body takes 700 ms runs it twice.
  FakeEnv env;
  env.exec_ns = 700 * kMs;
  Outcome r = RunSteps(env, {S("loopFor").Ms(1000).Steps({S("move").X(1).Y(1), S("add").Counter("n").Value(1)})});
  EXPECT_EQ(r.counters["n"], 2);

  // loopUntil: the condition is tested before each pass.
  FakeEnv until;
  Outcome u = RunSteps(until, {S("loopUntil").If(CounterCond("n", ">=", 3)).Steps({S("add").Counter("n").Value(1)})});
  EXPECT_EQ(u.counters["n"], 3);
  EXPECT_EQ(u.paths, (std::vector<std::string>{"m:1", "m:1.1", "m:1.1", "m:1.1"}));

  // ... and gives up at its time-out.
  FakeEnv timeout;
  timeout.exec_ns = 400 * kMs;
  Outcome t = RunSteps(timeout, {S("loopUntil").Ms(1000).If(CounterCond("n", "<", 0)).Steps({S("move").X(1).Y(1)})});
  EXPECT_EQ(timeout.batches.size(), 3u);
  EXPECT_EQ(t.result.reason, "Macro finished");

  FakeEnv loops;
  Outcome l = RunSteps(loops, {S("loop").Count(3).Steps({S("add").Counter("n").Value(1)}), S("loop").Count(-1).Steps({S("key")})});
  EXPECT_EQ(l.counters["n"], 3);
  EXPECT_EQ(l.paths.size(), 5u);
}

TEST(Runner, LoopsOverBodiesWithoutEnabledStepsEndAtOnce) {
  // Nothing in such a body is ever started, so the outer loop's million passes are all the run
  // does: it ends at once instead of spinning through 10^12 empty passes out of reach of a stop.
  for (std::vector<Step> body : {std::vector<Step>{}, std::vector<Step>{S("add").Counter("n").Value(1).Disabled()}}) {
    FakeEnv env;
    Runner runner(env);
    const RunResult r =
        runner.Run(MacroOf("m", {S("loop").Count(1'000'000).Steps({S("loop").Count(1'000'000).Steps(body)})}));
    EXPECT_EQ(r.reason, "Macro finished");
    EXPECT_EQ(runner.TotalSteps(), 1'000'001);
    EXPECT_TRUE(runner.Counters().empty());
  }
}

TEST(Runner, ClickImage) {
  FakeEnv env;
  env.find = [](const FakeEnv::ImageCall& c) {
    vision::Found f;
    f.found = c.image == "here";
    f.center_x = 100;
    f.center_y = 200;
    return common::Result<vision::Found>(f);
  };
  Outcome r = RunSteps(env, {
                            S("clickImage").If(ImageCond("here", {50, 60, -10, 20}, 0.8)).Offset(5, -5).Then(
                                {S("set").Counter("then").Value(1)}),
                            S("clickImage").If(ImageCond("elsewhere", {0, 0, 1, 1})).Else({S("set").Counter("else").Value(1)}),
                        });
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_EQ(r.counters, (std::map<std::string, int64_t>{{"then", 1}, {"else", 1}}));
  ASSERT_EQ(env.image_calls.size(), 2u);
  EXPECT_EQ(env.image_calls[0].r, (vision::Rectangle{40, 60, 50, 80}));  // corners put in order
  EXPECT_EQ(env.image_calls[0].threshold, 0.8);
  EXPECT_EQ(Kinds(env.Events()), (std::vector<std::string>{"move", "button+", "button-"}));
  EXPECT_EQ(env.Events()[0], input::MoveEvent(105, 195));

  FakeEnv empty;
  Outcome e = RunSteps(empty, {S("clickImage").If(ImageCond("img", {5, 5, 0, 10}))});
  EXPECT_EQ(e.result.reason, "Stopped: vision: a search region is required");
  EXPECT_TRUE(common::Is(e.result.err, vision::ErrNoRegion));
  EXPECT_TRUE(empty.image_calls.empty());
  EXPECT_EQ(RunSteps(empty, {S("clickImage").If(PixelCond(1, 1, "#000000"))}).result.reason,
            "Stopped: click-image needs an image condition");
}

TEST(Runner, RecordingsInsideTheMacro) {
  FakeEnv env;
  env.recordings.insert_or_assign("empty", std::string("Nothing to do"));
  env.recordings.insert_or_assign("ok", std::string("Playback finished"));
  env.recordings.insert_or_assign("corner", std::string("Stopped: the pointer reached a screen corner"));
  env.recording_ns = 2'000 * kMs;
  const int64_t start = env.now;
  Outcome r = RunSteps(env, {S("runRecording").Recording("empty"), S("runRecording").Recording("ok").Speed(2).Repeat(3),
                         S("wait").Ms(10), S("runRecording").Recording("corner"), S("set").Counter("after").Value(1)});
  EXPECT_EQ(r.result.reason, "Stopped: the pointer reached a screen corner");
  EXPECT_FALSE(r.result.err);
  EXPECT_TRUE(r.counters.empty());
  ASSERT_EQ(env.recording_calls.size(), 3u);
  EXPECT_EQ(env.recording_calls[1].speed, 2.0);
  EXPECT_EQ(env.recording_calls[1].repeat, 3);
  // The clock caught up with the recordings' 4 s before the wait.
  EXPECT_EQ(env.wait_deadlines, (std::vector<int64_t>{start + 4'010 * kMs}));

  FakeEnv missing;
  EXPECT_EQ(RunSteps(missing, {S("runRecording").Recording("gone")}).result.reason, "Stopped: recording gone: not found");
}

TEST(Runner, StopsFromOutside) {
  FakeEnv env;
  env.stopped = true;
  Outcome r = RunSteps(env, {S("click")});
  EXPECT_EQ(r.result.reason, "Stopped");
  EXPECT_FALSE(r.result.err);

  FakeEnv fails;
  fails.exec_error = common::Error::New("darwin: input helper is not running");
  Outcome f = RunSteps(fails, {S("type").Text("x")});
  EXPECT_EQ(f.result.reason, "Stopped: darwin: input helper is not running");
  EXPECT_EQ(f.result.err, fails.exec_error);

  FakeEnv unknown;
  EXPECT_EQ(RunSteps(unknown, {S("comment"), S("jump")}).result.reason, "Stopped: step 2: unknown step \"jump\"");
}

TEST(Runner, HugeNumbersSaturateInsteadOfWrapping) {
  // Hold times are not range-checked by the validator: a huge one holds until the run is
  // stopped rather than overflowing into the past. Counters wrap as 64-bit integers do.
  FakeEnv env;
  env.stop_at = env.now + 1'000 * kMs;
  Outcome r = RunSteps(env, {S("set").Counter("c").Value(std::numeric_limits<int64_t>::max()), S("add").Counter("c").Value(1),
                             S("key").Usage(4).HoldMs(std::numeric_limits<int64_t>::max() / 10)});
  EXPECT_EQ(r.result.reason, "Stopped");
  EXPECT_EQ(env.wait_deadlines, std::vector<int64_t>{std::numeric_limits<int64_t>::max()});
  EXPECT_EQ(r.counters["c"], std::numeric_limits<int64_t>::min());
  // The release after the cut wait is refused as the run stops; the run frees what is held.
  EXPECT_EQ(Kinds(env.Events()), (std::vector<std::string>{"key+"}));
}

TEST(Runner, DisabledStepsKeepTheirNumbers) {
  FakeEnv env;
  Outcome r = RunSteps(env, {S("click"), S("click").Disabled().Steps({S("click")}), S("click")});
  EXPECT_EQ(r.paths, (std::vector<std::string>{"m:1", "m:3"}));
  EXPECT_EQ(env.batches.size(), 4u);
}

TEST(Runner, SafeAtAnyNestingDepth) {
  // The interpreter keeps its lists on the heap: nesting costs no C++ stack. It is handed this
  // macro unvalidated.
  constexpr int kDepth = 3000;
  Step deep = S("add").Counter("n").Value(1);
  for (int i = 0; i < kDepth; ++i) {
    Step outer = S("loop").Count(1);
    outer.Steps.push_back(std::move(deep));
    deep = std::move(outer);
  }
  FakeEnv env;
  Outcome r = RunSteps(env, {deep});
  EXPECT_EQ(r.result.reason, "Macro finished");
  EXPECT_EQ(r.counters["n"], 1);
  EXPECT_EQ(r.paths.size(), size_t(kDepth) + 1);

  // A stored macro nested as deeply runs when called: the frame stack is as safe for it.
  env.macros["deep"] = MacroOf("deep", {deep});
  Outcome c = RunSteps(env, {S("call").Macro("deep")});
  EXPECT_EQ(c.result.reason, "Macro finished");
  EXPECT_EQ(c.counters["n"], 1);
}

}  // namespace
}  // namespace tapmill::macro
