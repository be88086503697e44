// The macro store: macros.json and the engine's list of macros.
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/store_lists.h"

namespace tapmill::core {

std::map<std::string, macro::Macro> Engine::macroMap() {
  std::lock_guard lock(mu_);
  return MacroMapOf(macros_);
}

std::shared_ptr<const macro::Macro> Engine::Macro(const std::string& id) {
  std::lock_guard lock(mu_);
  return FindMacroIn(macros_, id);
}

std::vector<macro::Macro> Engine::MacroViews() {
  MacroList list;
  {
    std::lock_guard lock(mu_);
    list = macros_;
  }
  return MacroValues(list);
}

common::Result<std::pair<macro::Macro, macro::Validation>> Engine::saveMacro(macro::Macro m) {
  m.Normalize();
  if (m.ID.empty()) {
    m.ID = NewID(o_.Now());
  } else if (common::Error err = ValidID(m.ID)) {
    return err;
  }
  m.UpdatedAt = o_.Now().UTC();
  MacroList snapshot;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    PutMacro(macros_, m);
    snapshot = macros_;
    gen = nextGen("macros.json");
  }
  saveJSON("macros.json", gen, MacroValues(snapshot));
  applyHotkeys();
  const std::map<std::string, macro::Macro> stored = MacroMapOf(snapshot);
  return std::pair{m, macro::Validate(&stored, m)};
}

common::Error Engine::DeleteMacro(const std::string& id) {
  MacroList snapshot;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!RemoveMacros(macros_, id)) return common::Errorf("macro {}: {}", id, ErrNotFound);
    snapshot = macros_;
    gen = nextGen("macros.json");
  }
  saveJSON("macros.json", gen, MacroValues(snapshot));
  applyHotkeys();
  return {};
}

macro::Validation Engine::ValidateMacro(const macro::Macro& m) {
  const std::map<std::string, macro::Macro> stored = macroMap();
  return macro::Validate(&stored, m);
}

}  // namespace tapmill::core
