// JSON binding of common::Time.
#include "common/json.h"
#include "common/time.h"

namespace tapmill::common {

Error FromJSON(json::Value v, Time& out, const json::Path&) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  Result<Time> t = ParseRFC3339(v.Str());
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}

void ToJSON(json::Writer& w, const Time& t) { w.String(FormatRFC3339(t)); }

}  // namespace tapmill::common
