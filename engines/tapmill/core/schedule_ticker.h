// The schedule ticker: once a second it asks which stored schedules have come due and fires
// them. The engine supplies the list handling and the starts; this file holds the two pieces
// that decide *when*: marking the due schedules of a list, and the timer loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/sync.h"
#include "common/time.h"
#include "engines/tapmill/model/schedule.h"
#include "engines/tapmill/sched/clock.h"

namespace tapmill::core {

// Marks every schedule of `list` that is due at `now` (daily slots taken in `zone`), in stored
// order: its lastFire becomes the slot, and a one-off schedule is disabled. Returns copies of the
// marked schedules as they now stand, in stored order; empty when none was due (then `list` is
// unchanged). A schedule therefore fires at most once per slot, also when its start fails.
// The caller holds whatever lock guards `list`.
std::vector<model::Schedule> MarkDueSchedules(std::vector<model::Schedule>& list, const common::Time& now,
                                              const common::Zone& zone);

// A one-second timer on the engine's clock that calls `check` with the wall-clock time.
//
// The first check comes one period after Run begins. Checks never overlap: a check that takes
// longer than a period delays the next one, and of the ticks that fell due meanwhile only one is
// kept, so a slow check or a machine that slept causes one check at once, not a burst. Ticks stay
// on the grid of the start time. Run is called on one task; `check` runs on it.
class ScheduleTicker {
 public:
  static constexpr int64_t kPeriodNs = 1'000'000'000;

  // `clock` times the ticks (it must outlive Run); `now` gives the wall-clock time handed to
  // `check`.
  ScheduleTicker(sched::Clock& clock, std::function<common::Time()> now,
                 std::function<void(const common::Time&)> check, int64_t period_ns = kPeriodNs);

  // Ticks until `stop` is raised; returns soon after that (a running check finishes first).
  void Run(const common::StopSignal& stop);

 private:
  bool Wait(int64_t deadline, const common::StopSignal& stop);

  sched::Clock& clock_;
  std::function<common::Time()> now_;
  std::function<void(const common::Time&)> check_;
  const int64_t period_;
};

}  // namespace tapmill::core
