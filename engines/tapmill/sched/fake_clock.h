// A clock on virtual time for tests: waits return at once and move the time to their deadline.
//
// Every wait is recorded (time, deadline, and whether it could have spun), and an optional
// callback runs at the start of each wait so a test can raise a stop or change a pause state at
// a chosen moment. Used from one task at a time; Now may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engines/tapmill/sched/clock.h"

namespace tapmill::sched {

class FakeClock final : public Clock, public Sleeper, public SourceWaiter {
 public:
  struct Wait {
    int64_t from = 0;      // the time when the wait began
    int64_t deadline = 0;  // the time waited for
    bool may_spin = false; // WaitUntil (true) or SleepUntil (false)
  };

  explicit FakeClock(int64_t start = 0, int64_t tail = 5'000'000) : now_(start), tail_(tail) {}

  int64_t Now() override { return now_.load(); }
  bool WaitUntil(int64_t deadline, const common::StopSignal& stop) override { return DoWait(deadline, stop, true); }
  bool SleepUntil(int64_t t, const common::StopSignal& stop) override { return DoWait(t, stop, false); }
  int64_t SpinTail() const override { return tail_; }

  // A ready source answers at once; otherwise the time moves to the deadline (recorded as a
  // wait that may not spin).
  int WaitAnyUntil(std::span<const common::Waitable* const> sources, int64_t deadline) override {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] && sources[i]->Ready()) return static_cast<int>(i);
    }
    Wait w{now_.load(), deadline, false};
    waits.push_back(w);
    if (on_wait) on_wait(*this, w);
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] && sources[i]->Ready()) return static_cast<int>(i);
    }
    if (deadline > now_.load()) now_.store(deadline);
    return -1;
  }

  void Set(int64_t t) { now_.store(t); }
  void Advance(int64_t d) { now_.fetch_add(d); }

  // Runs at the start of every wait, before the stop signal is tested.
  std::function<void(FakeClock&, const Wait&)> on_wait;
  std::vector<Wait> waits;

 private:
  bool DoWait(int64_t deadline, const common::StopSignal& stop, bool may_spin) {
    Wait w{now_.load(), deadline, may_spin};
    waits.push_back(w);
    if (on_wait) on_wait(*this, w);
    if (stop.Raised()) return false;
    if (deadline > now_.load()) now_.store(deadline);
    return true;
  }

  std::atomic<int64_t> now_;
  const int64_t tail_;
};

}  // namespace tapmill::sched
