// Macro runs: the engine side of the macro environment.
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/macro_env.h"

namespace tapmill::core {
namespace {

struct StepEvent {
  std::string Macro;
  std::string Path;
  int64_t Run = 0;
};
template <class M>
void JsonFields(M& m, StepEvent& e) {
  m("macro", e.Macro);
  m("path", e.Path);
  m("run", e.Run);
}

// One macro run's view of its engine, run, tracker and guard.
class EngineMacroHost final : public MacroHost {
 public:
  EngineMacroHost(Engine& e, RunState& rs, core::Tracker& tracker, Guard* guard)
      : e_(e), rs_(rs), tracker_(tracker), guard_(guard) {}

  int64_t RunID() override { return rs_.id; }
  const common::StopSignal& Stop() override { return rs_.stop; }
  void Halt(const std::string& reason) override { rs_.halt(reason); }
  sched::Stats& Stats() override { return rs_.stats; }
  sched::Executor& Tracker() override { return tracker_; }
  void ReleaseHeld() override { tracker_.Release(); }
  void NotPosted(const std::string& why) override { e_.notPosted(rs_, why); }
  bool HasGuard() override { return guard_ != nullptr; }
  std::string GuardPoll() override { return guard_ ? guard_->poll() : ""; }
  void GuardExpect(int64_t x, int64_t y) override {
    if (guard_) guard_->SetExpected(x, y);
  }
  sched::Hooks RecordingHooks() override {
    // A fresh guard per recording played inside the macro, without the mouse-move stop.
    auto g = std::shared_ptr<Guard>(e_.newGuard(rs_, &tracker_, false));
    sched::Hooks h;
    h.Before = [g](const plan::Action& a) { return g->before(a); };
    h.After = [g](const plan::Action& a, int64_t late) { g->after(a, late); };
    h.Paused = [this] { return e_.paused(); };
    h.WaitResume = e_.holdReleasing(&tracker_);
    h.Poll = [g] { return g->poll(); };
    h.NotPosted = [this](const plan::Action&, const std::string& why) { e_.notPosted(rs_, why); };
    return h;
  }
  sched::Clock& Clock() override { return e_.clock(); }
  bool OnOwnWindow(int64_t x, int64_t y) override { return e_.onOwnWindow(x, y); }
  bool Paused() override { return e_.paused(); }
  bool Hold(const common::StopSignal& stop) override { return e_.hold(stop); }
  std::shared_ptr<const macro::Macro> FindMacro(const std::string& id) override { return e_.Macro(id); }
  common::Result<model::Recording> LoadRecording(const std::string& id) override { return e_.LoadRecording(id); }
  model::RecorderSettings RecorderSettings() override { return e_.Settings().Recorder; }
  plan::Rand* Rand() override { return e_.options().Rand.get(); }
  ScreenAccess Screen() override {
    auto g = e_.grabber();
    if (!g.ok()) return {nullptr, g.error()};
    input::GrabSupport sup = (*g)->GrabSupport();
    if (!sup.OK) return {nullptr, common::Newf("reading the screen: {}", sup.Reason)};
    return {*g, {}};
  }
  common::Result<vision::Gray> Template(const std::string& id) override { return e_.templateImage(id); }
  void EmitStep(int64_t run, const std::string& macro_id, const std::string& path) override {
    e_.emit("macro.step", StepEvent{macro_id, path, run});
  }

 private:
  Engine& e_;
  RunState& rs_;
  core::Tracker& tracker_;
  Guard* guard_;
};

}  // namespace

common::Result<RunInfo> Engine::StartMacro(const std::string& name, bool countdown, bool scheduled, macro::Macro m) {
  if (common::Error err = CheckMacroStart(m, macroMap())) return err;
  RunSpec spec;
  spec.kind = "macro";
  spec.name = name.empty() ? m.Name : name;
  spec.limited = true;
  spec.countdown = countdown;
  spec.scheduled = scheduled;
  spec.custom = [this, m = std::move(m)](RunState& rs, core::Tracker& tracker) {
    std::unique_ptr<Guard> guard = newGuard(rs, &tracker, false);
    EngineMacroHost host(*this, rs, tracker, guard.get());
    MacroEnv env(host);
    int64_t gap = 0;
    if (auto* mc = o_.Backend ? input::As<input::MultiClicker>(o_.Backend.get()) : nullptr) {
      gap = mc->MultiClickTiming().MinGap;
    }
    macro::RunResult r = RunMacroBody(env, m, gap);
    return std::pair<std::string, common::Error>{r.reason, r.err};
  };
  return start(std::move(spec));
}

common::Result<RunInfo> Engine::startMacroTarget(const std::string& target, const std::string& id,
                                                 const std::string& name, bool countdown, bool scheduled) {
  std::shared_ptr<const macro::Macro> m = Macro(id);
  if (!m) return common::Errorf("{}: {}", target, ErrNotFound);
  return StartMacro(name, countdown, scheduled, *m);
}

}  // namespace tapmill::core
