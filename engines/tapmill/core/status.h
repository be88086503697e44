// The engine's status record: the app's one-call overview, built fresh on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engines/input/event.h"
#include "engines/tapmill/core/hotkey_bindings.h"
#include "engines/tapmill/core/recorder_convert.h"
#include "engines/tapmill/core/runs.h"

namespace tapmill::core {

struct PermissionView {
  std::string ID;
  std::string Label;
};

template <class M>
void JsonFields(M& m, PermissionView& p) {
  m("id", p.ID);
  m("label", p.Label);
}

struct EngineStatus {
  std::string Version;
  std::string OS;
  input::Status Input;
  bool HasInput = false;
  std::vector<PermissionView> Permissions;  // [] when nothing is missing
  std::optional<RunInfo> Run;               // left out when no run is active
  RecorderState Recorder;
  bool Paused = false;
  bool Locked = false;
  bool LimitRequired = false;
  bool FloatingStop = false;
  bool RemoteScheduler = false;
  input::GrabSupport Grab;
  std::optional<input::MultiClickTiming> MultiClick;  // only from a backend that counts clicks
  std::optional<input::ClickStats> ClickStats;
  std::vector<HotkeyConflict> HotkeyConflicts;  // [] when there are none
};

template <class M>
void JsonFields(M& m, EngineStatus& s) {
  using common::json::kOmitEmpty;
  m("version", s.Version);
  m("os", s.OS);
  m("input", s.Input);
  m("hasInput", s.HasInput);
  m("permissions", s.Permissions);
  m("run", s.Run, kOmitEmpty);
  m("recorder", s.Recorder);
  m("paused", s.Paused);
  m("locked", s.Locked);
  m("limitRequired", s.LimitRequired);
  m("floatingStop", s.FloatingStop);
  m("remoteScheduler", s.RemoteScheduler);
  m("grab", s.Grab);
  m("multiClick", s.MultiClick, kOmitEmpty);
  m("clickStats", s.ClickStats, kOmitEmpty);
  m("hotkeyConflicts", s.HotkeyConflicts);
}

}  // namespace tapmill::core
