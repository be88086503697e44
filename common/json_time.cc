// JSON binding of common::Time.
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace tapmill::common {

namespace {

Error Stop(Error e) { return e.WithPayload(json::StopsDecoding{}); }

}  // namespace

Error FromJSON(json::Value v, Time& out, const json::Path&) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return Stop(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
  // Go parses the bytes between the quotes as they stand, escapes unresolved.
  const std::string_view raw = v.Raw();
  Result<Time> t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t.ok()) {
    out = Time{};
    return Stop(t.error());
  }
  out = *t;
  return Error();
}

void ToJSON(json::Writer& w, const Time& t) {
  // RFC 3339 holds four-digit years and offsets below 24 hours; Go refuses the rest, so that
  // nothing is written that cannot be read back.
  const char* bad = nullptr;
  const Civil c = ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    bad = "year outside of range [0,9999]";
  } else if (t.offset_sec != 0 && std::abs(int64_t{t.offset_sec}) / 3600 >= 24) {
    bad = "timezone hour outside of range [0,23]";
  }
  if (bad != nullptr) {
    w.Unsupported(Error::New(std::string("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ") +
                             bad));
    return;
  }
  w.String(FormatRFC3339(t));
}

}  // namespace tapmill::common
