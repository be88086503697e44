#include "engines/tapmill/core/store_lists.h"

#include <algorithm>

namespace tapmill::core {

MacroList ShareMacros(std::vector<macro::Macro> macros) {
  MacroList out;
  out.reserve(macros.size());
  for (macro::Macro& m : macros) out.push_back(std::make_shared<const macro::Macro>(std::move(m)));
  return out;
}

std::vector<macro::Macro> MacroValues(const MacroList& list) {
  std::vector<macro::Macro> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(*m);
  return out;
}

std::shared_ptr<const macro::Macro> FindMacroIn(const MacroList& list, const std::string& id) {
  for (const auto& m : list) {
    if (m->ID == id) return m;
  }
  return nullptr;
}

std::map<std::string, macro::Macro> MacroMapOf(const MacroList& list) {
  std::map<std::string, macro::Macro> out;
  for (const auto& m : list) out[m->ID] = *m;
  return out;
}

void PutMacro(MacroList& list, macro::Macro m) {
  auto doc = std::make_shared<const macro::Macro>(std::move(m));
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->ID == doc->ID) {
      *it = std::move(doc);
      return;
    }
  }
  list.push_back(std::move(doc));
}

bool RemoveMacros(MacroList& list, const std::string& id) {
  return std::erase_if(list, [&](const auto& m) { return m->ID == id; }) > 0;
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
