#include "common/time.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <limits>

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
  Civil c = ToCivil(zero);
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // a Monday
  EXPECT_FALSE(Time::FromUnixNano(0).IsZero());
}

TEST(TimeTest, RFC3339RoundTrips) {
  struct Case {
    const char* in;
    const char* out;  // as formatted again
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T12:34:56.1234+02:00", "2024-02-29T12:34:56.1234+02:00", 1709202896, 123400000, 7200},
      {"2024-02-29T12:34:56.123400000+02:00", "2024-02-29T12:34:56.1234+02:00", 1709202896, 123400000, 7200},
      {"2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00", 1136239445, 0, -25200},
      {"2006-01-02T15:04:05.000000001+05:30", "2006-01-02T15:04:05.000000001+05:30", 1136194445, 1, 19800},
      {"2023-06-01T00:00:00+00:00", "2023-06-01T00:00:00Z", 1685577600, 0, 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2024-01-01T00:00:00,25Z", "2024-01-01T00:00:00.25Z", 1704067200, 250000000, 0},
      {"2024-01-01T00:00:00.1234567891234Z", "2024-01-01T00:00:00.123456789Z", 1704067200, 123456789, 0},
      {"2024-01-01T1:02:03Z", "2024-01-01T01:02:03Z", 1704070923, 0, 0},  // Go reads a one-digit hour
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", -62167219200, 0, 0},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->unix_sec, c.unix_sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset_sec, c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  Result<Time> t = ParseRFC3339("2006-01-02T15:04:05.5-07:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339Sec(*t), "2006-01-02T15:04:05-07:00");
  EXPECT_EQ(FormatRFC3339(t->UTC()), "2006-01-02T22:04:05.5Z");
}

TEST(TimeTest, RFC3339ErrorsReadAsGo) {
  struct Case {
    const char* in;
    const char* want;
  };
  const char* L = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const Case cases[] = {
      {"", R"("" as "2006")"},
      {"x", R"("x" as "2006")"},
      {"2024-1-01T00:00:00Z", R"("1-01T00:00:00Z" as "01")"},
      {"2024-01-01 00:00:00Z", R"(" 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00", R"("" as "Z07:00")"},
      {"2024-01-01T00:00:00z", R"("z" as "Z07:00")"},
      {"2024-01-01T00:00:00+0200", R"("+0200" as "Z07:00")"},
      {"2024-01-01T00:00:00*02:00", R"("*02:00" as "Z07:00")"},
      {"2024-01-01T00:00", R"("" as ":")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), std::string("parsing time \"") + c.in + "\"" + L + c.want);
  }
  const Case range_cases[] = {
      {"2024-13-01T00:00:00Z", ": month out of range"},
      {"2024-00-01T00:00:00Z", ": month out of range"},
      {"2023-02-29T00:00:00Z", ": day out of range"},
      {"2024-04-31T00:00:00Z", ": day out of range"},
      {"2024-01-00T00:00:00Z", ": day out of range"},
      {"2024-01-01T24:00:00Z", ": hour out of range"},
      {"2024-01-01T00:60:00Z", ": minute out of range"},
      {"2024-01-01T00:00:60Z", ": second out of range"},
      {"2024-01-01T00:00:00+25:00", ": time zone offset hour out of range"},
      {"2024-01-01T00:00:00+01:61", ": time zone offset minute out of range"},
      {"2024-01-01T00:00:00Zjunk", R"(: extra text: "junk")"},
  };
  for (const Case& c : range_cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), std::string("parsing time \"") + c.in + "\"" + c.want);
  }
}

TEST(TimeTest, UnixNanoAndArithmetic) {
  Time t = Time::FromUnixNano(-1);
  EXPECT_EQ(t.unix_sec, -1);
  EXPECT_EQ(t.nsec, 999999999);
  EXPECT_EQ(t.UnixNano(), -1);
  EXPECT_EQ(t.AddNs(1).UnixNano(), 0);
  EXPECT_EQ(t.AddNs(-1'000'000'001).UnixNano(), -1'000'000'002);
  Time a = Time::FromUnixNano(5'000'000'000, 3600);
  Time b = Time::FromUnixNano(1'500'000'000);
  EXPECT_EQ(a.SubNs(b), 3'500'000'000);
  EXPECT_EQ(b.SubNs(a), -3'500'000'000);
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
  EXPECT_TRUE(a.Equal(Time::FromUnixNano(5'000'000'000)));  // offsets do not matter
  // Outside the int64 range: saturate instead of wrapping.
  Time zero;
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(zero.SubNs(Time::FromUnixNano(0)), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Time::FromUnixNano(0).SubNs(zero), std::numeric_limits<int64_t>::max());
}

TEST(TimeTest, CivilFields) {
  Civil c = ToCivil(*ParseRFC3339("2024-02-29T23:30:00.5-01:00"));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.nsec, 500000000);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  EXPECT_EQ(c.yday, 60);
  // Fields out of range roll over.
  Time t = FromCivil(2023, 14, 0, 25, 0, 0, 1'500'000'000, 0);
  EXPECT_EQ(FormatRFC3339(t), "2024-02-01T01:00:01.5Z");
  EXPECT_EQ(FormatRFC3339(FromCivil(2024, 1, 1, 0, 0, 0, 0, -3600)), "2024-01-01T00:00:00-01:00");
}

// Changes TZ for one test and puts it back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTest, LocalOffsetHonoursTZ) {
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(LocalOffsetAt(0), 0);
  }
  {
    // POSIX rule, no zone files needed: UTC+3 all year.
    ScopedTZ tz("XYZ-3");
    EXPECT_EQ(LocalOffsetAt(1'700'000'000), 3 * 3600);
    Time local = Time::FromUnixNano(0).Local();
    EXPECT_EQ(FormatRFC3339(local), "1970-01-01T03:00:00+03:00");
    Time t = FromLocalCivil(2024, 1, 1, 3, 0, 0, 250);
    EXPECT_EQ(FormatRFC3339(t), "2024-01-01T03:00:00.00000025+03:00");
    EXPECT_EQ(FormatRFC3339(t.UTC()), "2024-01-01T00:00:00.00000025Z");
  }
  {
    // Summer time by rule: the offset depends on the instant.
    ScopedTZ tz("STD+5DST,M3.2.0,M11.1.0");
    EXPECT_EQ(LocalOffsetAt(ParseRFC3339("2024-01-15T12:00:00Z")->unix_sec), -5 * 3600);
    EXPECT_EQ(LocalOffsetAt(ParseRFC3339("2024-07-15T12:00:00Z")->unix_sec), -4 * 3600);
  }
}

// With TZ unset every conversion rebuilds the C library's zone state; threads converting at once
// (the engine's run and its schedule ticker) must agree and, under ThreadSanitizer, not race.
TEST(TimeTest, LocalTimeFromManyThreadsAtOnce) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("TZ")) old = v;
  unsetenv("TZ");
  const int32_t want = LocalOffsetAt(1'700'000'000);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        if (LocalOffsetAt(1'700'000'000) != want) wrong++;
        (void)NowLocal();
        (void)FromLocalCivil(2024, 1, 1, 3, 0, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  if (old) setenv("TZ", old->c_str(), 1);
}

// Whether the C library can load the named zone (its file under TZDIR or the usual folder).
bool HaveZone(const std::string& name) {
  const char* dir = std::getenv("TZDIR");
  const std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
  return ::access(path.c_str(), R_OK) == 0;
}

// The local zone resolves a wall time that happens twice, or never, by the same rule as the zones
// tests build (the earlier instant in an overlap; a gap read with the offset before it), whatever
// was converted before: a daily slot in the repeated hour must not move between ticks.
TEST(Zone, LocalZoneResolvesRepeatedAndSkippedHoursByRule) {
  struct Case {
    const char* zone;
    int month, day, hour, minute;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Berlin", 10, 25, 2, 30, "2026-10-25T02:30:00+02:00"},  // twice that night: the first
      {"Europe/Berlin", 10, 25, 1, 59, "2026-10-25T01:59:00+02:00"},
      {"Europe/Berlin", 10, 25, 3, 0, "2026-10-25T03:00:00+01:00"},
      {"Europe/Berlin", 3, 29, 2, 30, "2026-03-29T03:30:00+02:00"},  // skipped: read with the offset before
      {"Europe/Berlin", 3, 29, 3, 0, "2026-03-29T03:00:00+02:00"},
      {"America/New_York", 11, 1, 1, 30, "2026-11-01T01:30:00-04:00"},
      {"America/New_York", 3, 8, 2, 30, "2026-03-08T03:30:00-04:00"},
      // A half-hour change: 01:30..02:00 happens twice, 02:00..02:30 never.
      {"Australia/Lord_Howe", 4, 5, 1, 45, "2026-04-05T01:45:00+11:00"},
      {"Australia/Lord_Howe", 10, 4, 2, 15, "2026-10-04T02:45:00+11:00"},
  };
  if (!HaveZone("Europe/Berlin")) GTEST_SKIP() << "no zoneinfo for Europe/Berlin on this machine";
  for (const Case& c : cases) {
    if (!HaveZone(c.zone)) {
      std::cout << "skipping " << c.zone << ": no zoneinfo on this machine\n";
      continue;
    }
    ScopedTZ tz(c.zone);
    // Unrelated conversions first, in winter and in summer: the C library remembers the last
    // one's daylight-saving flag, which must not decide the answer.
    for (int prime_month : {0, 1, 7, 12}) {
      if (prime_month != 0) (void)Zone::Local().FromCivil(2026, prime_month, 15, 12, 0, 0);
      EXPECT_EQ(FormatRFC3339(Zone::Local().FromCivil(2026, c.month, c.day, c.hour, c.minute, 0)), c.want)
          << c.zone << " " << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << " after month "
          << prime_month;
      EXPECT_EQ(FormatRFC3339(FromLocalCivil(2026, c.month, c.day, c.hour, c.minute, 0)), c.want) << c.zone;
    }
  }
}

TEST(TimeTest, MonotonicClockNeverGoesBack) {
  int64_t prev = MonoNowNs();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = MonoNowNs();
    ASSERT_GE(now, prev);
    prev = now;
  }
  EXPECT_GT(NowUTC().unix_sec, 1'600'000'000);
}

}  // namespace
}  // namespace tapmill::common

namespace tapmill::common {
namespace {

TEST(Zone, WallTimesAroundDaylightSavingChanges) {
  // Clocks go forward at 07:00 UTC (02:00 -> 03:00 at -05:00) and back at 06:00 UTC in the
  // autumn (02:00 -> 01:00 at -04:00).
  const int64_t spring = FromCivil(2026, 3, 8, 7, 0, 0, 0, 0).unix_sec;
  const int64_t fall = FromCivil(2026, 11, 1, 6, 0, 0, 0, 0).unix_sec;
  const Zone z([&](int64_t t) { return (t >= spring && t < fall) ? -4 * 3600 : -5 * 3600; });
  struct Case {
    int month, day, hour, minute;
    const char* want;
  };
  const Case cases[] = {
      {3, 8, 1, 59, "2026-03-08T01:59:00-05:00"},
      {3, 8, 2, 30, "2026-03-08T03:30:00-04:00"},  // in the gap: read with the offset before
      {3, 8, 3, 0, "2026-03-08T03:00:00-04:00"},
      {11, 1, 1, 30, "2026-11-01T01:30:00-04:00"},  // twice that night: the earlier one
      {11, 1, 2, 30, "2026-11-01T02:30:00-05:00"},
      {6, 31, 9, 0, "2026-07-01T09:00:00-04:00"},  // fields roll over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(z.FromCivil(2026, c.month, c.day, c.hour, c.minute, 0)), c.want)
        << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
  }
  EXPECT_EQ(FormatRFC3339(z.In(FromCivil(2026, 3, 8, 7, 0, 0, 0, 0))), "2026-03-08T03:00:00-04:00");
  EXPECT_EQ(FormatRFC3339(Zone::Fixed(3600).FromCivil(2026, 1, 1, 0, 0, 0)), "2026-01-01T00:00:00+01:00");
}

}  // namespace
}  // namespace tapmill::common
