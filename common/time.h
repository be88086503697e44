// Wall-clock instants with a zone offset, RFC 3339 text as Go writes and reads it, local
// calendar conversion through the C library (honours TZ), the monotonic clock and the machine's
// raw uptime clock.
//
// GCC 12 has no chrono time zones: the local offset comes from localtime_r's tm_gmtoff.
// All functions are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tapmill::common {

// Nanoseconds since an arbitrary fixed point (steady_clock); never goes back.
int64_t MonoNowNs();
// The machine's raw uptime clock in nanoseconds, the clock the input helper stamps its posting
// sessions with (a session's origin and its answers' "now"). The helper reads it through this one
// function too, so the engine, as the helper's parent on the same machine, reads the very clock the
// helper does and can take a session's origin from it instead of estimating it. On this build it
// is the simulated desktop's stand-in for that clock, CLOCK_MONOTONIC: never steps, never goes back.
uint64_t UptimeRawNs();
// a + b for times and spans in ns, saturating at the int64 range instead of wrapping (numbers that
// come from files or from the helper may be anything).
inline int64_t AddSatNs(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// An instant (seconds and nanoseconds since the Unix epoch) plus the zone offset it is shown in.
// The value-initialised Time is Go's zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_sec = kZeroUnixSec;
  int32_t nsec = 0;        // 0..999,999,999
  int32_t offset_sec = 0;  // east of UTC; 0 shows as "Z"

  bool IsZero() const { return unix_sec == kZeroUnixSec && nsec == 0; }

  // Saturating conversion to Unix nanoseconds (clamped at the int64 range).
  int64_t UnixNano() const;
  static Time FromUnixNano(int64_t ns, int32_t offset_sec = 0);

  Time AddNs(int64_t ns) const;
  // this - other in nanoseconds, saturating.
  int64_t SubNs(const Time& other) const;

  Time UTC() const;    // same instant, offset 0
  Time Local() const;  // same instant, the local offset in force at that instant

  // Same instant (offsets ignored), as Go's Equal / Before / After.
  bool Equal(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return unix_sec < o.unix_sec || (unix_sec == o.unix_sec && nsec < o.nsec); }
  bool After(const Time& o) const { return o.Before(*this); }
};

// Current wall-clock time in UTC and in the local zone.
Time NowUTC();
Time NowLocal();

// The local zone's offset east of UTC, in seconds, at a Unix time (localtime_r, honours TZ).
int32_t LocalOffsetAt(int64_t unix_sec);

// Calendar fields of an instant in its own offset.
struct Civil {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int nsec = 0;
  int weekday = 1;  // 0 Sunday .. 6 Saturday
  int yday = 1;     // 1..366
};
Civil ToCivil(const Time& t);

// The instant of a local calendar time (fields out of range roll over). In a daylight-saving
// gap or overlap it follows the rule of Zone::FromCivil, never the C library's memory of an
// earlier conversion.
Time FromLocalCivil(int year, int month, int day, int hour, int minute, int second, int nsec = 0);
// The instant of a calendar time at a fixed offset.
Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nsec, int32_t offset_sec);

// A time zone as a rule giving the offset in force at each instant. Local() is the C library's
// zone (honours TZ); tests build zones of their own (a daylight-saving change at a chosen
// instant) so that calendar logic runs in virtual time. Copies share the rule; safe for
// concurrent use when the rule is.
class Zone {
 public:
  using OffsetFn = std::function<int32_t(int64_t unix_sec)>;
  static Zone Local();
  static Zone Fixed(int32_t offset_sec);
  explicit Zone(OffsetFn offset_at) : offset_at_(std::move(offset_at)) {}

  int32_t OffsetAt(int64_t unix_sec) const;
  // The same instant shown in this zone.
  Time In(const Time& t) const;
  // The instant of a wall-clock time in this zone (fields out of range roll over). In a gap (a
  // clock set forward) the time is read with the offset before the change, so 02:30 on a night
  // that skips from 02:00 to 03:00 gives 03:30; in an overlap the earlier offset wins, so a wall
  // time that happens twice is the first of the two. The Local zone follows the same rule.
  Time FromCivil(int year, int month, int day, int hour, int minute, int second) const;

 private:
  Zone() = default;
  OffsetFn offset_at_;  // empty for the C library's zone
};

// Go's time.RFC3339Nano layout: "2006-01-02T15:04:05.999999999Z07:00" (fraction trailing zeros
// dropped, no fraction when zero, "Z" for offset 0, "+02:00" otherwise).
std::string FormatRFC3339(const Time& t);
// Go's time.RFC3339 layout without fraction: "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339Sec(const Time& t);

// Go's time.Parse(time.RFC3339, s): an optional fraction after '.' or ',' (digits past the
// ninth ignored), "Z" (upper case only) or a numeric "+hh:mm"/"-hh:mm" offset that is kept, and
// Go's own leniencies (a one-digit hour, offsets up to 24:60). Errors read as Go's:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`,
// `parsing time "2023-02-29T00:00:00Z": day out of range`.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tapmill::common
