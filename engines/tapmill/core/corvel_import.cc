#include "engines/tapmill/core/corvel_import.h"

namespace tapmill::core {

model::EngineSettings ApplyCorvelPrefs(model::EngineSettings s, const importer::CorvelPrefs& p) {
  if (p.Clicker) s.Clicker = *p.Clicker;
  if (p.Recorder) s.Recorder = *p.Recorder;
  if (!p.Hotkeys.empty()) {
    if (!s.Hotkeys) s.Hotkeys.emplace();
    for (const auto& [name, combo] : p.Hotkeys) (*s.Hotkeys)[name] = combo;
  }
  s.Imported = true;
  return s;
}

}  // namespace tapmill::core
