// The macro environment: what joins the macro interpreter to one macro run. Input goes through
// the run's held-input tracker with the click cap and the own-window skip, waits honour the pause
// and poll the safety guard, the screen is read for pixel and image conditions, stored macros and
// recordings are looked up, and step events are published at most once per 50 ms.
//
// The environment reaches its engine and run only through MacroHost, which the engine implements
// over its run state, tracker and guard (tests implement it with fakes). One environment serves
// one macro run and is used from that run's task only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "engines/input/input.h"
#include "engines/tapmill/macro/env.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/macro/runner.h"
#include "engines/tapmill/model/recording.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/rand.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/run.h"
#include "engines/tapmill/sched/stats.h"
#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/image.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::core {

inline constexpr int64_t kMacroClickCap = 1'000'000;
inline constexpr int64_t kMacroPollEveryNs = 20'000'000;
inline constexpr int64_t kMacroStepEventEveryNs = 50'000'000;
inline constexpr int64_t kMacroWaitSliceNs = 50'000'000;

// The screen as a macro step may read it right now.
struct ScreenAccess {
  input::Grabber* grabber = nullptr;  // null: no screen reader (the error is in `err`)
  common::Error err;                   // why the screen cannot be read
};

// What a macro run reaches of its engine and run. Called on the run's task only.
class MacroHost {
 public:
  virtual ~MacroHost() = default;

  // ---- The run ----
  virtual int64_t RunID() = 0;
  virtual const common::StopSignal& Stop() = 0;
  // Stops the run with a reason (the first reason counts).
  virtual void Halt(const std::string& reason) = 0;
  virtual sched::Stats& Stats() = 0;
  // The run's held-input tracker: every event the macro executes goes through it.
  virtual sched::Executor& Tracker() = 0;
  // Releases every key and button the run holds (the tracker's release).
  virtual void ReleaseHeld() = 0;
  // Events the input layer did not post (it gave one up), for the reason given: the run logs it
  // once.
  virtual void NotPosted(const std::string& why) = 0;

  // ---- The run's safety guard (may be absent) ----
  virtual bool HasGuard() = 0;
  // The guard's stop reason, "" to go on.
  virtual std::string GuardPoll() = 0;
  // Tells the guard the run itself put the pointer at (x, y).
  virtual void GuardExpect(int64_t x, int64_t y) = 0;
  // The hooks of a recording played inside the macro (a fresh guard without the mouse-move
  // stop, the pause test and wait, the guard's poll).
  virtual sched::Hooks RecordingHooks() = 0;

  // ---- The engine ----
  virtual sched::Clock& Clock() = 0;
  // True when (x, y) lies on one of the app's windows and runs skip them.
  virtual bool OnOwnWindow(int64_t x, int64_t y) = 0;
  virtual bool Paused() = 0;
  // Holds while the engine is paused; false when `stop` ended the hold.
  virtual bool Hold(const common::StopSignal& stop) = 0;
  virtual std::shared_ptr<const macro::Macro> FindMacro(const std::string& id) = 0;
  virtual common::Result<model::Recording> LoadRecording(const std::string& id) = 0;
  virtual model::RecorderSettings RecorderSettings() = 0;
  virtual plan::Rand* Rand() = 0;
  // The screen reader when the screen can be read now, else why not ("reading the screen: ...").
  virtual ScreenAccess Screen() = 0;
  virtual common::Result<vision::Gray> Template(const std::string& id) = 0;
  // Publishes "macro.step" {run, macro, path}.
  virtual void EmitStep(int64_t run, const std::string& macro_id, const std::string& path) = 0;
};

class MacroEnv final : public macro::Env {
 public:
  explicit MacroEnv(MacroHost& host) : h_(host) {}

  common::Result<std::pair<int64_t, int64_t>> Cursor() override;
  common::Error Exec(const std::vector<input::Event>& events) override;
  common::Result<vision::Found> FindImage(const std::string& image, const vision::Rectangle& r,
                                          double threshold) override;
  std::shared_ptr<const macro::Macro> Macro(const std::string& id) override;
  int64_t Now() override;
  common::Result<vision::Color> Pixel(int64_t x, int64_t y) override;
  common::Result<std::string> RunRecording(const std::string& id, double speed, int64_t repeat) override;
  macro::WaitResult WaitUntil(int64_t deadline_ns) override;

  // The interpreter's step callback.
  void Step(const std::string& macro_id, const std::string& path);

 private:
  bool PollSafety();
  common::Result<input::Grabber*> Screen();

  MacroHost& h_;
  bool stepped_ = false;  // a step event was published
  int64_t last_step_ = 0;
  bool polled_ = false;   // the guard was polled
  int64_t last_poll_ = 0;
};

// Whether a macro may start: its copy is normalised and validated against the stored macros;
// "the macro has errors: %s" with the messages joined by "; " when it does not validate.
common::Error CheckMacroStart(macro::Macro& m, const std::map<std::string, macro::Macro>& stored);

// Grabs `r` through the input layer's screen reader and finds `tmpl` in it, as
// vision::FindOnScreen does (same errors, result in screen points).
common::Result<vision::Found> FindOnScreen(input::Grabber& g, const vision::Rectangle& r, const vision::Gray& tmpl,
                                           double threshold);

// The body of a macro run: the interpreter over `env` with an empty counter map, the multi-click
// gap and the environment's step events. Answers the stop reason and the error that ended it.
macro::RunResult RunMacroBody(MacroEnv& env, const macro::Macro& m, int64_t multi_click_gap_ns);

// A clock that offers only Now and WaitUntil of another, so a run loop given it finds no thread
// binding (the macro run has bound its thread already).
class NoBindClock final : public sched::Clock {
 public:
  explicit NoBindClock(sched::Clock& c) : c_(c) {}
  int64_t Now() override { return c_.Now(); }
  bool WaitUntil(int64_t deadline, const common::StopSignal& stop) override { return c_.WaitUntil(deadline, stop); }

 private:
  sched::Clock& c_;
};

}  // namespace tapmill::core
