#include "helper/service/request.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace tapmill::helper::service {

namespace json = common::json;

std::optional<Req> Req::parse(std::string_view line) {
  // The line is read as UTF-8 text: a bad byte anywhere makes it malformed, never U+FFFD.
  if (!common::ValidUTF8(line)) return std::nullopt;
  auto doc = json::Document::Parse(std::string(line));
  if (!doc.ok()) return std::nullopt;
  auto shared = std::make_shared<const json::Document>(std::move(doc).value());
  json::Value root = shared->Root();
  if (!root.IsObject()) return std::nullopt;
  return Req(std::move(shared), root);
}

json::Value Req::get(std::string_view key) const {
  // Exact names only: the last member with this very name counts.
  for (size_t i = obj_.Size(); i-- > 0;) {
    json::Value::Member m = obj_.MemberAt(i);
    if (m.name == key) return m.value;
  }
  return json::Value();
}

int64_t Req::saturate(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<double> Req::toDouble(json::Value v) {
  if (v.IsBool()) return v.Bool() ? 1.0 : 0.0;
  if (!v.IsNumber()) return std::nullopt;
  if (auto d = v.Double()) return d;
  // Beyond the double range: the literal's own sign decides which infinity it stands for.
  return std::strtod(std::string(v.NumberText()).c_str(), nullptr);
}

std::optional<int64_t> Req::toInt(json::Value v) {
  if (v.IsNumber()) {
    if (auto i = v.Int64()) return i;  // exact for every integer literal that fits
  }
  if (auto d = toDouble(v)) return saturate(*d);
  return std::nullopt;
}

std::optional<std::string> Req::str(std::string_view key) const {
  json::Value v = get(key);
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

std::optional<int64_t> Req::integer(std::string_view key) const { return toInt(get(key)); }

std::optional<double> Req::dbl(std::string_view key) const { return toDouble(get(key)); }

bool Req::boolean(std::string_view key) const {
  auto d = toDouble(get(key));
  return d && *d != 0 && std::trunc(*d) == *d;
}

bool Req::has(std::string_view key) const {
  json::Value v = get(key);
  return !v.IsMissing() && !v.IsNull();
}

std::vector<int64_t> Req::ints(std::string_view key) const {
  std::vector<int64_t> out;
  json::Value v = get(key);
  if (!v.IsArray()) return out;
  for (size_t i = 0; i < v.Size(); ++i) {
    if (auto n = toInt(v.At(i))) out.push_back(*n);
  }
  return out;
}

std::vector<std::string> Req::strs(std::string_view key) const {
  std::vector<std::string> out;
  json::Value v = get(key);
  if (!v.IsArray()) return out;
  for (size_t i = 0; i < v.Size(); ++i) {
    if (v.At(i).IsString()) out.emplace_back(v.At(i).Str());
  }
  return out;
}

std::vector<Req> Req::objs(std::string_view key) const {
  std::vector<Req> out;
  json::Value v = get(key);
  if (!v.IsArray()) return out;
  for (size_t i = 0; i < v.Size(); ++i) {
    if (v.At(i).IsObject()) out.push_back(Req(doc_, v.At(i)));
  }
  return out;
}

std::optional<Req> Req::obj(std::string_view key) const {
  json::Value v = get(key);
  if (!v.IsObject()) return std::nullopt;
  return Req(doc_, v);
}

bool Req::empty() const { return obj_.Size() == 0; }

}  // namespace tapmill::helper::service
