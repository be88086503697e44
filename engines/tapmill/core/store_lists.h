// The in-memory lists of the macro and schedule stores: how a save replaces or appends, how a
// delete removes, how a lookup picks among repeated identifiers (a hand-edited file may repeat
// one). The engine calls these with its lock held and writes the file afterwards. Pure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/model/schedule.h"

namespace tapmill::core {

// ---- macros ----

// The stored macros. Each document is immutable once stored and shared, never copied, by
// whoever reads it (a run calling it keeps it alive while its steps run); a save puts a new
// document in its place. No entry is null.
using MacroList = std::vector<std::shared_ptr<const macro::Macro>>;
MacroList ShareMacros(std::vector<macro::Macro> macros);
std::vector<macro::Macro> MacroValues(const MacroList& list);

// The first stored macro with `id`, or null.
std::shared_ptr<const macro::Macro> FindMacroIn(const MacroList& list, const std::string& id);
// Identifier to macro, built in stored order, so for a repeated identifier the last one wins.
std::map<std::string, macro::Macro> MacroMapOf(const MacroList& list);
// Replaces the last stored macro with m's identifier in place, or appends m.
void PutMacro(MacroList& list, macro::Macro m);
// Removes every macro with `id`; false when there was none.
bool RemoveMacros(MacroList& list, const std::string& id);

// ---- schedules ----

// Puts `s` in place of the last stored schedule with its identifier, keeping that one's lastFire,
// or appends it without a lastFire. Answers the schedule as stored.
model::Schedule PutSchedule(std::vector<model::Schedule>& list, model::Schedule s);
// Removes every schedule with `id`; false when there was none.
bool RemoveSchedules(std::vector<model::Schedule>& list, const std::string& id);

}  // namespace tapmill::core
