#include "engines/tapmill/macro/macro.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace tapmill::macro {

namespace json = common::json;

bool IsOp(std::string_view op) {
  // One fixed set, built once.
  static const std::array<std::string_view, 20> kOps = {
      kOpClick, kOpMove,      kOpScroll,  kOpKey,  kOpWait,      kOpLoop,    kOpRunRecording,
      kOpComment, kOpLabel,   kOpGoto,    kOpSet,  kOpAdd,       kOpIfCounter, kOpCall,
      kOpLoopUntil, kOpLoopFor, kOpType,  kOpIf,   kOpWaitFor,   kOpClickImage,
  };
  return std::find(kOps.begin(), kOps.end(), op) != kOps.end();
}

namespace {

const std::vector<std::string_view>& ButtonTable() {
  static const std::vector<std::string_view> table = [] {
    std::vector<std::string_view> t{""};
    for (int b = 1; b <= 5; ++b) t.push_back(model::Name(static_cast<model::Button>(b)));
    return t;
  }();
  return table;
}

}  // namespace

// Read by the enumeration rules of every button field: a number outside 1..5 is refused, so a
// document never carries a button the interpreter would have to guess at. A null leaves it as it was.
common::Error FromJSON(json::Value v, StepButton& out, const json::Path&) {
  if (v.IsNull()) return {};
  auto n = model::EnumFromJSON(v, ButtonTable());
  if (!n.ok()) return common::Errorf("button: {}", n.error());
  out = static_cast<StepButton>(*n);
  return {};
}

void ToJSON(json::Writer& w, const StepButton& b) {
  // Only a step built in memory can hold another value; it is written as "left", as any button is.
  const int64_t n = static_cast<int64_t>(b);
  w.String(ButtonTable()[n >= 1 && n <= 5 ? static_cast<size_t>(n) : 1]);
}

const std::vector<Step>& Macro::StepList() const {
  static const std::vector<Step> kNone;
  return Steps ? *Steps : kNone;
}

void Macro::Normalize() {
  Name = std::string(common::TrimSpace(Name));
  if (Name.empty()) Name = "Untitled macro";
  if (!Steps) Steps.emplace();
  Repeat = std::clamp<int64_t>(Repeat, 0, kMaxRepeat);
}

bool Macro::operator==(const Macro& o) const {
  return ID == o.ID && Name == o.Name && Steps == o.Steps && Hotkey == o.Hotkey && Repeat == o.Repeat &&
         UpdatedAt.unix_sec == o.UpdatedAt.unix_sec && UpdatedAt.nsec == o.UpdatedAt.nsec &&
         UpdatedAt.offset_sec == o.UpdatedAt.offset_sec;
}

namespace {

// The deepest nesting of step lists under `steps` (1 for a flat list), found without recursion
// and given up as soon as it passes `limit`. Members are found as decoding finds them.
int StepNesting(json::Value steps, int limit) {
  int deepest = 0;
  std::vector<std::pair<json::Value, int>> todo{{steps, 1}};
  while (!todo.empty()) {
    auto [list, depth] = todo.back();
    todo.pop_back();
    if (!list.IsArray()) continue;
    deepest = std::max(deepest, depth);
    if (deepest > limit) return deepest;
    for (size_t i = 0; i < list.Size(); ++i) {
      const json::Value step = list.At(i);
      if (!step.IsObject()) continue;
      for (std::string_view name : {"steps", "then", "else"}) todo.emplace_back(step.Find(name), depth + 1);
    }
  }
  return deepest;
}

}  // namespace

common::Error FromJSON(json::Value v, Macro& out, const json::Path& path) {
  if (!v.IsObject()) return json::TypeError(v, path, "macro.Macro");
  if (StepNesting(v.Find("steps"), kMaxDecodeNesting) > kMaxDecodeNesting) {
    return common::Newf("{}: steps nested more than {} levels", path.Field("steps").str(), kMaxDecodeNesting);
  }
  common::Error first;
  auto keep = [&](common::Error e) {
    if (e && !first) first = std::move(e);
  };
  auto member = [&](std::string_view name, auto& field) {
    const json::Value m = v.Find(name);
    if (!m.IsMissing()) keep(json::Decode(m, field, path.Field(name)));
  };
  member("id", out.ID);
  member("name", out.Name);
  member("steps", out.Steps);
  member("hotkey", out.Hotkey);
  member("repeat", out.Repeat);
  member("updatedAt", out.UpdatedAt);
  return first;
}

void ToJSON(json::Writer& w, const Macro& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  w.Key("name");
  w.String(m.Name);
  w.Key("steps");
  json::Encode(w, m.Steps);
  if (m.Hotkey) {
    w.Key("hotkey");
    json::Encode(w, *m.Hotkey);
  }
  if (m.Repeat != 0) {
    w.Key("repeat");
    w.Int(m.Repeat);
  }
  w.Key("updatedAt");
  json::Encode(w, m.UpdatedAt);  // refuses times that could not be read back
  w.EndObject();
}

}  // namespace tapmill::macro
