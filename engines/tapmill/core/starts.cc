// Clicker, key, playback and profile starts, and start targets.
#include "common/text.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/plan/key_plan.h"
#include "engines/tapmill/plan/playback_plan.h"

namespace tapmill::core {

namespace {

// A playback plan together with the events it reads: the plan does not copy them.
class OwnedPlayback final : public plan::Source {
 public:
  OwnedPlayback(std::shared_ptr<const std::vector<model::RecEvent>> events, const plan::PlaybackOptions& o,
                const model::RecorderSettings& s)
      : events_(std::move(events)), plan_(plan::NewPlaybackPlan(*events_, o, s)) {}
  plan::DoneInfo Done() const override { return plan_->Done(); }
  bool Next(int64_t now, plan::Action& out) override { return plan_->Next(now, out); }
  void Shift(int64_t d) override { plan_->Shift(d); }

 private:
  std::shared_ptr<const std::vector<model::RecEvent>> events_;
  std::unique_ptr<plan::PlaybackPlan> plan_;
};

}  // namespace

common::Result<std::pair<int64_t, int64_t>> Engine::windowOffset(const std::optional<model::WindowTarget>& target) {
  if (!target || !target->Relative) return std::pair<int64_t, int64_t>{0, 0};
  auto* f = o_.Backend ? input::As<WindowFinder>(o_.Backend.get()) : nullptr;
  if (!f) return common::Errorf("window-relative coordinates: {}", ErrUnsupported);
  auto r = f->FindWindow(target->App, target->Title);
  if (!r.ok()) return r.error();
  return std::pair<int64_t, int64_t>{r->X, r->Y};
}

common::Result<RunInfo> Engine::StartClicker(const std::string& name, bool countdown, bool scheduled,
                                             const model::ClickSettings& settings) {
  model::ClickSettings s = settings;
  s.Normalize();
  if (s.Window && s.Window->Background) return common::Errorf("background clicking into a window: {}", ErrUnsupported);
  auto off = windowOffset(s.Window);
  if (!off.ok()) return off.error();
  RunSpec spec;
  spec.kind = "clicker";
  spec.name = name;
  spec.limited = s.HasLimit();
  spec.countdown = countdown;
  spec.scheduled = scheduled;
  spec.endAction = s.EndAction;
  spec.moveStop = s.StopsOnMouseMove();
  spec.atCursor = s.CursorMode == model::kCursorCurrent || (s.CursorMode == model::kCursorList && s.Points->empty());
  spec.remoteOK = !s.HumanPath;
  spec.periodNs = std::max<int64_t>(s.IntervalMs(), 1) * 1'000'000;
  auto [ox, oy] = *off;
  spec.source = [this, s, ox = ox, oy = oy](int64_t start) -> common::Result<std::unique_ptr<plan::Source>> {
    int64_t min_gap = 0;
    if (auto* mc = o_.Backend ? input::As<input::MultiClicker>(o_.Backend.get()) : nullptr) {
      min_gap = mc->MultiClickTiming().MinGap;
    }
    int64_t lx = 0, ly = 0;
    bool known = false;
    if (s.HumanPath) {
      auto c = exec_->Cursor();
      if (c.ok()) {
        lx = c->X;
        ly = c->Y;
        known = true;
      }
    }
    return std::unique_ptr<plan::Source>(
        plan::NewClickPlan(s, start, o_.Rand.get(), ox, oy, lx, ly, known, min_gap));
  };
  return start(std::move(spec));
}

common::Result<RunInfo> Engine::StartKeys(const std::string& name, bool countdown, bool scheduled,
                                          const model::KeySettings& settings) {
  model::KeySettings s = settings;
  s.Normalize();
  RunSpec spec;
  spec.kind = "keys";
  spec.name = name;
  spec.limited = s.HasLimit();
  spec.countdown = countdown;
  spec.scheduled = scheduled;
  spec.remoteOK = s.Text.empty();
  spec.periodNs = std::max<int64_t>(s.IntervalMs(), 1) * 1'000'000;
  spec.source = [this, s](int64_t start) -> common::Result<std::unique_ptr<plan::Source>> {
    return std::unique_ptr<plan::Source>(plan::NewKeyPlan(s, start, o_.Rand.get()));
  };
  return start(std::move(spec));
}

common::Error Engine::relativeOffset(std::span<const model::RecEvent> events, plan::PlaybackOptions& opts,
                                     const model::RecorderSettings& settings) {
  if (settings.PlaybackRelative == model::kRelativeCursor) {
    for (const model::RecEvent& ev : events) {
      if (ev.Kind == model::RecKind::kKeyDown || ev.Kind == model::RecKind::kKeyUp) continue;
      auto c = exec_->Cursor();
      if (!c.ok()) return c.error();
      opts.OffsetX = c->X - ev.X;
      opts.OffsetY = c->Y - ev.Y;
      break;
    }
  } else if (settings.PlaybackRelative == model::kRelativeWindow) {
    if (!settings.Window) return common::Error::New("playback relative to a window needs a window");
    model::WindowTarget t = *settings.Window;
    t.Relative = true;
    auto off = windowOffset(t);
    if (!off.ok()) return off.error();
    opts.OffsetX = off->first;
    opts.OffsetY = off->second;
  }
  return {};
}

common::Result<RunInfo> Engine::StartPlayback(const std::string& name, bool countdown, bool scheduled,
                                              const model::Recording& rec, const model::RecorderSettings& settings) {
  model::RecorderSettings s = settings;
  s.Normalize();
  if (!rec.Events || rec.Events->empty()) return common::Error::New("the recording is empty");
  auto events = std::make_shared<const std::vector<model::RecEvent>>(*rec.Events);
  RunSpec spec;
  spec.kind = "playback";
  spec.name = name.empty() ? rec.Name : name;
  spec.limited = !s.PlaybackRepeatUntilStopped;
  spec.countdown = countdown;
  spec.scheduled = scheduled;
  spec.remoteOK = true;
  spec.periodNs = 10'000'000;
  spec.source = [this, s, events](int64_t start) -> common::Result<std::unique_ptr<plan::Source>> {
    plan::PlaybackOptions o;
    o.Start = start;
    o.Rand = o_.Rand.get();
    if (common::Error e = relativeOffset(*events, o, s)) return e;
    return std::unique_ptr<plan::Source>(new OwnedPlayback(events, o, s));
  };
  return start(std::move(spec));
}

common::Result<RunInfo> Engine::StartProfile(const std::string& id, const std::string& name, bool countdown,
                                             bool scheduled) {
  auto [p, ok] = Profile(id);
  if (!ok) return common::Errorf("profile {}: {}", id, ErrNotFound);
  std::string run_name = name.empty() ? p.Name : name;
  if (p.Kind == model::kKindKeys) {
    return StartKeys(run_name, countdown, scheduled, p.Keys.value_or(model::DefaultKeySettings()));
  }
  if (p.Kind == model::kKindPlayback) {
    auto rec = LoadRecording(p.Recording);
    if (!rec.ok()) return rec.error();
    return StartPlayback(run_name, countdown, scheduled, *rec, p.Recorder.value_or(model::DefaultRecorderSettings()));
  }
  return StartClicker(run_name, countdown, scheduled, p.Clicker.value_or(model::DefaultClickSettings()));
}

common::Result<RunInfo> Engine::StartTarget(const std::string& target, const std::string& name, bool countdown,
                                            bool scheduled) {
  model::EngineSettings s = Settings();
  if (target.empty() || target == "clicker") return StartClicker(name, countdown, scheduled, s.Clicker);
  if (target == "keys") return StartKeys(name, countdown, scheduled, s.Keys);
  if (target == "playback") {
    model::Recording rec;
    {
      std::lock_guard lock(mu_);
      rec = current_;
    }
    return StartPlayback(name, countdown, scheduled, rec, s.Recorder);
  }
  constexpr std::string_view kMacro = "macro:";
  constexpr std::string_view kProfile = "profile:";
  if (target.rfind(kMacro, 0) == 0) {
    return startMacroTarget(target, target.substr(kMacro.size()), name, countdown, scheduled);
  }
  if (target.rfind(kProfile, 0) == 0) return StartProfile(target.substr(kProfile.size()), name, countdown, scheduled);
  return common::Newf("unknown start target {}", common::Quote(target));
}

}  // namespace tapmill::core
