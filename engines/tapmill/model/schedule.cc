#include "engines/tapmill/model/schedule.h"

#include <algorithm>

#include "common/text.h"

namespace tapmill::model {
namespace {

constexpr int64_t kFireWindowNs = 60'000'000'000;  // a slot may still fire up to 60 s late

// One decimal integer as a formatted scan reads it: leading blanks, an optional sign, digits.
bool ScanInt(std::string_view s, size_t& i, int64_t& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (v > 100'000'000) return false;  // far outside every range checked here
    v = v * 10 + (s[i++] - '0');
  }
  if (i == start) return false;
  out = neg ? -v : v;
  return true;
}

// The slot at hh:mm:00 on now's date in `zone`, so a daylight-saving change between midnight
// and the slot is honoured.
common::Time DailySlot(const common::Time& now, const common::Zone& zone, int hour, int minute) {
  const common::Civil c = common::ToCivil(zone.In(now));
  return zone.FromCivil(c.year, c.month, c.day, hour, minute, 0);
}

}  // namespace

common::Result<ClockTime> ParseClock(std::string_view text) {
  size_t i = 0;
  int64_t h = 0, m = 0;
  const bool ok = ScanInt(text, i, h) && i < text.size() && text[i++] == ':' && ScanInt(text, i, m);
  if (!ok || h < 0 || h > 23 || m < 0 || m > 59) {
    return common::Error::New("schedule: " + common::Quote(text) + " is not a time of day (HH:MM)");
  }
  return ClockTime{static_cast<int>(h), static_cast<int>(m)};
}

common::Error Schedule::Validate() const {
  if (!Target.starts_with("profile:") && !Target.starts_with("macro:")) {
    return common::Error::New("schedule: target " + common::Quote(Target) + " must be profile:<id> or macro:<id>");
  }
  if (Daily) {
    if (auto c = ParseClock(At); !c.ok()) return c.error();
    for (int64_t d : Days) {
      if (d < 0 || d > 6) return common::Newf("schedule: day {} out of range", d);
    }
    return {};
  }
  if (!common::ParseRFC3339(At).ok()) {
    return common::Error::New("schedule: " + common::Quote(At) + " is not an RFC 3339 time");
  }
  return {};
}

Schedule::DueResult Schedule::Due(const common::Time& now) const {
  if (now.offset_sec == common::LocalOffsetAt(now.unix_sec)) return Due(now, common::Zone::Local());
  return Due(now, common::Zone::Fixed(now.offset_sec));
}

Schedule::DueResult Schedule::Due(const common::Time& now, const common::Zone& zone) const {
  if (!Enabled) return {};
  common::Time slot;
  if (Daily) {
    auto c = ParseClock(At);
    if (!c.ok()) return {};
    slot = DailySlot(now, zone, c->hour, c->minute);
    if (!Days.empty()) {
      const int64_t wd = common::ToCivil(zone.In(slot)).weekday;
      if (std::find(Days.begin(), Days.end(), wd) == Days.end()) return {};
    }
  } else {
    auto t = common::ParseRFC3339(At);
    if (!t.ok()) return {};
    slot = *t;
  }
  if (now.Before(slot) || now.SubNs(slot) > kFireWindowNs || !LastFire.Before(slot)) return {};
  return {slot, true};
}

}  // namespace tapmill::model
