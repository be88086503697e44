#include "engines/tapmill/model/record_json.h"

namespace tapmill::model::internal {

common::Error DecodeTime(common::json::Value v, common::Time& out, const common::json::Path&) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return common::Error::New("Time.UnmarshalJSON: input is not a JSON string");
  auto t = common::ParseRFC3339(v.Str());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

void EncodeTime(common::json::Writer& w, const common::Time& t) { w.String(common::FormatRFC3339(t)); }

}  // namespace tapmill::model::internal
