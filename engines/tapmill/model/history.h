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

common::Error FromJSON(common::json::Value v, HistoryEntry& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const HistoryEntry& e);

}  // namespace tapmill::model
