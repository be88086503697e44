// Global hotkey bindings: gathering them from the settings, profiles and macros, resolving
// conflicts in a fixed priority order, and probing a backend that refuses a list for the keys it
// refuses. Pure apart from the registration callback; safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/model/profile.h"
#include "engines/tapmill/model/settings.h"
#include "engines/input/event.h"

namespace tapmill::core {

// The fixed failsafe: Escape with left Control, Option and Command. No setting changes it.
inline constexpr std::string_view kFailsafeName = "failsafe";
inline constexpr model::Combo kFailsafeCombo{0x29, 0x54};

inline constexpr std::string_view kConflictFailsafe = "these keys are the fixed failsafe";
inline constexpr std::string_view kConflictSameKeys = "the same keys are already bound";
inline constexpr std::string_view kConflictRefusedPrefix = "the system refused these keys: ";

// A binding that was not registered, and why.
struct HotkeyConflict {
  std::string ID;      // the binding name that lost
  std::string With;    // the name it collides with, "failsafe", or empty (a refused key)
  std::string Reason;
  bool operator==(const HotkeyConflict&) const = default;
};

template <class M>
void JsonFields(M& m, HotkeyConflict& c) {
  m("id", c.ID);
  m("with", c.With, common::json::kOmitEmpty);
  m("reason", c.Reason);
}

// Priority of a binding name: "stop" 0, "toggle" 1, "start" 2, "record" 3, "play" 4, any other 5.
int BindingRank(std::string_view name);

struct Binding {
  std::string Name;
  model::Combo Keys;
  bool operator==(const Binding&) const = default;
};

struct ResolvedBindings {
  std::vector<Binding> Accepted;  // in walk order, then "failsafe"
  std::vector<HotkeyConflict> Conflicts;  // in walk order
};

// Gathers the candidates (the settings' map; then "profile:<id>" for the first profile of each
// identifier with a hotkey; then "macro:<id>" for each macro with a hotkey; a key of usage 0 adds
// nothing), walks them by rank and then byte order, and keeps each name whose keys are neither the
// failsafe's nor those of a name kept before it (keys compared with the side of each modifier,
// Caps Lock and fn ignored).
ResolvedBindings ResolveBindings(const model::HotkeyMap& settings, const std::vector<model::Profile>& profiles,
                                 const std::vector<macro::Macro>& macros);

// A binding as a backend registers it (modifiers folded onto the left bits).
using HotkeyKey = input::Hotkey;

// The accepted bindings as keys to register, modifiers folded, sorted by id in byte order.
std::vector<HotkeyKey> RegistrationList(const std::vector<Binding>& accepted);

// Registers `list` through `reg`. When the whole list is refused with error E, finds the keys it
// refuses one at a time (each tried together with those accepted so far) and reports each as a
// conflict "the system refused these keys: " + E's text, then registers what was accepted once
// more; a failure of that last call goes to `warn` as "hotkeys: " + its text. Answers the
// refused keys in list order.
std::vector<HotkeyConflict> RegisterProbing(const std::vector<HotkeyKey>& list,
                                            const std::function<common::Error(const std::vector<HotkeyKey>&)>& reg,
                                            const std::function<void(const std::string&)>& warn);

// The keys that stop a helper-timed run: the settings' "stop", then "toggle", each only when
// bound with a usage other than 0, modifiers folded.
std::vector<HotkeyKey> StopKeys(const model::HotkeyMap& settings);

// The hotkey view of the app: the settings' bindings as stored, their display texts, the default
// bindings of the operating system, the failsafe with its display text, and the conflicts.
struct HotkeyView {
  model::HotkeyMap Bindings;
  std::map<std::string, std::string> Display;
  model::HotkeyMap Defaults;
  model::Combo Failsafe = kFailsafeCombo;
  std::string FailsafeDisplay;
  std::vector<HotkeyConflict> Conflicts;  // written as [] when empty
};

template <class M>
void JsonFields(M& m, HotkeyView& v) {
  m("bindings", v.Bindings);
  m("display", v.Display);
  m("defaults", v.Defaults);
  m("failsafe", v.Failsafe);
  m("failsafeDisplay", v.FailsafeDisplay);
  m("conflicts", v.Conflicts);
}

HotkeyView MakeHotkeyView(const model::HotkeyMap& settings, std::string_view os, std::vector<HotkeyConflict> conflicts);

}  // namespace tapmill::core

namespace tapmill::core {

// What a hotkey press asks of the engine (after the "hotkey" event, which every press sends).
struct HotkeyAction {
  enum Kind {
    kNothing,
    kStopEverywhere,  // this engine's run and recorder, and the other engines through stop.signal
    kStopRun,         // this engine's run and recorder, "Stopped by the Stop key"
    kStartTarget,     // start `target`; a failure is announced as "run.error"
    kStopRecorder,    // stop recording with "Stopped"
    kStartRecorder,   // start recording (not appending); a failure is announced as "run.error"
  };
  Kind kind = kNothing;
  std::string reason;  // kStopEverywhere, kStopRun
  std::string target;  // kStartTarget
  bool operator==(const HotkeyAction&) const = default;
};

// Decides a press of binding `id`. `only_stop`: an engine of the command-line tools, whose
// hotkeys start nothing. `run_active` and `recording` are read once, when the press arrives.
HotkeyAction DecideHotkey(std::string_view id, bool only_stop, bool run_active, bool recording,
                          std::string_view start_target);

}  // namespace tapmill::core
