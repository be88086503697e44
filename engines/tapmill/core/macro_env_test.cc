#include "engines/tapmill/core/macro_env.h"

#include <gtest/gtest.h>

#include "engines/tapmill/core/exec.h"
#include "engines/tapmill/sched/fake_clock.h"
#include "engines/tapmill/vision/virtual_screen.h"

namespace tapmill::core {
namespace {

constexpr int64_t kMs = 1'000'000;

// The input layer: records every batch that reaches it; the pointer sits where the last move put
// it.
class FakeInput : public sched::Executor {
 public:
  common::Result<sched::CursorPos> Cursor() override { return sched::CursorPos{x, y}; }
  common::Error Exec(std::span<const input::Event> events) override {
    if (refuse) {
      if (common::Error err = refuse(events)) return err;
    }
    batches.emplace_back(events.begin(), events.end());
    for (const input::Event& e : events) {
      if (e.Kind == "move") x = e.X, y = e.Y;
    }
    return {};
  }
  common::Error ReleaseAll() override {
    ++release_alls;
    return {};
  }
  std::vector<std::vector<input::Event>> batches;
  int release_alls = 0;
  int64_t x = 0, y = 0;
  // Answers an error for a batch it does not post (nothing of it is recorded).
  std::function<common::Error(std::span<const input::Event>)> refuse;
};

// A virtual screen as the input layer's screen reader.
class ScreenOf : public input::Grabber, public vision::VirtualScreen {
 public:
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override { return vision::VirtualScreen::Grab(r); }
  input::GrabSupport GrabSupport() override { return input::GrabSupport{true, "", {}, {}}; }
};

class FakeHost : public MacroHost {
 public:
  sched::FakeClock clock{1'000 * kMs};
  common::StopSignal stop;
  sched::Stats stats{64, 0};
  FakeInput input;
  core::Tracker tracker{&input};  // as the engine's run has, over its input layer
  std::string halted;
  std::vector<model::Rect> own;
  bool guard = true;
  std::function<std::string()> guard_poll;
  std::vector<std::pair<int64_t, int64_t>> expected;
  int polls = 0;
  bool paused = false;
  std::function<bool()> hold;  // while paused
  int releases = 0;
  std::map<std::string, macro::Macro> macros;
  std::map<std::string, model::Recording> recordings;
  model::RecorderSettings rec_settings = model::DefaultRecorderSettings();
  ScreenOf screen;
  common::Error screen_err;
  std::vector<std::string> steps;  // "run|macro|path@ms"
  std::vector<std::string> not_posted;  // the reasons told, in order

  int64_t RunID() override { return 7; }
  const common::StopSignal& Stop() override { return stop; }
  void Halt(const std::string& reason) override {
    if (halted.empty()) halted = reason;
    stop.Raise();
  }
  sched::Stats& Stats() override { return stats; }
  sched::Executor& Tracker() override { return tracker; }
  void ReleaseHeld() override {
    ++releases;
    tracker.Release();
  }
  void NotPosted(const std::string& why) override { not_posted.push_back(why); }
  bool HasGuard() override { return guard; }
  std::string GuardPoll() override {
    ++polls;
    return guard_poll ? guard_poll() : "";
  }
  void GuardExpect(int64_t x, int64_t y) override { expected.emplace_back(x, y); }
  sched::Hooks RecordingHooks() override { return {}; }
  sched::Clock& Clock() override { return clock; }
  bool OnOwnWindow(int64_t x, int64_t y) override {
    for (const model::Rect& r : own) {
      if (r.Contains(x, y)) return true;
    }
    return false;
  }
  bool Paused() override { return paused; }
  bool Hold(const common::StopSignal&) override { return hold ? hold() : true; }
  std::shared_ptr<const macro::Macro> FindMacro(const std::string& id) override {
    auto it = macros.find(id);
    if (it == macros.end()) return nullptr;
    return std::make_shared<const macro::Macro>(it->second);
  }
  common::Result<model::Recording> LoadRecording(const std::string& id) override {
    auto it = recordings.find(id);
    if (it == recordings.end()) return common::Error::New("recording " + id + ": not found");
    return it->second;
  }
  model::RecorderSettings RecorderSettings() override { return rec_settings; }
  plan::Rand* Rand() override { return nullptr; }
  ScreenAccess Screen() override {
    if (screen_err) return {nullptr, screen_err};
    return {&screen, {}};
  }
  common::Result<vision::Gray> Template(const std::string& id) override {
    return common::Error::New("image " + id + ": not found");
  }
  void EmitStep(int64_t run, const std::string& macro_id, const std::string& path) override {
    steps.push_back(std::to_string(run) + "|" + macro_id + "|" + path + "@" +
                    std::to_string((clock.Now() - 1'000 * kMs) / kMs));
  }
};

macro::Macro Inline(std::vector<macro::Step> steps, std::string id = "") {
  macro::Macro m;
  m.ID = std::move(id);
  m.Name = "m";
  m.Steps = std::move(steps);
  return m;
}

macro::Step Click(int64_t x, int64_t y, int64_t clicks = 1) {
  macro::Step s;
  s.Op = "click";
  s.X = x;
  s.Y = y;
  s.Clicks = clicks;
  return s;
}

macro::Step Wait(int64_t ms) {
  macro::Step s;
  s.Op = "wait";
  s.Ms = ms;
  return s;
}

macro::Step Move(int64_t x, int64_t y) {
  macro::Step s;
  s.Op = "move";
  s.X = x;
  s.Y = y;
  return s;
}

std::vector<std::string> Kinds(const FakeInput& t) {
  std::vector<std::string> out;
  for (const auto& b : t.batches) {
    std::string k;
    for (const input::Event& e : b) k += (k.empty() ? "" : "+") + e.Kind + (e.Kind == "button" ? (e.Down ? "v" : "^") : "");
    out.push_back(k);
  }
  return out;
}

// A click over the app's own window moves there and presses nothing; its release, a batch of its
// own, finds no button held and is left out, so nothing is released wherever the pointer is.
TEST(MacroEnv, PressOverOwnWindowIsSkippedAndSoIsItsRelease) {
  FakeHost h;
  h.own = {{0, 0, 100, 100}};
  MacroEnv env(h);
  auto r = RunMacroBody(env, Inline({Click(10, 10), Click(200, 200)}), 0);
  EXPECT_EQ(r.reason, "Macro finished");
  EXPECT_EQ(Kinds(h.input), (std::vector<std::string>{"move", "move", "buttonv", "button^"}));
  const sched::View v = h.stats.Snapshot(h.clock.Now());
  EXPECT_EQ(v.Skipped, 1);
  EXPECT_EQ(v.Clicks, 1);
  EXPECT_EQ(h.expected, (std::vector<std::pair<int64_t, int64_t>>{{10, 10}, {200, 200}}));
}

// A pause in the middle of a click's hold lets go of the button; after the resume the click's own
// release finds nothing held and is left out (it would land wherever the user left the pointer).
// The next click goes whole, and nothing stays held.
TEST(MacroEnv, APauseInTheMiddleOfAHoldReleasesTheButtonOnce) {
  FakeHost h;
  macro::Step held = Click(10, 10);
  held.HoldMs = 1'000;
  bool paused_once = false;
  h.clock.on_wait = [&](sched::FakeClock&, const sched::FakeClock::Wait&) {
    if (!paused_once && Kinds(h.input).size() == 2) h.paused = paused_once = true;  // the move, the press
  };
  h.hold = [&] {
    h.clock.Advance(3'000 * kMs);
    h.paused = false;
    return true;
  };
  MacroEnv env(h);
  auto r = RunMacroBody(env, Inline({held, Click(200, 200)}), 0);
  EXPECT_EQ(r.reason, "Macro finished");
  EXPECT_EQ(h.releases, 1);
  EXPECT_EQ(Kinds(h.input), (std::vector<std::string>{"move", "buttonv", "button^", "move", "buttonv", "button^"}));
  EXPECT_EQ(h.stats.Snapshot(h.clock.Now()).Clicks, 2);
  h.tracker.Release();  // the run's end
  EXPECT_EQ(Kinds(h.input).size(), 6u);
}

// A step the input layer did not post (it gave up a media key) counts as skipped and is told,
// and the macro goes on.
TEST(MacroEnv, AStepTheInputLayerDidNotPostIsSkippedAndTheMacroGoesOn) {
  FakeHost h;
  // Volume Up's press is given up (its release, which the helper does not post, goes through).
  h.input.refuse = [](std::span<const input::Event> events) {
    for (const input::Event& e : events) {
      if (e.Usage == 0x80 && e.Down) {
        return common::Error::Wrap("darwin: inject: media key not posted", {input::ErrNotPosted});
      }
    }
    return common::Error();
  };
  macro::Step volume_up;
  volume_up.Op = "key";
  volume_up.Usage = 0x80;
  MacroEnv env(h);
  auto r = RunMacroBody(env, Inline({volume_up, Click(5, 5)}), 0);
  EXPECT_EQ(r.reason, "Macro finished");
  EXPECT_EQ(Kinds(h.input), (std::vector<std::string>{"key", "move", "buttonv", "button^"}));
  const sched::View v = h.stats.Snapshot(h.clock.Now());
  EXPECT_EQ(v.Skipped, 1);
  EXPECT_EQ(v.Clicks, 1);
  EXPECT_EQ(h.not_posted, std::vector<std::string>{"darwin: inject: media key not posted"});
  // Any other failure still ends the step with its error.
  h.input.refuse = [](std::span<const input::Event>) { return common::Error::New("darwin: input helper is not running"); };
  EXPECT_EQ(env.Exec({input::MoveEvent(1, 1)}).Message(), "darwin: input helper is not running");
}

TEST(MacroEnv, ClickCap) {
  struct Case {
    int64_t before;
    int64_t clicks;
    int64_t presses_made;
  };
  for (const Case& c : {Case{999'999, 2, 1}, Case{1'000'000, 1, 0}, Case{999'998, 2, 2}}) {
    FakeHost h;
    h.stats.Add(0, 0, c.before);
    MacroEnv env(h);
    auto r = RunMacroBody(env, Inline({Click(5, 5, c.clicks), Move(1, 1)}), 0);
    int64_t presses = 0;
    for (const auto& b : h.input.batches) {
      for (const input::Event& e : b) presses += e.Kind == "button" && e.Down;
    }
    EXPECT_EQ(presses, c.presses_made) << c.before;
    if (c.before + c.clicks > kMacroClickCap) {
      EXPECT_EQ(r.reason, "Stopped") << c.before;
      EXPECT_EQ(h.halted, "Stopped: the click cap was reached");
    } else {
      EXPECT_EQ(r.reason, "Macro finished");
    }
  }
}

TEST(MacroEnv, PauseDuringAWaitReleasesHeldInputAndShiftsTheWait) {
  FakeHost h;
  int64_t began = 0;
  bool once = false;
  h.clock.on_wait = [&](sched::FakeClock& fc, const sched::FakeClock::Wait& w) {
    if (!once && w.from - began >= 2'000 * kMs) {
      once = true;
      h.paused = true;
      (void)fc;
    }
  };
  h.hold = [&] {
    h.clock.Advance(3'000 * kMs);  // paused for 3 s
    h.paused = false;
    return true;
  };
  MacroEnv env(h);
  began = h.clock.Now();
  auto r = env.WaitUntil(began + 10'000 * kMs);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.paused_ns, 3'000 * kMs);
  EXPECT_EQ(h.clock.Now() - began, 13'000 * kMs);
  EXPECT_EQ(h.releases, 1);
  for (const auto& w : h.clock.waits) EXPECT_LE(w.deadline - w.from, kMacroWaitSliceNs);

  // A stop while paused ends the wait.
  h.paused = true;
  h.hold = [] { return false; };
  EXPECT_FALSE(env.WaitUntil(h.clock.Now() + kMs).ok);
}

TEST(MacroEnv, GuardIsPolledAtMostEvery20msAndItsReasonHaltsTheRun) {
  FakeHost h;
  int64_t corner_at = 0;
  h.guard_poll = [&] { return h.clock.Now() >= corner_at ? "Stopped: the pointer reached a screen corner" : ""; };
  MacroEnv env(h);
  corner_at = h.clock.Now() + 1'000 * kMs;
  auto r = RunMacroBody(env, Inline({Wait(5'000), Move(3, 3)}), 0);
  EXPECT_EQ(h.halted, "Stopped: the pointer reached a screen corner");
  EXPECT_EQ(r.reason, "Stopped");
  EXPECT_LE(h.polls, 1'000 / 20 + 2);
  EXPECT_GE(h.polls, 1'000 / 50);
  EXPECT_TRUE(h.input.batches.empty());

  FakeHost none;
  none.guard = false;
  MacroEnv env2(none);
  EXPECT_TRUE(env2.WaitUntil(none.clock.Now() + 100 * kMs).ok);
  EXPECT_EQ(none.polls, 0);
}

TEST(MacroEnv, StepEventsAtMostOnePer50ms) {
  FakeHost h;
  macro::Step loop;
  loop.Op = "loop";
  loop.Count = 1000;
  loop.Steps = {Wait(1)};
  MacroEnv env(h);
  auto r = RunMacroBody(env, Inline({loop}), 0);
  EXPECT_EQ(r.reason, "Macro finished");
  ASSERT_FALSE(h.steps.empty());
  EXPECT_EQ(h.steps.front(), "7||1@0") << "the first step is reported, with an empty macro id for an unsaved macro";
  EXPECT_GE(h.steps.size(), 19u);
  EXPECT_LE(h.steps.size(), 21u);
}

TEST(MacroEnv, ScreenErrorsStopTheMacroWithTheirText) {
  FakeHost h;
  h.screen_err = common::Error::New("reading the screen: not supported on this system");
  macro::Step iff;
  iff.Op = "if";
  iff.Cond = macro::Cond{};
  iff.Cond->Kind = "pixel";
  iff.Cond->Color = "#000000";
  MacroEnv env(h);
  auto r = RunMacroBody(env, Inline({iff}), 0);
  EXPECT_EQ(r.reason, "Stopped: reading the screen: not supported on this system");

  FakeHost ok;
  ok.screen.AddDisplay({0, 0, 10, 10}, 1);
  ok.screen.SetPixel(0, 2, 3, {10, 20, 30, 255});
  MacroEnv env2(ok);
  auto px = env2.Pixel(2, 3);
  ASSERT_TRUE(px.ok()) << px.error().Message();
  EXPECT_EQ(*px, (vision::Color{10, 20, 30, 255}));
  auto img = env2.FindImage("t", {0, 0, 5, 5}, 0.9);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(), "image t: not found");
}

TEST(MacroEnv, RecordingInsideAMacroPlaysOnceAtTheSettingsSpeed) {
  FakeHost h;
  model::Recording rec;
  rec.Events = std::vector<model::RecEvent>(2);
  for (auto& e : *rec.Events) {
    e.Kind = model::RecKind::kMouseMove;
    e.DelayMs = 100;
    e.X = 4;
  }
  h.recordings["r"] = rec;
  h.rec_settings.PlaybackRepeatUntilStopped = true;
  h.rec_settings.PlaybackRepeatCount = 5;
  h.rec_settings.PlaybackSpeed = 2;
  h.rec_settings.UseRealDelays = true;
  MacroEnv env(h);
  const int64_t t0 = h.clock.Now();
  auto r = env.RunRecording("r", 0, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "Playback finished");
  EXPECT_EQ(h.input.batches.size(), 2u);
  EXPECT_EQ(h.clock.Now() - t0, 100 * kMs) << "two delays of 100 ms at speed 2";

  h.input.batches.clear();
  auto twice = env.RunRecording("r", 1, 2);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(h.input.batches.size(), 4u);

  auto missing = env.RunRecording("nope", 1, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "recording nope: not found");
}

TEST(MacroEnv, StartChecksTheNormalisedCopy) {
  std::map<std::string, macro::Macro> stored;
  macro::Step call;
  call.Op = "call";
  call.Macro = "other";
  macro::Macro m = Inline({call, Wait(-1)});
  m.Name = "  ";
  common::Error err = CheckMacroStart(m, stored);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("the macro has errors: ")) << err.Message();
  EXPECT_NE(err.Message().find("; "), std::string::npos) << err.Message();
  EXPECT_EQ(m.Name, "Untitled macro");
  stored["other"] = Inline({Wait(1)}, "other");
  macro::Macro ok = Inline({call});
  EXPECT_FALSE(CheckMacroStart(ok, stored));
}

}  // namespace
}  // namespace tapmill::core
