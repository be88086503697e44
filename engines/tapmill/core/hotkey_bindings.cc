#include "engines/tapmill/core/hotkey_bindings.h"

#include <algorithm>
#include <map>
#include <set>

namespace tapmill::core {

int BindingRank(std::string_view name) {
  static constexpr std::string_view kRanked[] = {"stop", "toggle", "start", "record", "play"};
  for (int i = 0; i < 5; ++i) {
    if (name == kRanked[i]) return i;
  }
  return 5;
}

ResolvedBindings ResolveBindings(const model::HotkeyMap& settings, const std::vector<model::Profile>& profiles,
                                 const std::vector<macro::Macro>& macros) {
  std::map<std::string, model::Combo> cands = settings;
  std::set<std::string_view> seen;
  for (const model::Profile& p : profiles) {
    if (!seen.insert(p.ID).second) continue;  // the first profile of an identifier counts
    if (p.Hotkey && p.Hotkey->Usage != 0) cands["profile:" + p.ID] = *p.Hotkey;
  }
  for (const macro::Macro& m : macros) {
    if (m.Hotkey && m.Hotkey->Usage != 0) cands["macro:" + m.ID] = *m.Hotkey;
  }
  std::vector<Binding> order;
  order.reserve(cands.size());
  for (auto& [name, keys] : cands) order.push_back(Binding{name, keys});
  // The map is in byte order already; a stable sort by rank keeps it within each rank.
  std::stable_sort(order.begin(), order.end(),
                   [](const Binding& a, const Binding& b) { return BindingRank(a.Name) < BindingRank(b.Name); });

  ResolvedBindings out;
  for (Binding& b : order) {
    if (b.Keys.Same(kFailsafeCombo)) {
      out.Conflicts.push_back({b.Name, std::string(kFailsafeName), std::string(kConflictFailsafe)});
      continue;
    }
    auto taken = std::find_if(out.Accepted.begin(), out.Accepted.end(),
                              [&](const Binding& a) { return a.Keys.Same(b.Keys); });
    if (taken != out.Accepted.end()) {
      out.Conflicts.push_back({b.Name, taken->Name, std::string(kConflictSameKeys)});
      continue;
    }
    out.Accepted.push_back(std::move(b));
  }
  out.Accepted.push_back(Binding{std::string(kFailsafeName), kFailsafeCombo});
  return out;
}

std::vector<HotkeyKey> RegistrationList(const std::vector<Binding>& accepted) {
  std::vector<HotkeyKey> list;
  list.reserve(accepted.size());
  for (const Binding& b : accepted) list.push_back(HotkeyKey{b.Name, b.Keys.Usage, model::FoldMods(b.Keys.Mods)});
  std::sort(list.begin(), list.end(), [](const HotkeyKey& a, const HotkeyKey& b) { return a.ID < b.ID; });
  return list;
}

std::vector<HotkeyConflict> RegisterProbing(const std::vector<HotkeyKey>& list,
                                            const std::function<common::Error(const std::vector<HotkeyKey>&)>& reg,
                                            const std::function<void(const std::string&)>& warn) {
  const common::Error whole = reg(list);
  if (!whole) return {};
  std::vector<HotkeyConflict> refused;
  std::vector<HotkeyKey> ok;
  for (const HotkeyKey& k : list) {
    ok.push_back(k);
    if (reg(ok)) {
      ok.pop_back();
      refused.push_back({k.ID, "", std::string(kConflictRefusedPrefix) + whole.Message()});
    }
  }
  if (common::Error last = reg(ok); last && warn) warn("hotkeys: " + last.Message());
  return refused;
}

std::vector<HotkeyKey> StopKeys(const model::HotkeyMap& settings) {
  std::vector<HotkeyKey> keys;
  for (const char* name : {"stop", "toggle"}) {
    auto it = settings.find(name);
    if (it != settings.end() && it->second.Usage != 0) {
      keys.push_back(HotkeyKey{name, it->second.Usage, model::FoldMods(it->second.Mods)});
    }
  }
  return keys;
}

HotkeyView MakeHotkeyView(const model::HotkeyMap& settings, std::string_view os, std::vector<HotkeyConflict> conflicts) {
  HotkeyView v;
  v.Bindings = settings;
  for (const auto& [name, keys] : settings) v.Display[name] = model::ComboDisplay(keys.Usage, keys.Mods, os);
  v.Defaults = model::DefaultHotkeys(os);
  v.FailsafeDisplay = model::ComboDisplay(kFailsafeCombo.Usage, kFailsafeCombo.Mods, os);
  v.Conflicts = std::move(conflicts);
  return v;
}

}  // namespace tapmill::core

namespace tapmill::core {

HotkeyAction DecideHotkey(std::string_view id, bool only_stop, bool run_active, bool recording,
                          std::string_view start_target) {
  using K = HotkeyAction;
  if (id == "stop") return {K::kStopEverywhere, "Stopped by the Stop key", ""};
  if (id == kFailsafeName) return {K::kStopEverywhere, "Stopped by the failsafe keys", ""};
  const bool target_name = id.starts_with("profile:") || id.starts_with("macro:");
  const K stop_run{K::kStopRun, "Stopped by the Stop key", ""};
  if (only_stop) {
    if (run_active && (id == "toggle" || id == "play" || target_name)) return stop_run;
    return {};
  }
  if (id == "start") return run_active ? K{} : K{K::kStartTarget, "", std::string(start_target)};
  if (id == "toggle") return run_active ? stop_run : K{K::kStartTarget, "", std::string(start_target)};
  if (id == "record") return recording ? K{K::kStopRecorder, "Stopped", ""} : K{K::kStartRecorder, "", ""};
  if (id == "play") return run_active ? stop_run : K{K::kStartTarget, "", "playback"};
  if (target_name) return run_active ? stop_run : K{K::kStartTarget, "", std::string(id)};
  return {};
}

}  // namespace tapmill::core
