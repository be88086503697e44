// One finished run as the run history stores it. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace tapmill::model {

struct HistoryEntry {
  std::string Kind;  // the run's kind
  std::string Name;
  common::Time Started;  // when the run was admitted
  common::Time Ended;
  std::string Reason;  // stop reason
  int64_t Clicks = 0;
  int64_t Actions = 0;
  int64_t Skipped = 0;
  double MeanLate = 0;  // µs
  double P95Late = 0;   // µs
  double MaxLate = 0;   // µs
  bool Scheduled = false;

};

// An empty name, no skipped actions and an unscheduled run are left out.
template <class M>
void JsonFields(M& m, HistoryEntry& e) {
  m("kind", e.Kind);
  m("name", e.Name, common::json::kOmitEmpty);
  m("started", e.Started);
  m("ended", e.Ended);
  m("reason", e.Reason);
  m("clicks", e.Clicks);
  m("actions", e.Actions);
  m("skipped", e.Skipped, common::json::kOmitEmpty);
  m("meanLateUs", e.MeanLate);
  m("p95LateUs", e.P95Late);
  m("maxLateUs", e.MaxLate);
  m("scheduled", e.Scheduled, common::json::kOmitEmpty);
}

}  // namespace tapmill::model
