#include "engines/tapmill/core/overlay.h"

#include <charconv>
#include <cmath>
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

// Writes a value of the patch. The merge works on double-precision numbers, so a whole number
// written as a float (7.0, 8e0, 1e2) reaches the record as the integer it is; every other number
// is passed on as written, so a fraction or a value beyond 64 bits is refused by the record's
// reader with the number as the client sent it.
void WriteChange(common::json::Writer& w, Value v) {
  if (v.IsObject()) {
    w.BeginObject();
    for (size_t i = 0; i < v.Size(); i++) {
      auto m = v.MemberAt(i);
      w.Key(m.name);
      WriteChange(w, m.value);
    }
    w.EndObject();
    return;
  }
  if (v.IsArray()) {
    w.BeginArray();
    for (size_t i = 0; i < v.Size(); i++) WriteChange(w, v.At(i));
    w.EndArray();
    return;
  }
  if (v.kind() == common::json::Kind::kNumber) {
    const std::string_view text = v.NumberText();
    double d = 0;
    if (text.find_first_of(".eE") != std::string_view::npos &&
        std::from_chars(text.data(), text.data() + text.size(), d).ec == std::errc()) {
      // -2^63 <= d < 2^63: the integer fits int64 exactly.
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        w.Int(static_cast<int64_t>(d));
        return;
      }
    }
  }
  w.RawValue(v);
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
      WriteChange(w, c);
    }
  }
  for (size_t i = 0; i < changes.Size(); i++) {
    auto m = changes.MemberAt(i);
    bool known = false;
    for (std::string_view s : seen) known = known || s == m.name;
    if (known) continue;
    seen.push_back(m.name);
    w.Key(m.name);
    WriteChange(w, LastExact(changes, m.name));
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

common::Result<std::string> PatchValueText(Value v) {
  std::string out;
  common::json::Writer w(out);
  WriteChange(w, v);
  if (w.error()) return w.error();
  return out;
}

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
