// Fuzzes the JSON readers: the document reader and the pull reader must agree on every input;
// whatever is read must write back as JSON that reads the same; record decoding must never fail
// except with an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace fuzzjson {

namespace json = tapmill::common::json;

struct Rec {
  int16_t small = 0;
  uint64_t big = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::vector<Rec> kids;
  std::optional<std::vector<int>> ints;
  std::map<std::string, std::string> map;
  json::RawJSON raw;
};

template <class M>
void JsonFields(M& m, Rec& r) {
  m("small", r.small);
  m("big", r.big);
  m("f", r.f);
  m("d", r.d);
  m("b", r.b);
  m("s", r.s, json::kOmitEmpty);
  m("kids", r.kids);
  m("ints", r.ints);
  m("map", r.map);
  m("raw", r.raw);
}

// Touches every view of every value, without recursion.
void Walk(json::Value root) {
  std::vector<json::Value> todo{root};
  while (!todo.empty()) {
    json::Value v = todo.back();
    todo.pop_back();
    (void)v.Raw();
    switch (v.kind()) {
      case json::Kind::kNumber:
        (void)v.Int64();
        (void)v.Uint64();
        (void)v.Double();
        break;
      case json::Kind::kString: (void)v.Str(); break;
      case json::Kind::kArray:
        for (size_t i = 0; i < v.Size(); ++i) todo.push_back(v.At(i));
        break;
      case json::Kind::kObject:
        for (size_t i = 0; i < v.Size(); ++i) {
          json::Value::Member m = v.MemberAt(i);
          if (v.Find(m.name).IsMissing()) abort();
          todo.push_back(m.value);
        }
        break;
      default: break;
    }
  }
}

bool PullAccepts(std::string_view text) {
  json::PullReader r(text, json::ParseOptions{.max_depth = 64});
  for (;;) {
    switch (r.Next()) {
      case json::PullReader::Token::kEnd: return true;
      case json::PullReader::Token::kError: return false;
      default: break;
    }
  }
}

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = tapmill::common::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json::ParseOptions opts{.max_depth = 64};
  tapmill::common::Result<json::Document> doc = json::Document::ParseView(text, opts);
  if (doc.ok() != fuzzjson::PullAccepts(text)) abort();
  if (!doc.ok()) {
    if (doc.error().Message().empty()) abort();
    return 0;
  }
  fuzzjson::Walk(doc->Root());

  std::string out;
  json::Writer(out).RawValue(doc->Root());
  tapmill::common::Result<json::Document> again = json::Document::ParseView(out, opts);
  if (!again.ok()) abort();
  std::string out2;
  json::Writer(out2).RawValue(again->Root());
  if (out != out2) abort();

  fuzzjson::Rec rec;
  (void)json::Decode(doc->Root(), rec);
  (void)json::EncodeText(rec);
  (void)json::EncodeText(rec, json::WriteOptions{.indent = 2});
  return 0;
}
