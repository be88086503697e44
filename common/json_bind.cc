// Non-template parts of the JSON record binding: paths, error texts and helpers.
#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/page_faulter.h"
#include "common/text.h"

namespace tapmill::common::json {

Path Path::Field(std::string_view name) const {
  Path p;
  p.text_.reserve(text_.size() + 1 + name.size());
  p.text_ = text_;
  if (!p.text_.empty()) p.text_ += '.';
  p.text_ += name;
  return p;
}

Path Path::Index(size_t i) const {
  Path p;
  p.text_ = text_ + "[" + std::to_string(i) + "]";
  return p;
}

Error TypeError(Value v, const Path& path, std::string_view type_name) {
  const internal::PathLink at(&path);
  if (v.IsNumber()) return internal::UnmarshalError("number " + std::string(v.NumberText()), at, type_name);
  return internal::UnmarshalError(internal::KindWhat(v), at, type_name);
}

namespace internal {

bool Stops(const Error& e) { return As<StopsDecoding>(e) != nullptr; }

Path PathLink::Materialize() const {
  std::vector<const PathLink*> chain;
  for (const PathLink* l = this; l != nullptr; l = l->parent) chain.push_back(l);
  Path p = chain.back()->root != nullptr ? *chain.back()->root : Path();
  for (size_t i = chain.size(); i-- > 0;) {
    const PathLink* l = chain[i];
    if (l->root != nullptr) continue;
    p = l->is_index ? p.Index(l->index) : p.Field(l->name);
  }
  return p;
}

Error UnmarshalError(std::string_view what, const PathLink& at, std::string_view type_name) {
  const Path p = at.Materialize();
  return Newf("json: cannot unmarshal {} into {} of type {}", what, p.str().empty() ? "value" : p.str(),
              type_name);
}

std::string RecordTypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                                 &std::free);
  std::string full = status == 0 && d ? std::string(d.get()) : std::string(t.name());
  // Keep the innermost namespace and the type: tapmill::model::ClickSettings -> model.ClickSettings.
  const size_t tmpl = full.find('<');
  const std::string head = full.substr(0, tmpl);
  const size_t last = head.rfind("::");
  if (last == std::string::npos) return full;
  const size_t prev = last >= 2 ? head.rfind("::", last - 1) : std::string::npos;
  const size_t from = prev == std::string::npos ? 0 : prev + 2;
  return head.substr(from, last - from) + "." + full.substr(last + 2);
}

std::optional<float> ParseFloat32(std::string_view t) {
  float v;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    const std::string copy(t);
    v = std::strtof(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (kSpace[static_cast<unsigned char>(c)]) continue;
    out += c;
    if (c != '"') continue;
    for (++i; i < raw.size(); ++i) {
      out += raw[i];
      if (raw[i] == '\\') {
        out += raw[++i];
      } else if (raw[i] == '"') {
        break;
      }
    }
  }
  return out;
}

namespace {

// Go's folded comparison of a member name with a field name. Folding changes the byte length
// only through non-ASCII runes, so two ASCII names of different lengths never match.
bool FoldMatches(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    auto ascii = [](std::string_view s) {
      for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
      return true;
    };
    if (ascii(a) && ascii(b)) return false;
  }
  return EqualFold(a, b);
}

}  // namespace

MemberRoutes::MemberRoutes(Value object, const FieldList& list) : object_(object), nfields_(list.names.size()) {
  const std::vector<std::string>& fields = list.names;
  const size_t members = object.Size();
  const size_t need = nfields_ + members;
  if (need <= kInline) {
    slots_ = inline_;
  } else {
    heap_ = std::make_unique_for_overwrite<uint32_t[]>(need);
    slots_ = heap_.get();
  }
  first_ = members > 0 ? Access::FirstChild(object) : 0;
  std::fill(slots_, slots_ + nfields_, kEnd);
  uint32_t* field_of = slots_ + nfields_;  // first the field of each member, then the chains
  // Members usually come in field order (as Encode writes them), so the field after the previous
  // member's is tried first, exactly and straight against the source. With distinct names an
  // exact match is the field the member belongs to.
  if (list.distinct) {
    Access::MatchInOrder(object, first_, members, fields, field_of);
  } else {
    std::fill(field_of, field_of + members, Access::kUnmatched);
  }
  for (size_t i = 0; i < members; ++i) {
    const auto name_node = static_cast<uint32_t>(first_ + 2 * i);
    size_t k = field_of[i];
    if (k == Access::kUnmatched) {
      const std::string_view key = Access::Node(object, name_node).Str();
      k = 0;
      while (k < nfields_ && fields[k] != key) ++k;
      if (k == nfields_) {
        k = 0;
        while (k < nfields_ && !FoldMatches(key, fields[k])) ++k;
      }
    }
    field_of[i] = static_cast<uint32_t>(k);
  }
  // Walking backwards and pushing onto each field's chain leaves every chain in document order.
  for (size_t i = members; i-- > 0;) {
    const uint32_t k = field_of[i];
    if (k == nfields_) {
      field_of[i] = kEnd;
      continue;
    }
    field_of[i] = slots_[k];
    slots_[k] = static_cast<uint32_t>(i);
  }
}

void ReserveForRest(Writer& w, size_t before, size_t done, size_t total) {
  std::string& out = Access::Out(w);
  if (done == 0 || out.size() <= before) return;
  const double per = static_cast<double>(out.size() - before) / static_cast<double>(done);
  const auto want = out.size() + static_cast<size_t>(per * static_cast<double>(total - done) * 1.25) + 4096;
  if (want <= out.capacity()) return;
  Access::Room(w, want - out.size());
  out.reserve(want);
  AdviseHugePages(out.data() + out.size(), out.capacity() - out.size());
}

}  // namespace internal
}  // namespace tapmill::common::json
