#include "engines/tapmill/model/profile.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "engines/tapmill/model/history.h"
#include "engines/tapmill/model/schedule.h"

namespace tapmill::model {
namespace {

namespace json = common::json;

TEST(Profile, NormalizeFillsDefaultsByKind) {
  Profile blank;
  blank.Name = "  \t ";
  ASSERT_FALSE(blank.Normalize());
  EXPECT_EQ(blank.Name, "Untitled");
  EXPECT_EQ(blank.Kind, "clicker");
  ClickSettings want = DefaultClickSettings();
  want.Normalize();
  EXPECT_EQ(blank.Clicker, want);

  Profile keys;
  keys.Name = " Typer ";
  keys.Kind = "keys";
  keys.OwnRecording = true;
  keys.Hotkey = Combo{0, 0x40};
  ASSERT_FALSE(keys.Normalize());
  EXPECT_EQ(keys.Name, "Typer");
  ASSERT_TRUE(keys.Keys);
  EXPECT_EQ(keys.Keys->Usage, 44);
  EXPECT_EQ(keys.Keys->IntervalMillis, 100);
  EXPECT_FALSE(keys.OwnRecording);
  EXPECT_FALSE(keys.Hotkey);

  Profile play;
  play.Name = "Replay";
  play.Kind = "playback";
  play.Recording = "r1";
  play.OwnRecording = true;
  play.Hotkey = Combo{22, 0x40};
  play.Clicker = ClickSettings{};  // settings of another kind stay as they are
  ASSERT_FALSE(play.Normalize());
  EXPECT_EQ(play.Recorder, DefaultRecorderSettings());
  EXPECT_TRUE(play.OwnRecording);
  EXPECT_EQ(play.Hotkey, (Combo{22, 0x40}));
  EXPECT_EQ(play.Clicker, ClickSettings{});
}

// A profile's settings are read over their kind's defaults, in a saved profile and in a list read
// from profiles.json alike: what the text leaves out keeps its default, not 0.
TEST(Profile, SettingsLeftOutOfTheTextKeepTheirDefaults) {
  Profile p;
  ASSERT_FALSE(json::DecodeText(
      R"({"kind":"clicker","clicker":{"repeatMode":"times","repeatCount":3,"cursorMode":"fixed","fixedX":400,)"
      R"("fixedY":300},"keys":{"usage":4},"recorder":{"playbackSpeed":2},"recording":"r"})",
      p));
  ClickSettings click = DefaultClickSettings();
  click.RepeatMode = kRepeatTimes;
  click.RepeatCount = 3;
  click.CursorMode = kCursorFixed;
  click.FixedX = 400;
  click.FixedY = 300;
  EXPECT_EQ(p.Clicker, click);
  KeySettings keys = DefaultKeySettings();
  keys.Usage = 4;
  EXPECT_EQ(p.Keys, keys);
  RecorderSettings rec = DefaultRecorderSettings();
  rec.PlaybackSpeed = 2;
  EXPECT_EQ(p.Recorder, rec);
  ASSERT_FALSE(p.Normalize());
  EXPECT_EQ(p.Clicker->IntervalMs(), 100);

  // A list of profiles as profiles.json holds it; a profile written whole reads back as it was.
  Profile whole = p;
  whole.ID = "w";
  whole.Clicker->IntervalMillis = 0;
  whole.Clicker->IntervalSecs = 2;
  whole.Recorder->UseRealDelays = false;
  whole.Recorder->FixedDelayMs = 0;
  auto text = json::EncodeText(std::vector<Profile>{whole});
  ASSERT_TRUE(text.ok());
  std::optional<std::vector<Profile>> list;
  ASSERT_FALSE(json::DecodeText(*text, list));
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(json::EncodeText(list->front()).value_or(""), json::EncodeText(whole).value_or("-"));
  std::optional<std::vector<Profile>> hand;
  ASSERT_FALSE(json::DecodeText(R"([{"kind":"playback","recording":"r","recorder":{"jitterPx":3}}])", hand));
  ASSERT_TRUE(hand && hand->size() == 1 && hand->front().Recorder);
  RecorderSettings jitter = DefaultRecorderSettings();
  jitter.JitterPx = 3;
  EXPECT_EQ(hand->front().Recorder, jitter);
}

// A profile's interval is one setting, and so is its time limit: the parts its text gives are the
// whole of it, the parts it leaves out are 0; with no part given the interval stays as it was.
// Before, "intervalSecs": 1 alone kept the default 100 ms beside it and clicked every 1.1 s.
TEST(Profile, IntervalAndTimeLimitAreOneSettingEach) {
  struct Case {
    std::string_view in;              // "@" stands for the settings member, "^" for it in capitals
    std::array<int64_t, 4> interval;  // hours, minutes, seconds, milliseconds
    std::array<int64_t, 3> duration;  // hours, minutes, seconds
  };
  const Case cases[] = {
      {R"({"@":{"intervalSecs":1}})", {0, 0, 1, 0}, {0, 0, 0}},
      {R"({"@":{"intervalHours":2,"intervalMillis":5}})", {2, 0, 0, 5}, {0, 0, 0}},
      {R"({"@":{"repeatCount":3}})", {0, 0, 0, 100}, {0, 0, 0}},
      {R"({"@":{}})", {0, 0, 0, 100}, {0, 0, 0}},
      // Names match without regard to case, at both levels.
      {R"({"^":{"IntervalSECS":2}})", {0, 0, 2, 0}, {0, 0, 0}},
      // A part given as null leaves its field as it was: it is no part given.
      {R"({"@":{"intervalMillis":null}})", {0, 0, 0, 100}, {0, 0, 0}},
      {R"({"@":{"intervalSecs":1,"intervalMillis":null}})", {0, 0, 1, 0}, {0, 0, 0}},
      // Repeated members decode over one another: what any of them gives counts, up to a null,
      // which resets the settings to be made anew.
      {R"({"@":{"intervalSecs":1},"^":{"holdMs":5}})", {0, 0, 1, 0}, {0, 0, 0}},
      {R"({"@":{"intervalSecs":1},"@":null,"@":{"holdMs":5}})", {0, 0, 0, 100}, {0, 0, 0}},
      {R"({"@":{"durationMins":2}})", {0, 0, 0, 100}, {0, 2, 0}},
      {R"({"@":{"durationHours":1,"durationSecs":30,"intervalMins":1}})", {0, 1, 0, 0}, {1, 0, 30}},
  };
  auto parts = [](const auto& s) {
    return std::make_pair(std::array<int64_t, 4>{s.IntervalHours, s.IntervalMins, s.IntervalSecs, s.IntervalMillis},
                          std::array<int64_t, 3>{s.DurationHours, s.DurationMins, s.DurationSecs});
  };
  for (const std::string member : {"clicker", "keys"}) {
    for (const Case& c : cases) {
      std::string upper = member;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      std::string text;
      for (const char ch : c.in) text += ch == '@' ? member : ch == '^' ? upper : std::string(1, ch);
      SCOPED_TRACE(text);
      Profile p;
      ASSERT_FALSE(json::DecodeText(text, p));
      const auto got = member == "clicker" ? parts(p.Clicker.value()) : parts(p.Keys.value());
      EXPECT_EQ(got.first, c.interval);
      EXPECT_EQ(got.second, c.duration);
    }
  }

  // The clicker's and the key settings' parts are apart.
  Profile both;
  ASSERT_FALSE(json::DecodeText(R"({"kind":"keys","keys":{"intervalMins":1},"clicker":{"randomMs":1}})", both));
  EXPECT_EQ(both.Keys->IntervalMs(), 60'000);
  EXPECT_EQ(both.Clicker->IntervalMs(), 100);

  // Read over a profile that has settings, the text's interval replaces the whole interval, and
  // a text without one leaves it.
  Profile over;
  over.Clicker = DefaultClickSettings();
  over.Clicker->IntervalMillis = 50;
  over.Clicker->IntervalMins = 3;
  ASSERT_FALSE(json::DecodeText(R"({"clicker":{"durationSecs":9}})", over));
  EXPECT_EQ(over.Clicker->IntervalMs(), 180'050);
  ASSERT_FALSE(json::DecodeText(R"({"clicker":{"intervalSecs":1}})", over));
  EXPECT_EQ(over.Clicker->IntervalMs(), 1000);
  EXPECT_EQ(over.Clicker->DurationMs(), 9000);

  // A text that does not decode is left as the decoding left it (the caller refuses it).
  Profile bad;
  EXPECT_TRUE(json::DecodeText(R"({"clicker":{"intervalSecs":1,"intervalMins":"2"}})", bad));
  EXPECT_EQ(bad.Clicker->IntervalMillis, 100);

  // Settings of their own (settings.json, settings.set) still merge part by part.
  ClickSettings plain = DefaultClickSettings();
  ASSERT_FALSE(json::DecodeText(R"({"intervalSecs":1})", plain));
  EXPECT_EQ(plain.IntervalMs(), 1100);
  EngineSettings engine = DefaultEngineSettings("darwin");
  ASSERT_FALSE(json::DecodeText(R"({"clicker":{"intervalSecs":1},"keys":{"intervalSecs":1}})", engine));
  EXPECT_EQ(engine.Clicker.IntervalMs(), 1100);
  EXPECT_EQ(engine.Keys.IntervalMs(), 1100);
}

TEST(Profile, NormalizeRefusesProfilesThatCannotRun) {
  Profile play;
  play.Name = " Replay ";
  play.Kind = "playback";
  EXPECT_EQ(play.Normalize().Message(), R"(profile "Replay": a playback profile needs a recording)");

  Profile upper;
  upper.Kind = "Clicker";
  EXPECT_EQ(upper.Normalize().Message(), R"(profile "Untitled": unknown kind "Clicker")");
}

TEST(Profile, LongNameIsCutAtACharacterBoundary) {
  struct Case {
    std::string name;
    size_t want_size;
  };
  const Case cases[] = {
      {std::string(201, 'n'), 200},
      {std::string(199, 'n') + "ß", 199},
      {std::string(198, 'n') + "ßx", 200},
      {std::string(198, 'n') + "日本", 198},
  };
  for (const Case& c : cases) {
    Profile p;
    p.Name = c.name;
    ASSERT_FALSE(p.Normalize());
    EXPECT_EQ(p.Name, c.name.substr(0, c.want_size));
    EXPECT_TRUE(common::ValidUTF8(p.Name));
  }
}

TEST(Profile, JsonLeavesOutAbsentMembers) {
  Profile p;
  p.ID = "p1";
  p.Name = "Fast";
  p.Kind = "keys";
  ASSERT_FALSE(p.Normalize());
  p.UpdatedAt = common::FromCivil(2024, 3, 5, 10, 20, 30, 500'000'000, 0);
  auto text = json::EncodeText(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"p1","name":"Fast","kind":"keys","keys":{"usage":44,"mods":0,"holdMs":0,"intervalHours":0,)"
            R"("intervalMins":0,"intervalSecs":0,"intervalMillis":100,"randomMs":0,"repeatMode":"untilStopped",)"
            R"("repeatCount":10,"durationHours":0,"durationMins":0,"durationSecs":0},)"
            R"("updatedAt":"2024-03-05T10:20:30.5Z"})");

  Profile back;
  ASSERT_FALSE(json::DecodeText(*text, back));
  EXPECT_EQ(json::EncodeText(back).value_or(""), *text);

  Profile mixed;
  ASSERT_FALSE(json::DecodeText(
      R"({"ID":"x","KIND":"playback","Recording":"r","ownRecording":true,"hotkey":{"usage":4,"mods":1},)"
      R"("updatedAt":"2024-01-01T12:00:00+02:00","extra":[1,2]})",
      mixed));
  EXPECT_EQ(mixed.ID, "x");
  EXPECT_EQ(mixed.Kind, "playback");
  EXPECT_EQ(mixed.Recording, "r");
  EXPECT_TRUE(mixed.OwnRecording);
  EXPECT_EQ(mixed.Hotkey, (Combo{4, 1}));
  EXPECT_EQ(mixed.UpdatedAt.offset_sec, 7200);
  auto again = json::EncodeText(mixed);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->find(R"("updatedAt":"2024-01-01T12:00:00+02:00")"), std::string::npos) << *again;

  Profile bad;
  EXPECT_TRUE(json::DecodeText(R"({"updatedAt":12})", bad));
  EXPECT_TRUE(json::DecodeText(R"({"updatedAt":"yesterday"})", bad));
  EXPECT_TRUE(json::DecodeText(R"([1])", bad));
}

TEST(Profile, JsonMembersDecodeInDocumentOrder) {
  // Each member decodes over the field it names, one after another as written: a later null is a
  // no-op and a later value wins, whatever the case of the names.
  struct Case {
    std::string_view in;
    std::string_view name;
    std::string_view updated_at;
  };
  const Case cases[] = {
      {R"({"name":"a","NAME":null})", "a", "0001-01-01T00:00:00Z"},
      {R"({"NAME":"b","name":"a"})", "a", "0001-01-01T00:00:00Z"},
      {R"({"name":"a","Name":"b"})", "b", "0001-01-01T00:00:00Z"},
      {R"({"updatedAt":"2024-01-01T12:00:00+02:00","UPDATEDAT":null})", "", "2024-01-01T12:00:00+02:00"},
  };
  for (const Case& c : cases) {
    Profile p;
    ASSERT_FALSE(json::DecodeText(c.in, p)) << c.in;
    EXPECT_EQ(p.Name, c.name) << c.in;
    EXPECT_EQ(common::FormatRFC3339(p.UpdatedAt), c.updated_at) << c.in;
  }
}

TEST(ParseClock, ReadsHoursAndMinutes) {
  struct Case {
    const char* text;
    bool ok;
    int hour, minute;
  };
  const Case cases[] = {
      {"23:59", true, 23, 59}, {"9:05", true, 9, 5},   {"00:00", true, 0, 0},  {"07:30pm", true, 7, 30},
      {"24:00", false, 0, 0},  {"7", false, 0, 0},     {"12:60", false, 0, 0}, {"-1:00", false, 0, 0},
      {"", false, 0, 0},       {"ab:cd", false, 0, 0}, {"7:", false, 0, 0},    {"7.30", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseClock(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->hour, c.hour) << c.text;
      EXPECT_EQ(r->minute, c.minute) << c.text;
    } else {
      EXPECT_EQ(r.error().Message(), "schedule: " + common::Quote(c.text) + " is not a time of day (HH:MM)");
    }
  }
}

TEST(Schedule, Validate) {
  struct Case {
    const char* target;
    const char* at;
    bool daily;
    std::vector<int64_t> days;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {"profile:p1", "09:30", true, {1, 2, 3, 4, 5}, ""},
      {"macro:", "9:05", true, {}, ""},
      {"profile:p1", "09:30", true, {7}, "schedule: day 7 out of range"},
      {"profile:p1", "09:30", true, {0, -1}, "schedule: day -1 out of range"},
      {"Profile:p1", "09:30", true, {}, R"(schedule: target "Profile:p1" must be profile:<id> or macro:<id>)"},
      {"profile:p1", "25:00", true, {}, R"(schedule: "25:00" is not a time of day (HH:MM))"},
      {"macro:m", "2024-05-01T08:00:00Z", false, {9}, ""},
      {"macro:m", "09:30", false, {}, R"(schedule: "09:30" is not an RFC 3339 time)"},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.Target = c.target;
    s.At = c.at;
    s.Daily = c.daily;
    s.Days = c.days;
    EXPECT_EQ(s.Validate().Message(), c.error) << c.target << " " << c.at;
  }
}

class ScheduleDue : public ::testing::TestWithParam<int32_t> {
 protected:
  // 2024-01-01 is a Monday.
  common::Time At(int day, int hour, int minute, int second) const {
    return common::FromCivil(2024, 1, day, hour, minute, second, 0, GetParam());
  }
};

TEST_P(ScheduleDue, DailyFiresOnceWithinAMinuteOnChosenDays) {
  Schedule s;
  s.Enabled = true;
  s.Target = "profile:p";
  s.At = "09:30";
  s.Daily = true;
  s.Days = {1, 2, 3, 4, 5};

  const common::Time slot = At(1, 9, 30, 0);
  for (const common::Time& now : {At(1, 9, 30, 0), At(1, 9, 30, 59), At(1, 9, 31, 0)}) {
    auto due = s.Due(now);
    EXPECT_TRUE(due.fires) << common::FormatRFC3339(now);
    EXPECT_TRUE(due.slot.Equal(slot)) << common::FormatRFC3339(due.slot);
  }
  for (const common::Time& now : {At(1, 9, 29, 59), At(1, 9, 31, 1)}) {
    EXPECT_FALSE(s.Due(now).fires) << common::FormatRFC3339(now);
  }
  EXPECT_FALSE(s.Due(common::FromCivil(2023, 12, 31, 9, 30, 10, 0, GetParam())).fires);  // a Sunday

  s.LastFire = s.Due(At(1, 9, 30, 5)).slot;
  EXPECT_FALSE(s.Due(At(1, 9, 30, 30)).fires);
  EXPECT_TRUE(s.Due(At(2, 9, 30, 30)).fires);  // Tuesday's slot is new

  s.Days.clear();
  s.LastFire = {};
  EXPECT_TRUE(s.Due(common::FromCivil(2023, 12, 31, 9, 30, 10, 0, GetParam())).fires);
}

TEST_P(ScheduleDue, OneOffFiresOnceUpToAMinuteLate) {
  Schedule s;
  s.Enabled = true;
  s.Target = "macro:m";
  s.At = "2024-01-01T12:00:00Z";
  const common::Time slot = common::FromCivil(2024, 1, 1, 12, 0, 0, 0, 0);
  EXPECT_TRUE(s.Due(slot.AddNs(30'000'000'000)).fires);
  EXPECT_FALSE(s.Due(slot.AddNs(61'000'000'000)).fires);
  EXPECT_FALSE(s.Due(slot.AddNs(-1)).fires);
  s.LastFire = slot;
  EXPECT_FALSE(s.Due(slot.AddNs(30'000'000'000)).fires);
}

TEST_P(ScheduleDue, DisabledOrUnreadableNeverFires) {
  Schedule s;
  s.Target = "macro:m";
  s.At = "09:30";
  s.Daily = true;
  EXPECT_FALSE(s.Due(At(1, 9, 30, 0)).fires);
  s.Enabled = true;
  s.At = "9h30";
  EXPECT_FALSE(s.Due(At(1, 9, 30, 0)).fires);
  s.Daily = false;
  EXPECT_FALSE(s.Due(At(1, 9, 30, 0)).fires);
}

// Offsets: UTC and a fixed zone east of it (the slot is taken in now's zone either way).
INSTANTIATE_TEST_SUITE_P(Zones, ScheduleDue, ::testing::Values(0, 2 * 3600, -5 * 3600));

// A daily slot in the hour that happens twice (clocks going back in the local zone) fires once, at
// the first 02:30, whether or not another schedule's slot is worked out in between.
TEST(Schedule, DailySlotInTheRepeatedHourFiresOnceInTheLocalZone) {
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0 && !std::getenv("TZDIR")) {
    GTEST_SKIP() << "no zoneinfo for Europe/Berlin on this machine";
  }
  std::optional<std::string> old_tz;
  if (const char* v = std::getenv("TZ")) old_tz = v;
  setenv("TZ", "Europe/Berlin", 1);
  Schedule night;
  night.Enabled = true;
  night.Target = "profile:p";
  night.At = "02:30";
  night.Daily = true;
  Schedule noon = night;
  noon.At = "12:00";
  for (bool noon_first : {false, true}) {
    SCOPED_TRACE(noon_first ? "the other schedule first" : "the other schedule after");
    night.LastFire = {};
    std::vector<std::string> fired;
    // Every 20 s from 01:00 (+02:00) to 03:30 (+01:00) on the night the clocks go back.
    const common::Time from = *common::ParseRFC3339("2026-10-24T23:00:00Z");
    for (int64_t i = 0; i <= 3 * 3600 / 20; i++) {
      const common::Time now = from.AddNs(i * 20'000'000'000).Local();
      if (noon_first) (void)noon.Due(now);
      const Schedule::DueResult due = night.Due(now);
      if (!noon_first) (void)noon.Due(now);
      if (due.fires) {
        fired.push_back(common::FormatRFC3339(due.slot));
        night.LastFire = due.slot;
      }
    }
    EXPECT_EQ(fired, std::vector<std::string>{"2026-10-25T02:30:00+02:00"});
  }
  if (old_tz) {
    setenv("TZ", old_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(Schedule, JsonRoundTrip) {
  Schedule s;
  s.ID = "s1";
  s.Enabled = true;
  s.Target = "profile:p";
  s.At = "07:15";
  s.Daily = true;
  auto text = json::EncodeText(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"s1","enabled":true,"target":"profile:p","at":"07:15","daily":true,)"
            R"("lastFire":"0001-01-01T00:00:00Z"})");
  s.Days = {0, 6};
  s.LastFire = common::FromCivil(2024, 6, 1, 7, 15, 0, 0, 3600);
  text = json::EncodeText(s);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("days":[0,6],"lastFire":"2024-06-01T07:15:00+01:00")"), std::string::npos) << *text;
  Schedule back;
  ASSERT_FALSE(json::DecodeText(*text, back));
  EXPECT_EQ(back.Days, s.Days);
  EXPECT_TRUE(back.LastFire.Equal(s.LastFire));
  EXPECT_EQ(back.LastFire.offset_sec, 3600);
}

TEST(HistoryEntry, JsonKeysAndOmissions) {
  HistoryEntry e;
  e.Kind = "clicker";
  e.Started = common::FromCivil(2024, 2, 3, 4, 5, 6, 0, 0);
  e.Ended = e.Started.AddNs(1'500'000'000);
  e.Reason = "Finished";
  e.Clicks = 10;
  e.Actions = 10;
  e.MeanLate = 1.25;
  e.P95Late = 3;
  e.MaxLate = 40.5;
  auto text = json::EncodeText(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"kind":"clicker","started":"2024-02-03T04:05:06Z","ended":"2024-02-03T04:05:07.5Z",)"
            R"("reason":"Finished","clicks":10,"actions":10,"meanLateUs":1.25,"p95LateUs":3,"maxLateUs":40.5})");
  e.Name = "Fast";
  e.Skipped = 2;
  e.Scheduled = true;
  text = json::EncodeText(e);
  ASSERT_TRUE(text.ok());
  HistoryEntry back;
  ASSERT_FALSE(json::DecodeText(*text, back));
  EXPECT_EQ(back.Name, "Fast");
  EXPECT_EQ(back.Skipped, 2);
  EXPECT_TRUE(back.Scheduled);
  EXPECT_DOUBLE_EQ(back.MaxLate, 40.5);
  EXPECT_TRUE(back.Ended.Equal(e.Ended));
}

}  // namespace
}  // namespace tapmill::model
