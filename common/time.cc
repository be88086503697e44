#include "common/time.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <mutex>

#include "common/text.h"

namespace tapmill::common {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day).
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Builds a Time from seconds and a nanosecond count that may lie outside 0..1e9-1.
Time Normalized(int64_t sec, int64_t nsec, int32_t offset) {
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  return Time{sec, static_cast<int32_t>(nsec), offset};
}

int64_t Saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  fmt::format_to(std::back_inserter(out), "{:0{}}", v, width);
}

std::string Format(const Time& t, bool with_fraction) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(35);
  AppendInt(out, c.year, 4);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute,
                 c.second);
  if (with_fraction && t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    int zone = t.offset_sec / 60;  // minutes; seconds of the offset are not shown
    if (zone < 0) {
      out += '-';
      zone = -zone;
    } else {
      out += '+';
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}", zone / 60, zone % 60);
  }
  return out;
}

}  // namespace

int64_t MonoNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t UptimeRawNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t Time::UnixNano() const { return Saturate(static_cast<__int128>(unix_sec) * kNsPerSec + nsec); }

Time Time::FromUnixNano(int64_t ns, int32_t offset_sec) {
  return Time{FloorDiv(ns, kNsPerSec), static_cast<int32_t>(ns - FloorDiv(ns, kNsPerSec) * kNsPerSec), offset_sec};
}

Time Time::AddNs(int64_t ns) const {
  return Normalized(unix_sec + FloorDiv(ns, kNsPerSec), nsec + (ns - FloorDiv(ns, kNsPerSec) * kNsPerSec),
                    offset_sec);
}

int64_t Time::SubNs(const Time& other) const {
  return Saturate((static_cast<__int128>(unix_sec) - other.unix_sec) * kNsPerSec + (nsec - other.nsec));
}

Time Time::UTC() const { return Time{unix_sec, nsec, 0}; }

Time Time::Local() const { return Time{unix_sec, nsec, LocalOffsetAt(unix_sec)}; }

Time NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

Time NowLocal() { return NowUTC().Local(); }

namespace {

// Held around tzset and the conversion that follows it. With TZ unset, every tzset frees and
// rebuilds the C library's zone state; the library's own lock makes that safe, but it is invisible
// to ThreadSanitizer, which then reports the engine's concurrent clocks as a race.
std::mutex& ZoneMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

int32_t LocalOffsetAt(int64_t unix_sec) {
  std::lock_guard lock(ZoneMutex());
  // localtime_r need not look at TZ again after the first call; tzset makes a changed TZ count.
  tzset();
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Civil ToCivil(const Time& t) {
  const int64_t local = t.unix_sec + t.offset_sec;
  const int64_t days = FloorDiv(local, kSecPerDay);
  const int64_t secs = local - days * kSecPerDay;
  Civil c;
  int64_t year;
  CivilFromDays(days, &year, &c.month, &c.day);
  c.year = static_cast<int>(year);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(year, 1, 1) + 1);
  return c;
}

Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nsec, int32_t offset_sec) {
  // Months roll over into years, everything else through plain second arithmetic.
  int64_t y = year + FloorDiv(int64_t{month} - 1, 12);
  const int m = static_cast<int>(int64_t{month} - 1 - FloorDiv(int64_t{month} - 1, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(y, m, day);
  const int64_t sec = days * kSecPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_sec;
  return Normalized(sec, nsec, offset_sec);
}

namespace {

// The instant of the wall time `wall` (its fields read as if in UTC) in a zone whose offset at
// each instant `offset_at` gives. The offset in force a day earlier is the one "before" any change
// near this wall time: in an overlap it wins (the earlier instant), and in a gap the wall time is
// read with it, so 02:30 on a night that skips from 02:00 to 03:00 gives 03:30. The answer thus
// depends on the zone's rules alone, never on earlier conversions.
template <class OffsetAt>
Time ResolveWall(int64_t wall, int32_t nsec, const OffsetAt& offset_at) {
  const int32_t before = offset_at(wall - kSecPerDay);
  const int32_t after = offset_at(wall + kSecPerDay);
  for (int32_t off : {before, after}) {
    if (offset_at(wall - off) == off) return Time{wall - off, nsec, off};
  }
  // A gap: no offset maps back onto itself; read the wall time with the earlier offset.
  return Time{wall - before, nsec, offset_at(wall - before)};
}

}  // namespace

Time FromLocalCivil(int year, int month, int day, int hour, int minute, int second, int nsec) {
  // Whole seconds carried out of nsec roll over like every other field.
  const int64_t carry = FloorDiv(nsec, kNsPerSec);
  const int64_t wall = FromCivil(year, month, day, hour, minute, 0, 0, 0).unix_sec + second + carry;
  return ResolveWall(wall, static_cast<int32_t>(nsec - carry * kNsPerSec), LocalOffsetAt);
}

Zone Zone::Local() { return Zone(); }

Zone Zone::Fixed(int32_t offset_sec) {
  return Zone([offset_sec](int64_t) { return offset_sec; });
}

int32_t Zone::OffsetAt(int64_t unix_sec) const {
  return offset_at_ ? offset_at_(unix_sec) : LocalOffsetAt(unix_sec);
}

Time Zone::In(const Time& t) const { return Time{t.unix_sec, t.nsec, OffsetAt(t.unix_sec)}; }

Time Zone::FromCivil(int year, int month, int day, int hour, int minute, int second) const {
  if (!offset_at_) return FromLocalCivil(year, month, day, hour, minute, second);
  // The wall time read as if it were UTC; the instant is that minus the offset in force then.
  const int64_t wall = common::FromCivil(year, month, day, hour, minute, second, 0, 0).unix_sec;
  return ResolveWall(wall, 0, offset_at_);
}

std::string FormatRFC3339(const Time& t) { return Format(t, true); }
std::string FormatRFC3339Sec(const Time& t) { return Format(t, false); }

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; `fixed` requires two.
bool GetNum(std::string_view& s, bool fixed, int* out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

// Follows the element-by-element reading of Go's time.Parse for the RFC 3339 layout, so that
// what it accepts and the texts of its errors are the same.
Result<Time> ParseRFC3339(std::string_view s) {
  using internal::TimeQuote;
  const std::string_view value0 = s;
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Error::New("parsing time " + TimeQuote(value0) + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                      TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto range = [&](std::string_view what) {
    return Error::New("parsing time " + TimeQuote(value0) + ": " + std::string(what) + " out of range");
  };
  auto literal = [&](char c, std::string_view elem) -> bool {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    (void)elem;
    return true;
  };

  // 2006
  if (s.size() < 4 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1) || !IsDigitAt(s, 2) || !IsDigitAt(s, 3)) {
    return cannot(s, "2006");
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!literal('-', "-")) return cannot(s, "-");
  // 01
  int month = 0;
  std::string_view hold = s;
  if (!GetNum(s, true, &month)) return cannot(hold, "01");
  if (month <= 0 || month > 12) return range("month");
  if (!literal('-', "-")) return cannot(s, "-");
  // 02 (validated against the month below)
  int day = 0;
  hold = s;
  if (!GetNum(s, true, &day)) return cannot(hold, "02");
  if (!literal('T', "T")) return cannot(s, "T");
  // 15 (one digit allowed)
  int hour = 0;
  hold = s;
  if (!GetNum(s, false, &hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");
  if (!literal(':', ":")) return cannot(s, ":");
  // 04
  int minute = 0;
  hold = s;
  if (!GetNum(s, true, &minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");
  if (!literal(':', ":")) return cannot(s, ":");
  // 05, with an optional fraction the layout does not name
  int second = 0;
  hold = s;
  if (!GetNum(s, true, &second)) return cannot(hold, "05");
  if (second >= 60) return range("second");
  int64_t nsec = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigitAt(s, 1)) {
    size_t n = 2;
    while (IsDigitAt(s, n)) ++n;
    // Digits beyond nanoseconds are ignored.
    const size_t used = std::min<size_t>(n, 10);
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (s[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    s.remove_prefix(n);
  }
  // Z07:00
  int32_t offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    hold = s;
    if (s.size() < 6 || s[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int hr = 0, mi = 0;
    if (!GetNum(hh, true, &hr) || !GetNum(mm, true, &mi)) return cannot(hold, "Z07:00");
    // Go allows offsets of 24 hours and 60 minutes here.
    if (mi > 60) return range("time zone offset minute");
    if (hr > 24) return range("time zone offset hour");
    if (s[0] != '+' && s[0] != '-') return cannot(hold, "Z07:00");
    offset = (hr * 60 + mi) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    return Error::New("parsing time " + TimeQuote(value0) + ": extra text: " + TimeQuote(s));
  }
  if (day < 1 || day > DaysIn(month, year)) return range("day");
  return FromCivil(year, month, day, hour, minute, second, static_cast<int>(nsec), offset);
}

}  // namespace tapmill::common
