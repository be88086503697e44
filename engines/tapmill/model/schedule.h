// Schedules: start a profile or a macro every day at a time of day (optionally on chosen
// weekdays) or once at a given moment. Plain values; safe for concurrent use on distinct records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace tapmill::model {

struct Schedule {
  std::string ID;
  bool Enabled = false;
  std::string Target;  // "profile:<id>" or "macro:<id>"
  std::string At;      // daily: "HH:MM" in the local zone; one-off: an RFC 3339 time
  bool Daily = false;
  std::vector<int64_t> Days;  // daily only: weekdays 0 (Sunday) .. 6; empty means every day
  common::Time LastFire;      // slot of the last firing; zero until then

  // "schedule: target %q must be profile:<id> or macro:<id>", ParseClock's error,
  // "schedule: day %d out of range" or "schedule: %q is not an RFC 3339 time".
  common::Error Validate() const;

  struct DueResult {
    common::Time slot;  // the slot it fires for (set only when it fires)
    bool fires = false;
  };
  // Whether the schedule fires at `now` (at most 60 s after a slot it has not fired for yet).
  // Daily slots are taken in `now`'s zone: the local zone when `now` carries its offset, else
  // `now`'s fixed offset. Never fails: an unreadable time never fires.
  DueResult Due(const common::Time& now) const;
  // The same with daily slots taken in `zone` (the wall-clock time of day there, its weekday,
  // and its daylight-saving changes).
  DueResult Due(const common::Time& now, const common::Zone& zone) const;

};

struct ClockTime {
  int hour = 0;
  int minute = 0;
};
// Reads "H:MM" / "HH:MM" (text after the minutes is not examined); hour 0..23, minute 0..59.
// Otherwise "schedule: %q is not a time of day (HH:MM)".
common::Result<ClockTime> ParseClock(std::string_view text);

// An empty day list is left out.
template <class M>
void JsonFields(M& m, Schedule& s) {
  m("id", s.ID);
  m("enabled", s.Enabled);
  m("target", s.Target);
  m("at", s.At);
  m("daily", s.Daily);
  m("days", s.Days, common::json::kOmitEmpty);
  m("lastFire", s.LastFire);
}

}  // namespace tapmill::model
