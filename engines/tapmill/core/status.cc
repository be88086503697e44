// The status record.
#include "engines/tapmill/core/engine.h"

namespace tapmill::core {

EngineStatus Engine::Status() {
  EngineStatus s;
  s.Version = o_.Version;
  s.OS = o_.GOOS;
  s.HasInput = o_.Backend != nullptr;
  s.RemoteScheduler = o_.Remote != nullptr;
  if (o_.Backend) {
    s.Input = o_.Backend->Status();
    for (const std::string& perm : s.Input.NeedsPermission) s.Permissions.push_back({perm, input::PermissionLabel(perm)});
    if (auto* mc = input::As<input::MultiClicker>(o_.Backend.get())) {
      s.MultiClick = mc->MultiClickTiming();
      s.ClickStats = mc->ClickStats();
    }
  }
  auto [run, active] = Current();
  if (active) s.Run = run;
  s.Recorder = RecorderStatus();
  s.Paused = paused();
  {
    std::lock_guard lock(mu_);
    s.Locked = locked_;
    s.HotkeyConflicts = conflicts_;
  }
  s.LimitRequired = s.FloatingStop = wayland();
  s.Grab = GrabSupport();
  return s;
}

}  // namespace tapmill::core
