// Taking the legacy app's preferences over into the engine's settings.
#pragma once

#include "engines/tapmill/importer/prefs.h"
#include "engines/tapmill/model/settings.h"

namespace tapmill::core {

// The settings after an import: the imported clicker and recorder settings replace the old ones
// whole (they were normalised by their converters), each imported hotkey binding replaces the
// binding of its name while the others stay, and `imported` is set. Nothing else changes, and the
// result is not normalised again.
model::EngineSettings ApplyCorvelPrefs(model::EngineSettings s, const importer::CorvelPrefs& p);

}  // namespace tapmill::core
