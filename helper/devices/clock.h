// The helper's clock arithmetic: absolute-time ticks and nanoseconds, and the unit of event time
// stamps.
//
// Pure functions, except EventTime::Ticks, which asks the platform once and then keeps its
// answer for the process. Safe from any thread.
#pragma once

#include <cstdint>

#include "helper/platform/platform.h"

namespace tapmill::helper::devices {

struct Clock {
  Clock() = delete;
  // n nanoseconds as ticks of the time base, in integers without overflow for any duration below
  // 2^64 / denom nanoseconds per numer: (n / numer) * denom + ((n mod numer) * denom) / numer.
  static uint64_t NsToTicks(uint64_t ns, platform::Timebase tb);
  // Ticks back to nanoseconds (saturating at the 64-bit range).
  static uint64_t TicksToNs(uint64_t ticks, platform::Timebase tb);
};

struct EventTime {
  EventTime() = delete;
  // Whether the window server's event time stamps count absolute-time ticks (true) or
  // nanoseconds (false). Computed on the first call (start-up makes it early) and kept.
  static bool Ticks(platform::Platform& platform);
  // The computation itself, without keeping the answer: a new event's stamp decides when there
  // is one (the nearer of the two clocks, ties to nanoseconds); otherwise whether the time base
  // is anything but 1:1.
  static bool Compute(platform::Platform& platform);
  // A time stamp in nanoseconds.
  static uint64_t StampToNs(uint64_t stamp, bool ticks, platform::Timebase tb);
};

}  // namespace tapmill::helper::devices
