#include "engines/tapmill/core/macro_env.h"
#include "engines/tapmill/core/runs.h"

#include <algorithm>

#include "engines/tapmill/macro/runner.h"
#include "engines/tapmill/macro/validate.h"
#include "engines/tapmill/plan/playback_plan.h"

namespace tapmill::core {

common::Result<std::pair<int64_t, int64_t>> MacroEnv::Cursor() {
  auto c = h_.Tracker().Cursor();
  if (!c.ok()) return c.error();
  return std::pair<int64_t, int64_t>{c->X, c->Y};
}

common::Error MacroEnv::Exec(const std::vector<input::Event>& events) {
  if (h_.Stop().Raised()) return macro::ErrStopped;
  int64_t presses = 0;
  for (const input::Event& e : events) {
    if (e.Kind != "button" || !e.Down) continue;
    ++presses;
    if (h_.OnOwnWindow(e.X, e.Y)) {
      h_.Stats().Skip();
      return {};
    }
  }
  if (presses > 0 && h_.Stats().Clicks() + presses > kMacroClickCap) {
    h_.Halt(kReasonClickCap);
    return macro::ErrStopped;
  }
  const int64_t t = h_.Clock().Now();
  if (common::Error err = h_.Tracker().Exec(events)) {
    if (!common::Is(err, input::ErrNotPosted)) return err;
    // The step did not happen as written (a media key was given up): it counts as skipped and
    // the macro goes on, as runs of the other kinds do.
    h_.Stats().Skip();
    h_.NotPosted(err.Message());
    return {};
  }
  h_.Stats().Add(t, 0, presses);
  if (h_.HasGuard()) {
    for (const input::Event& e : events) {
      if (e.Kind == "move") h_.GuardExpect(e.X, e.Y);
    }
  }
  return {};
}

bool MacroEnv::PollSafety() {
  if (!h_.HasGuard()) return true;
  const int64_t now = h_.Clock().Now();
  if (polled_ && now - last_poll_ < kMacroPollEveryNs) return true;
  polled_ = true;
  last_poll_ = now;
  const std::string reason = h_.GuardPoll();
  if (reason.empty()) return true;
  h_.Halt(reason);
  return false;
}

macro::WaitResult MacroEnv::WaitUntil(int64_t deadline_ns) {
  sched::Clock& clock = h_.Clock();
  const common::StopSignal& stop = h_.Stop();
  int64_t paused = 0;
  for (;;) {
    if (h_.Paused()) {
      const int64_t t0 = clock.Now();
      h_.ReleaseHeld();
      const bool go_on = h_.Hold(stop);
      const int64_t spent = std::max<int64_t>(0, clock.Now() - t0);
      paused += spent;
      if (!go_on) return {paused, false};
      deadline_ns += spent;  // the pause shifts the rest of the macro instead of making it hurry
    }
    if (!PollSafety()) return {paused, false};
    const int64_t now = clock.Now();
    if (now >= deadline_ns) return {paused, true};
    if (!clock.WaitUntil(std::min(now + kMacroWaitSliceNs, deadline_ns), stop) || stop.Raised()) {
      return {paused, false};
    }
  }
}

namespace {

// Image search grabs through the input layer's screen reader.
class GrabThrough final : public vision::Grabber {
 public:
  explicit GrabThrough(input::Grabber& g) : g_(g) {}
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override { return g_.Grab(r); }

 private:
  input::Grabber& g_;
};

}  // namespace

common::Result<vision::Found> FindOnScreen(input::Grabber& g, const vision::Rectangle& r, const vision::Gray& tmpl,
                                           double threshold) {
  GrabThrough through(g);
  return vision::FindOnScreen(through, r, tmpl, threshold);
}

common::Result<input::Grabber*> MacroEnv::Screen() {
  ScreenAccess s = h_.Screen();
  if (s.grabber == nullptr || s.err) return s.err ? s.err : common::Error::New("reading the screen: not available");
  return s.grabber;
}

common::Result<vision::Color> MacroEnv::Pixel(int64_t x, int64_t y) {
  auto screen = Screen();
  if (!screen.ok()) return screen.error();
  return input::PixelAt(**screen, x, y);
}

common::Result<vision::Found> MacroEnv::FindImage(const std::string& image, const vision::Rectangle& r,
                                                  double threshold) {
  auto screen = Screen();
  if (!screen.ok()) return screen.error();
  auto tmpl = h_.Template(image);
  if (!tmpl.ok()) return tmpl.error();
  return FindOnScreen(**screen, r, *tmpl, threshold);
}

std::shared_ptr<const macro::Macro> MacroEnv::Macro(const std::string& id) { return h_.FindMacro(id); }

int64_t MacroEnv::Now() { return h_.Clock().Now(); }

common::Result<std::string> MacroEnv::RunRecording(const std::string& id, double speed, int64_t repeat) {
  auto rec = h_.LoadRecording(id);
  if (!rec.ok()) return rec.error();
  model::RecorderSettings s = h_.RecorderSettings();
  if (speed > 0) s.PlaybackSpeed = speed;
  s.PlaybackRepeatUntilStopped = false;
  s.PlaybackRepeatCount = std::max<int64_t>(repeat, 1);
  NoBindClock clock(h_.Clock());
  plan::PlaybackOptions o;
  o.Start = clock.Now();
  o.Rand = h_.Rand();
  static const std::vector<model::RecEvent> kNone;
  const std::vector<model::RecEvent>& events = rec->Events ? *rec->Events : kNone;
  auto p = plan::NewPlaybackPlan(events, o, s);
  const sched::Hooks hooks = h_.RecordingHooks();
  sched::RunResult r = sched::Run(clock, h_.Tracker(), *p, h_.Stop(), &h_.Stats(), hooks);
  if (r.Err) return r.Err;
  return r.Reason;
}

void MacroEnv::Step(const std::string& macro_id, const std::string& path) {
  const int64_t now = h_.Clock().Now();
  if (stepped_ && now - last_step_ < kMacroStepEventEveryNs) return;
  stepped_ = true;
  last_step_ = now;
  h_.EmitStep(h_.RunID(), macro_id, path);
}

common::Error CheckMacroStart(macro::Macro& m, const std::map<std::string, macro::Macro>& stored) {
  m.Normalize();
  const macro::Validation v = macro::Validate(&stored, m);
  if (v.OK) return {};
  std::string joined;
  for (size_t i = 0; i < v.Errors.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += v.Errors[i];
  }
  return common::Error::New("the macro has errors: " + joined);
}

macro::RunResult RunMacroBody(MacroEnv& env, const macro::Macro& m, int64_t multi_click_gap_ns) {
  macro::Runner runner(
      env, [&env](const std::string& id, const std::string& path) { env.Step(id, path); }, multi_click_gap_ns);
  return runner.Run(m);
}

}  // namespace tapmill::core
