// The engine's clock: times are signed 64-bit nanoseconds; waits end early when a stop signal
// is raised.
//
// A Clock is used by one run task at a time; Now may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/sync.h"

namespace tapmill::sched {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in ns.
  virtual int64_t Now() = 0;
  // Waits until `deadline`; true when it was reached, false when `stop` cut the wait short.
  virtual bool WaitUntil(int64_t deadline, const common::StopSignal& stop) = 0;
};

// Optional on a clock: a wait that never spins. The run loop's long waits go in slices; only the
// last slice before an action's time may spin, the others sleep through this interface. Clocks
// without it are waited on with WaitUntil alone.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps until about `t` (possibly a little later); false when `stop` cut the sleep short.
  virtual bool SleepUntil(int64_t t, const common::StopSignal& stop) = 0;
  // How long before a deadline WaitUntil stops sleeping and spins; a slice that sleeps ends no
  // later than this before the deadline.
  virtual int64_t SpinTail() const = 0;
};

// Optional on a clock: waiting for the first of several sources or a deadline on this clock.
// A virtual clock answers at once (moving its time to the deadline when nothing is ready); a
// clock without it is waited on through WaitAny with the deadline carried over to MonoNowNs.
class SourceWaiter {
 public:
  virtual ~SourceWaiter() = default;
  // The index of the first ready source (the lowest when several are), or -1 at the deadline.
  virtual int WaitAnyUntil(std::span<const common::Waitable* const> sources, int64_t deadline) = 0;
};

// WaitAnyUntil on `clock`, whichever kind it is.
int WaitSources(Clock& clock, std::span<const common::Waitable* const> sources, int64_t deadline);

// Optional on a clock: binding the calling task to its operating-system thread for a run.
class ThreadBinder {
 public:
  struct Binding {
    std::function<void()> release;  // runs when the run ends; may be empty
    std::string note;
  };
  virtual ~ThreadBinder() = default;
  virtual Binding BindThread() = 0;
};

// Sleeps until shortly before a deadline, then spins on the monotonic clock for the last `Tail`
// so that the deadline is met within microseconds. Sleeps go in slices of at most 50 ms and end
// as soon as the stop signal is raised; a spin tests the signal on its first and every 64th
// clock reading. Safe for concurrent use (the clock holds no mutable state).
class SleepSpinClock : public Clock, public Sleeper {
 public:
  static constexpr int64_t kSlice = 50'000'000;

  // `time_fn`, when set, replaces the monotonic count (tests script the time with it; sleeps
  // still take real time).
  explicit SleepSpinClock(int64_t tail, std::function<int64_t()> time_fn = {});

  int64_t Now() override;
  bool WaitUntil(int64_t deadline, const common::StopSignal& stop) override;
  bool SleepUntil(int64_t t, const common::StopSignal& stop) override;
  int64_t SpinTail() const override { return tail_; }
  int64_t Tail() const { return tail_; }

 private:
  bool Spin(int64_t deadline, const common::StopSignal& stop);

  const int64_t start_;
  const std::function<int64_t()> time_fn_;
  const int64_t tail_;
};

// The engine's clock: a SleepSpinClock with a 5 ms tail that binds a run to its thread.
class PreciseClock final : public SleepSpinClock, public ThreadBinder {
 public:
  static constexpr int64_t kTail = 5'000'000;
  PreciseClock() : SleepSpinClock(kTail) {}
  // A run already owns its operating-system thread; binding keeps that promise explicit and
  // gives nothing to release. Never raises the thread to real-time priority: a spin at such a
  // priority could starve the machine.
  Binding BindThread() override { return Binding{}; }
};

std::unique_ptr<PreciseClock> NewPrecise();

}  // namespace tapmill::sched
