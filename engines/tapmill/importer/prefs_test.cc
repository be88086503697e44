#include "engines/tapmill/importer/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engines/tapmill/importer/read_file.h"

namespace tapmill::importer {
namespace {

std::string TestdataPath(const std::string& name) {
  return std::string(TAPMILL_SOURCE_DIR) + "/engines/tapmill/importer/testdata/" + name;
}

std::string Fixture(const std::string& name) {
  std::ifstream f(TestdataPath(name), std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(PrefsTest, RealisticPreferencesInBothForms) {
  for (const char* name : {"prefs.bplist", "prefs.xml", "prefs_strings.xml"}) {
    SCOPED_TRACE(name);
    auto r = ReadCorvelPrefs(TestdataPath(name));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->Warnings.empty());

    ASSERT_TRUE(r->Clicker.has_value());
    const model::ClickSettings& c = *r->Clicker;
    EXPECT_EQ(c.IntervalSecs, 1);
    EXPECT_EQ(c.IntervalMillis, 250);
    EXPECT_EQ(c.ClickType, model::ClickType::kDouble);
    EXPECT_EQ(c.Button, model::Button::kRight);
    EXPECT_EQ(c.RepeatMode, "times");
    EXPECT_EQ(c.RepeatCount, 25);
    EXPECT_EQ(c.CursorMode, "list");
    EXPECT_EQ(c.DurationMins, 5);
    ASSERT_TRUE(c.Points.has_value());
    EXPECT_EQ(*c.Points, (std::vector<model::Point>{{"left", 100, 201, 50}, {"move", -11, 11, 0}}));

    ASSERT_TRUE(r->Recorder.has_value());
    EXPECT_FALSE(r->Recorder->RecordKeyboard);
    EXPECT_TRUE(r->Recorder->RecordMouseMovement);
    EXPECT_EQ(r->Recorder->FixedDelayMs, 75);
    EXPECT_EQ(r->Recorder->PlaybackRepeatCount, 3);
    EXPECT_EQ(r->Recorder->PlaybackSpeed, 2.0);

    EXPECT_EQ(r->Hotkeys, (model::HotkeyMap{{"start", model::Combo{0x16, 0x54}}, {"stop", model::Combo{0x29, 0}}}));
  }
}

TEST(PrefsTest, FileLevelOutcomes) {
  auto none = ParseCorvelPrefs(Fixture("prefs_none.bplist"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, CorvelPrefs{});
  EXPECT_EQ(common::json::EncodeText(*none).value(), "{}");

  auto list = ParseCorvelPrefs(Fixture("prefs_list.bplist"));
  EXPECT_EQ(list.error().Message(), "preferences: the top level is not a dictionary");
  EXPECT_EQ(ParseCorvelPrefs("bplist00").error().Message(), "plist: malformed binary property list");
  EXPECT_EQ(ParseCorvelPrefs("<plist><foo/></plist>").error().Message(), "plist: unknown element <foo>");

  auto missing = ReadCorvelPrefs(TestdataPath("no-such-file.plist"));
  EXPECT_TRUE(common::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + TestdataPath("no-such-file.plist") + ": no such file or directory");
  EXPECT_TRUE(common::IsNotExist(ReadCorvelPrefs("").error()));
}

TEST(PrefsTest, BadEntriesBecomeWarnings) {
  auto r = ParseCorvelPrefs(Fixture("prefs_bad_entries.xml"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Clicker.has_value());
  EXPECT_FALSE(r->Recorder.has_value());
  EXPECT_TRUE(r->Hotkeys.empty());
  ASSERT_EQ(r->Warnings.size(), 4u);
  EXPECT_EQ(r->Warnings[0], "ClickSettings: not a data value");
  EXPECT_EQ(r->Warnings[1].rfind("RecorderSettings: ", 0), 0u) << r->Warnings[1];  // empty data is no JSON
  EXPECT_EQ(r->Warnings[2], "StartHotKey: hotkey: macOS key code 65536 has no HID usage");
  EXPECT_EQ(r->Warnings[3], "StopHotKey: hotkey: macOS key code 52 has no HID usage");
}

// A device that never ends must cost no more than the size limit: the reader stops one byte past
// it and the property-list reader refuses the file.
TEST(PrefsTest, EndlessFileIsRefusedAfterTheLimit) {
  EXPECT_EQ(ReadCorvelPrefs("/dev/zero").error().Message(), "plist: file too large");
  auto bytes = ReadLimited("/dev/zero", 1000);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 1001u);
  EXPECT_EQ(ReadLimited("/", 10).error().Message(), "read /: is a directory");
}

// Opening a FIFO never waits for a writer: without one the read fails at once; with one it is
// read as any file, up to the limit.
TEST(PrefsTest, NamedPipeWithoutAWriterFailsAtOnce) {
  char dir[] = "/tmp/tapmill-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/pipe.dravle";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<bool> done{false};
  common::Result<std::string> got = std::string();
  std::thread reader([&] {
    got = ReadLimited(fifo, 1000);
    done = true;
  });
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    ADD_FAILURE() << "ReadLimited is still waiting for a writer";
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // let it go
    if (w >= 0) ::close(w);
  }
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "open " + fifo + ": a named pipe that no process writes to");

  // A writer that keeps the pipe open: the reader stops one byte past the limit as for any file.
  const int w = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "0123456789abcdef", 16), 16);
  auto bytes = ReadLimited(fifo, 10);
  ::close(w);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, "0123456789a");
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST(PrefsTest, ClickSettingsConversion) {
  auto d = ConvertClickSettings("{}");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->IntervalMs(), 100);
  EXPECT_EQ(d->ClickType, model::ClickType::kSingle);
  EXPECT_EQ(d->Button, model::Button::kLeft);
  EXPECT_EQ(d->RepeatMode, "untilStopped");
  EXPECT_EQ(d->RepeatCount, 10);
  EXPECT_EQ(d->CursorMode, "current");
  EXPECT_TRUE(d->Points.has_value() && d->Points->empty());
  EXPECT_EQ(d->DurationMs(), 0);

  struct Case {
    std::string json;
    model::Button button;
    model::ClickType type;
  };
  const Case cases[] = {
      {R"({"button": 2})", model::Button::kMiddle, model::ClickType::kSingle},
      {R"({"button": 4})", model::Button::kForward, model::ClickType::kSingle},
      {R"({"button": 7})", model::Button::kLeft, model::ClickType::kSingle},
      {R"({"button": -1})", model::Button::kLeft, model::ClickType::kSingle},
      {R"({"clickKind": 1})", model::Button::kLeft, model::ClickType::kDouble},
      {R"({"clickKind": 2})", model::Button::kLeft, model::ClickType::kSingle},
      {R"({"BUTTON": 1})", model::Button::kRight, model::ClickType::kSingle},
  };
  for (const Case& c : cases) {
    auto r = ConvertClickSettings(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().Message();
    EXPECT_EQ(r->Button, c.button) << c.json;
    EXPECT_EQ(r->ClickType, c.type) << c.json;
  }

  auto pts = ConvertClickSettings(R"({"cursorMode": 1, "points": [
      {"action": 4, "x": 10.5, "y": -10.5}, {"action": 3}, {"action": 9, "x": 5e12, "delayMs": 7}]})");
  ASSERT_TRUE(pts.ok()) << pts.error().Message();
  ASSERT_EQ(pts->Points->size(), 3u);
  EXPECT_EQ((*pts->Points)[0], (model::Point{"move", 11, -11, 0}));
  EXPECT_EQ((*pts->Points)[1].Action, "double");
  EXPECT_EQ((*pts->Points)[2].Action, "left");
  EXPECT_LE((*pts->Points)[2].X, 1'000'000'000);
  EXPECT_GT((*pts->Points)[2].X, 0);

  for (const char* bad : {"", "[]", R"({"button": 1.5})", R"({"points": [{"x": "a"}]})", R"({"points": [{"x": 1e999}]})"}) {
    auto r = ConvertClickSettings(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("ClickSettings: ", 0), 0u) << r.error().Message();
  }
}

TEST(PrefsTest, RoundInt) {
  const struct {
    double in;
    int64_t out;
  } cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.4999, 2},
      {-10.5, -11},
      {5e12, 1'000'000'000},
      {-5e12, -1'000'000'000},
      {std::numeric_limits<double>::max(), 1'000'000'000},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundInt(c.in), c.out) << c.in;
}

TEST(PrefsTest, RecorderSettingsConversion) {
  auto d = ConvertRecorderSettings("{}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, model::DefaultRecorderSettings());
  auto r = ConvertRecorderSettings(R"({"recordScroll": false, "PLAYBACKSPEED": 0.5, "unknown": [1]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->RecordScroll);
  EXPECT_EQ(r->PlaybackSpeed, 0.5);
  EXPECT_TRUE(r->RecordKeyboard);
  EXPECT_EQ(ConvertRecorderSettings("{").error().Message().rfind("RecorderSettings: ", 0), 0u);
}

TEST(PrefsTest, HotKeyConversion) {
  struct Case {
    std::string json;
    std::string want;  // "usage/mods" or the error
  };
  const Case cases[] = {
      {R"({"keyCode": 1, "modifiers": 6400})", "22/84"},  // S with Command, Option, Control
      {R"({"keyCode": 0, "modifiers": 512})", "4/1"},     // Shift
      {R"({"keyCode": 0, "modifiers": 4294967295})", "4/85"},
      {R"({"keyCode": 122})", "58/0"},
      {R"({})", "4/0"},  // key code 0 is A
      {R"({"keyCode": 65536})", "hotkey: macOS key code 65536 has no HID usage"},
      {R"({"keyCode": -1})", "hotkey: macOS key code -1 has no HID usage"},
      {R"({"keyCode": 52})", "hotkey: macOS key code 52 has no HID usage"},
      {R"({"keyCode": 160})", "hotkey: macOS key code 160 has no HID usage"},
      {R"({"keyCode": -9223372036854775808})", "hotkey: macOS key code -9223372036854775808 has no HID usage"},
  };
  for (const Case& c : cases) {
    auto r = ConvertHotKey(c.json);
    std::string got = r.ok() ? std::to_string(r->Usage) + "/" + std::to_string(r->Mods) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.json;
  }
  // Numbers that do not fit their fields are the JSON reader's complaint, never converted.
  for (const char* bad : {R"({"keyCode": 1e30})", R"({"keyCode": 1.5})", R"({"modifiers": -1})",
                          R"({"modifiers": 4294967296})", "", "nul"}) {
    auto r = ConvertHotKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("hotkey: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("macOS key code"), std::string::npos) << r.error().Message();
  }
}

TEST(PrefsTest, PrefsPath) {
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  setenv("HOME", "/Users/someone/", 1);
  EXPECT_EQ(CorvelPrefsPath(), "/Users/someone/Library/Preferences/com.local.tapmill.plist");
  setenv("HOME", "", 1);
  EXPECT_EQ(CorvelPrefsPath(), "");
  unsetenv("HOME");
  EXPECT_EQ(CorvelPrefsPath(), "");
  if (saved) setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace tapmill::importer
