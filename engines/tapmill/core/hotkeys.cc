// Global hotkeys: resolving, registering and acting on them.
#include "engines/tapmill/core/engine.h"

namespace tapmill::core {
namespace {

struct HotkeyEvent {
  std::string ID;
};
template <class M>
void JsonFields(M& m, HotkeyEvent& e) {
  m("id", e.ID);
}

struct RunError {
  std::string Error;
  std::string Hotkey;
};
template <class M>
void JsonFields(M& m, RunError& e) {
  m("error", e.Error);
  m("hotkey", e.Hotkey);
}

}  // namespace

ResolvedBindings Engine::bindings() {
  model::HotkeyMap settings;
  std::vector<model::Profile> profiles;
  MacroList macros;
  {
    std::lock_guard lock(mu_);
    settings = settings_.Hotkeys.value_or(model::HotkeyMap{});
    profiles = profiles_;
    macros = macros_;
  }
  return ResolveBindings(settings, profiles, MacroValues(macros));
}

void Engine::applyHotkeys() {
  ResolvedBindings r = bindings();
  std::vector<HotkeyConflict> conflicts = std::move(r.Conflicts);
  if (o_.Backend) {
    std::vector<HotkeyConflict> refused = RegisterProbing(
        RegistrationList(r.Accepted), [this](const std::vector<input::Hotkey>& keys) { return o_.Backend->SetHotkeys(keys); },
        [this](const std::string& w) { log_.Warnf("{}", w); });
    conflicts.insert(conflicts.end(), refused.begin(), refused.end());
  }
  {
    std::lock_guard lock(mu_);
    conflicts_ = conflicts;
  }
  if (!conflicts.empty()) emit("hotkeys.conflicts", conflicts);
}

HotkeyView Engine::Hotkeys() {
  model::EngineSettings s = Settings();
  std::vector<HotkeyConflict> conflicts;
  {
    std::lock_guard lock(mu_);
    conflicts = conflicts_;
  }
  return MakeHotkeyView(s.Hotkeys.value_or(model::HotkeyMap{}), o_.GOOS, std::move(conflicts));
}

std::vector<input::Hotkey> Engine::remoteStopKeys() {
  return StopKeys(Settings().Hotkeys.value_or(model::HotkeyMap{}));
}

void Engine::onHotkey(const std::string& id) {
  emit("hotkey", HotkeyEvent{id});
  bool recording;
  std::string target;
  {
    std::lock_guard lock(mu_);
    recording = rec_ != nullptr;
    target = settings_.StartTarget;
  }
  const bool active = Current().second;
  const HotkeyAction a = DecideHotkey(id, o_.HotkeysOnlyStop, active, recording, target);
  switch (a.kind) {
    case HotkeyAction::kNothing:
      return;
    case HotkeyAction::kStopEverywhere:
      stopEverywhere(a.reason);
      return;
    case HotkeyAction::kStopRun:
      StopAll(a.reason);
      return;
    case HotkeyAction::kStopRecorder:
      StopRecording(a.reason);
      return;
    case HotkeyAction::kStartRecorder:
      if (auto r = StartRecording(false); !r.ok()) emit("run.error", RunError{r.error().Message(), id});
      return;
    case HotkeyAction::kStartTarget:
      if (auto r = StartTarget(a.target, "", true, false); !r.ok()) {
        emit("run.error", RunError{r.error().Message(), id});
      }
      return;
  }
}

}  // namespace tapmill::core
