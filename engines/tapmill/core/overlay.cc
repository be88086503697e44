#include "engines/tapmill/core/overlay.h"

#include <vector>

namespace tapmill::core {
namespace {

using common::json::Value;

// The last member of `obj` named exactly `name`, or a missing value.
Value LastExact(Value obj, std::string_view name) {
  Value found;
  for (size_t i = 0; i < obj.Size(); i++) {
    auto m = obj.MemberAt(i);
    if (m.name == name) found = m.value;
  }
  return found;
}

void Merge(common::json::Writer& w, Value base, Value changes) {
  w.BeginObject();
  std::vector<std::string_view> seen;
  for (size_t i = 0; i < base.Size(); i++) {
    auto m = base.MemberAt(i);
    seen.push_back(m.name);
    Value c = LastExact(changes, m.name);
    w.Key(m.name);
    if (c.IsMissing()) {
      w.RawValue(m.value);
    } else if (c.IsObject() && m.value.IsObject()) {
      Merge(w, m.value, c);
    } else {
      w.RawValue(c);
    }
  }
  for (size_t i = 0; i < changes.Size(); i++) {
    auto m = changes.MemberAt(i);
    bool known = false;
    for (std::string_view s : seen) known = known || s == m.name;
    if (known) continue;
    seen.push_back(m.name);
    w.Key(m.name);
    w.RawValue(LastExact(changes, m.name));
  }
  w.EndObject();
}

std::string What(Value v) {
  switch (v.kind()) {
    case common::json::Kind::kNumber: return "number " + std::string(v.NumberText());
    case common::json::Kind::kString: return "string";
    case common::json::Kind::kBool: return "bool";
    case common::json::Kind::kArray: return "array";
    default: return "object";
  }
}

}  // namespace

common::Result<std::string> MergeJSON(std::string_view base, std::string_view patch) {
  auto b = common::json::Document::ParseView(base);
  if (!b.ok()) return b.error();
  auto p = common::json::Document::ParseView(patch);
  if (!p.ok()) return p.error();
  Value root = p->Root();
  if (root.IsNull()) return std::string(base);
  if (!root.IsObject()) {
    return common::Newf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", What(root));
  }
  std::string out;
  common::json::Writer w(out);
  Merge(w, b->Root(), root);
  if (w.error()) return w.error();
  return out;
}

}  // namespace tapmill::core
