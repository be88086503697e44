#include "engines/tapmill/model/history.h"

#include "engines/tapmill/model/record_json.h"

namespace tapmill::model {

common::Error FromJSON(common::json::Value v, HistoryEntry& out, const common::json::Path& path) {
  using internal::Member;
  if (auto e = internal::CheckObject(v, path, "model.HistoryEntry"); e || v.IsNull()) return e;
  for (auto e : {Member(v, "kind", out.Kind, path), Member(v, "name", out.Name, path),
                 Member(v, "started", out.Started, path), Member(v, "ended", out.Ended, path),
                 Member(v, "reason", out.Reason, path), Member(v, "clicks", out.Clicks, path),
                 Member(v, "actions", out.Actions, path), Member(v, "skipped", out.Skipped, path),
                 Member(v, "meanLateUs", out.MeanLate, path), Member(v, "p95LateUs", out.P95Late, path),
                 Member(v, "maxLateUs", out.MaxLate, path), Member(v, "scheduled", out.Scheduled, path)}) {
    if (e) return e;
  }
  return {};
}

void ToJSON(common::json::Writer& w, const HistoryEntry& e) {
  using internal::Put;
  w.BeginObject();
  Put(w, "kind", e.Kind);
  if (!e.Name.empty()) Put(w, "name", e.Name);
  Put(w, "started", e.Started);
  Put(w, "ended", e.Ended);
  Put(w, "reason", e.Reason);
  Put(w, "clicks", e.Clicks);
  Put(w, "actions", e.Actions);
  if (e.Skipped != 0) Put(w, "skipped", e.Skipped);
  Put(w, "meanLateUs", e.MeanLate);
  Put(w, "p95LateUs", e.P95Late);
  Put(w, "maxLateUs", e.MaxLate);
  if (e.Scheduled) Put(w, "scheduled", e.Scheduled);
  w.EndObject();
}

}  // namespace tapmill::model
