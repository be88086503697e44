#include "helper/devices/clock.h"

namespace tapmill::helper::devices {

uint64_t Clock::NsToTicks(uint64_t ns, platform::Timebase tb) {
  if (tb.numer == 0 || tb.denom == 0) return ns;
  return (ns / tb.numer) * tb.denom + ((ns % tb.numer) * tb.denom) / tb.numer;
}

uint64_t Clock::TicksToNs(uint64_t ticks, platform::Timebase tb) {
  if (tb.numer == 0 || tb.denom == 0) return ticks;
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * tb.numer / tb.denom;
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

bool EventTime::Compute(platform::Platform& platform) {
  std::optional<platform::Event> ev = platform.events.Create(nullptr);
  if (ev && ev->timestamp != 0) {
    const uint64_t abs = platform.timing.AbsoluteTime();
    const uint64_t ns = platform.timing.UptimeRawNs();
    const uint64_t to_abs = ev->timestamp > abs ? ev->timestamp - abs : abs - ev->timestamp;
    const uint64_t to_ns = ev->timestamp > ns ? ev->timestamp - ns : ns - ev->timestamp;
    return to_abs < to_ns;
  }
  return Clock::TicksToNs(1'000'000, platform.timing.TimebaseInfo()) != 1'000'000;
}

bool EventTime::Ticks(platform::Platform& platform) {
  static const bool ticks = Compute(platform);
  return ticks;
}

uint64_t EventTime::StampToNs(uint64_t stamp, bool ticks, platform::Timebase tb) {
  return ticks ? Clock::TicksToNs(stamp, tb) : stamp;
}

}  // namespace tapmill::helper::devices
