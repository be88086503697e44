#include "engines/tapmill/core/schedule_ticker.h"

namespace tapmill::core {

std::vector<model::Schedule> MarkDueSchedules(std::vector<model::Schedule>& list, const common::Time& now,
                                              const common::Zone& zone) {
  std::vector<model::Schedule> fired;
  for (model::Schedule& s : list) {
    const model::Schedule::DueResult due = s.Due(now, zone);
    if (!due.fires) continue;
    s.LastFire = due.slot;
    if (!s.Daily) s.Enabled = false;
    fired.push_back(s);
  }
  return fired;
}

ScheduleTicker::ScheduleTicker(sched::Clock& clock, std::function<common::Time()> now,
                               std::function<void(const common::Time&)> check, int64_t period_ns)
    : clock_(clock), now_(std::move(now)), check_(std::move(check)), period_(period_ns > 0 ? period_ns : kPeriodNs) {}

bool ScheduleTicker::Wait(int64_t deadline, const common::StopSignal& stop) {
  // A tick needs no precision: sleep rather than spin out the last milliseconds.
  if (auto* s = dynamic_cast<sched::Sleeper*>(&clock_)) {
    while (clock_.Now() < deadline) {
      if (!s->SleepUntil(deadline, stop)) return false;
    }
    return !stop.Raised();
  }
  return clock_.WaitUntil(deadline, stop) && !stop.Raised();
}

void ScheduleTicker::Run(const common::StopSignal& stop) {
  int64_t next = clock_.Now() + period_;
  bool pending = false;  // one tick fell due while the last check ran
  while (!stop.Raised()) {
    if (!pending) {
      if (!Wait(next, stop)) return;
      // Ticks missed while waiting (a machine that slept) are dropped: fire once and go on from
      // the first grid point still ahead.
      const int64_t t = clock_.Now();
      next += period_ * ((t - next) / period_ + 1);
    }
    pending = false;
    check_(now_());
    const int64_t t = clock_.Now();
    if (t >= next) {
      pending = true;  // at most one waiting tick, as a timer with a one-slot buffer keeps
      next += period_ * ((t - next) / period_ + 1);
    }
  }
}

}  // namespace tapmill::core
