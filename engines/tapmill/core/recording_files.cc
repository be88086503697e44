#include "engines/tapmill/core/recording_files.h"

#include <fmt/format.h>

#include "common/text.h"

namespace tapmill::core {

RecordingMeta MetaOf(const std::string& id, const model::Recording& r) {
  RecordingMeta m;
  m.ID = id;
  m.Name = r.Name;
  m.Events = r.Events ? static_cast<int64_t>(r.Events->size()) : 0;
  m.TotalMs = r.TotalMs();
  m.CreatedAt = r.CreatedAt;
  return m;
}

bool StepsPlay(const std::vector<macro::Step>& steps, std::string_view id) {
  // An explicit stack: a hand-edited file may nest steps deeper than any recursion should go.
  std::vector<const std::vector<macro::Step>*> todo = {&steps};
  while (!todo.empty()) {
    const std::vector<macro::Step>* list = todo.back();
    todo.pop_back();
    for (const macro::Step& s : *list) {
      if (s.Op == macro::kOpRunRecording && s.Recording == id) return true;
      if (!s.Steps.empty()) todo.push_back(&s.Steps);
      if (!s.Then.empty()) todo.push_back(&s.Then);
      if (!s.Else.empty()) todo.push_back(&s.Else);
    }
  }
  return false;
}

namespace {

// `of` gives the macro of one element of `macros`.
template <class List, class Of>
std::vector<RecordingUser> UsersIn(const std::vector<model::Profile>& profiles, const List& macros, std::string_view id,
                                   const Of& of) {
  std::vector<RecordingUser> users;
  for (const model::Profile& p : profiles) {
    if (p.Kind == "playback" && p.Recording == id) users.push_back({"profile", p.ID, p.Name});
  }
  for (const auto& e : macros) {
    const macro::Macro& m = of(e);
    if (StepsPlay(m.StepList(), id)) users.push_back({"macro", m.ID, m.Name});
  }
  return users;
}

}  // namespace

std::vector<RecordingUser> RecordingUsers(const std::vector<model::Profile>& profiles,
                                          const std::vector<macro::Macro>& macros, std::string_view id) {
  return UsersIn(profiles, macros, id, [](const macro::Macro& m) -> const macro::Macro& { return m; });
}

std::vector<RecordingUser> RecordingUsers(const std::vector<model::Profile>& profiles,
                                          const std::vector<std::shared_ptr<const macro::Macro>>& macros,
                                          std::string_view id) {
  return UsersIn(profiles, macros, id,
                 [](const std::shared_ptr<const macro::Macro>& m) -> const macro::Macro& { return *m; });
}

std::string UsersText(const std::vector<RecordingUser>& users) {
  std::string out;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += (i + 1 == users.size()) ? " and " : ", ";
    out += "the " + users[i].Kind + " " + common::Quote(users[i].Name);
  }
  return out;
}

std::string NameFromPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string DefaultRecordingName(const common::Time& t) {
  const common::Civil c = common::ToCivil(t);
  return fmt::format("Recording {:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string ExportPath(std::string_view path) {
  std::string lower(path);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string out(path);
  if (!lower.ends_with(kRecordingExt)) out += kRecordingExt;
  return out;
}

}  // namespace tapmill::core
