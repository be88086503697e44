#include "engines/tapmill/core/store_lists.h"

#include <algorithm>

namespace tapmill::core {

std::optional<macro::Macro> FindMacroIn(const std::vector<macro::Macro>& list, const std::string& id) {
  for (const macro::Macro& m : list) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

std::map<std::string, macro::Macro> MacroMapOf(const std::vector<macro::Macro>& list) {
  std::map<std::string, macro::Macro> out;
  for (const macro::Macro& m : list) out[m.ID] = m;
  return out;
}

void PutMacro(std::vector<macro::Macro>& list, const macro::Macro& m) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->ID == m.ID) {
      *it = m;
      return;
    }
  }
  list.push_back(m);
}

bool RemoveMacros(std::vector<macro::Macro>& list, const std::string& id) {
  return std::erase_if(list, [&](const macro::Macro& m) { return m.ID == id; }) > 0;
}

model::Schedule PutSchedule(std::vector<model::Schedule>& list, model::Schedule s) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->ID == s.ID) {
      s.LastFire = it->LastFire;  // the engine's bookkeeping never comes from the app
      *it = s;
      return s;
    }
  }
  s.LastFire = common::Time{};
  list.push_back(s);
  return s;
}

bool RemoveSchedules(std::vector<model::Schedule>& list, const std::string& id) {
  return std::erase_if(list, [&](const model::Schedule& s) { return s.ID == id; }) > 0;
}

}  // namespace tapmill::core
