#include "engines/tapmill/importer/dravle.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/time.h"

namespace tapmill::importer {
namespace {

using model::Button;
using model::RecEvent;
using model::RecKind;

std::string File(const std::string& events, const std::string& extra = "") {
  return R"({"version": 1)" + extra + R"(, "events": [)" + events + "]}";
}

TEST(DravleTest, ConvertsEveryKind) {
  auto c = ConvertDravle(File(R"(
      {"kind": "mouseMove", "delayMs": 5, "x": 10.5, "y": -3.5},
      {"kind": "mouseDown", "delayMs": 1, "x": 1, "y": 2, "button": 1, "clickState": 7},
      {"kind": "mouseDrag", "x": 3, "y": 4, "button": 5, "clickState": 2},
      {"kind": "mouseUp", "x": 3, "y": 4, "button": 0, "clickState": 0},
      {"kind": "scroll", "x": 9, "y": 8, "scrollX": -3, "scrollY": 120},
      {"kind": "keyDown", "keyCode": 0, "flags": 1179648, "x": 50, "y": 60},
      {"kind": "keyUp", "keyCode": 0, "flags": 131076},
      {"kind": "flagsChanged", "keyCode": 56, "isDown": false, "flags": 8454144},
      {"kind": "flagsChanged", "keyCode": 56}
  )"));
  ASSERT_TRUE(c.Err.ok()) << c.Err.Message();
  EXPECT_TRUE(c.Warnings.empty());
  const model::Recording& r = c.Recording;
  EXPECT_EQ(r.Format, "tapreel");
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.Source, "dravle v1");
  EXPECT_EQ(r.OS, "darwin");
  EXPECT_TRUE(r.ID.empty() && r.Name.empty());
  ASSERT_TRUE(r.Events.has_value());
  const std::vector<RecEvent> want = {
      {.Kind = RecKind::kMouseMove, .DelayMs = 5, .X = 11, .Y = -4},
      {.Kind = RecKind::kMouseDown, .Button = Button::kRight, .DelayMs = 1, .X = 1, .Y = 2, .Clicks = 3},
      {.Kind = RecKind::kMouseDrag, .Button = Button::kLeft, .X = 3, .Y = 4, .Clicks = 1},
      {.Kind = RecKind::kMouseUp, .Button = Button::kLeft, .X = 3, .Y = 4, .Clicks = 1},
      {.Kind = RecKind::kScroll, .Pixel = true, .X = 9, .Y = 8, .ScrollX = -3, .ScrollY = 120},
      {.Kind = RecKind::kKeyDown, .Usage = 0x04, .Mods = 0x41},  // generic Shift and Command; no position
      {.Kind = RecKind::kKeyUp, .Usage = 0x04, .Mods = 0x02},    // right Shift
      {.Kind = RecKind::kKeyUp, .Usage = 0xE1, .Mods = 0x900},   // Caps Lock and fn flags
      {.Kind = RecKind::kKeyDown, .Usage = 0xE1},
  };
  EXPECT_EQ(*r.Events, want);
}

TEST(DravleTest, DroppedEventsCarryTheirDelay) {
  auto c = ConvertDravle(File(R"(
      {"kind": "tap", "delayMs": 10},
      {"kind": "keyDown", "keyCode": 70000, "delayMs": 20},
      {"kind": "mouseMove", "delayMs": 30},
      {"kind": "mouseMove", "delayMs": -5},
      {"kind": "keyDown", "keyCode": -1, "delayMs": 99},
      {"kind": "keyDown", "keyCode": 160, "delayMs": 1},
      {"kind": "", "delayMs": 2}
  )"));
  ASSERT_TRUE(c.Err.ok()) << c.Err.Message();
  EXPECT_EQ(c.Warnings, (std::vector<std::string>{
                            "event 1: unknown kind \"tap\"; dropped",
                            "event 2: macOS key code 70000 has no HID usage; dropped",
                            "event 5: macOS key code -1 has no HID usage; dropped",
                            "event 6: macOS key code 160 has no HID usage; dropped",
                            "event 7: unknown kind \"\"; dropped",
                        }));
  ASSERT_EQ(c.Recording.Events->size(), 2u);
  EXPECT_EQ((*c.Recording.Events)[0].DelayMs, 60);
  EXPECT_EQ((*c.Recording.Events)[1].DelayMs, 0);  // the trailing dropped events' delays are lost
}

// Delays of dropped events add up; a hostile file must not overflow the sum.
TEST(DravleTest, HugeDelaysSaturate) {
  auto c = ConvertDravle(File(R"(
      {"kind": "x", "delayMs": 9223372036854775807},
      {"kind": "x", "delayMs": 9223372036854775807},
      {"kind": "mouseMove", "delayMs": 9223372036854775807}
  )"));
  ASSERT_TRUE(c.Err.ok()) << c.Err.Message();
  EXPECT_EQ((*c.Recording.Events)[0].DelayMs, model::kMaxRecDelayMs);
}

TEST(DravleTest, FileLevelErrors) {
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {R"({"version": 2, "events": []})", ".dravle: version 2 is not 1"},
      {R"({"events": []})", ".dravle: version 0 is not 1"},
      {"null", ".dravle: version 0 is not 1"},
      {R"({"version": 2, "events": [{"kind": 5}]})", ""},  // the shape error comes first
      {"", ""},
      {"[]", ""},
      {R"({"version": 1, "events": {}})", ""},
      {R"({"version": 1, "events": [{"flags": -1}]})", ""},
      {R"({"version": 1, "events": [{"keyCode": 1e300}]})", ""},
      {R"({"version": 1, "events": [{"x": 1e999}]})", ""},
      {R"({"version": 1.5})", ""},
  };
  for (const auto& c : cases) {
    DravleConversion got = ConvertDravle(c.file);
    ASSERT_FALSE(got.Err.ok()) << c.file;
    if (c.error.empty()) {
      EXPECT_EQ(got.Err.Message().rfind(".dravle: ", 0), 0u) << c.file << " -> " << got.Err.Message();
      EXPECT_EQ(got.Err.Message().find("is not 1"), std::string::npos) << c.file << " -> " << got.Err.Message();
    } else {
      EXPECT_EQ(got.Err.Message(), c.error) << c.file;
    }
    EXPECT_TRUE(got.Warnings.empty());
    EXPECT_FALSE(got.Recording.Events.has_value());
  }
}

TEST(DravleTest, EventLimit) {
  std::string events;
  events.reserve(2'000'001 * 3);
  for (size_t i = 0; i < 2'000'000; ++i) events += i ? ",{}" : "{}";
  auto ok = ConvertDravle(File(events));
  // Events without a kind are dropped, each with a warning; the count is what is checked here.
  ASSERT_TRUE(ok.Err.ok()) << ok.Err.Message();
  EXPECT_EQ(ok.Warnings.size(), 2'000'000u);
  events += ",{}";
  auto over = ConvertDravle(File(events));
  EXPECT_EQ(over.Err.Message(), ".dravle: 2000001 events is too many");
  EXPECT_TRUE(over.Warnings.empty());
}

// Events are read one at a time: a file of far more events than the limit costs a small part of
// its own size in memory on top of the text, never a tree of all its values. Measured in a child
// process: the growth of its peak while it converts.
TEST(DravleTest, HugeFilesAreReadInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory: peaks say nothing here";
#else
  constexpr size_t kEvents = 20'000'000;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first event fails, so nothing is kept: what the conversion costs is the reading.
    std::string file = R"({"version": 1, "events": [{"kind":5})";
    file.reserve(kEvents * 2 + 64);
    for (size_t i = 1; i < kEvents; ++i) file += ",0";
    file += "]}";
    struct rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const DravleConversion c = ConvertDravle(file);
    struct rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    const bool ok = c.Err.Message() == ".dravle: json: cannot unmarshal number into events[0].kind of type string";
    if (!ok) std::fprintf(stderr, "error: %s\n", c.Err.Message().c_str());
    // A quarter of the text's 40 MB; a tree of 20 million values takes several times the text.
    const long bound_kib = static_cast<long>(file.size() / 4 / 1024);
    if (grown_kib >= bound_kib) std::fprintf(stderr, "peak grew by %ld KiB (bound %ld KiB)\n", grown_kib, bound_kib);
    ::_exit(!ok ? 1 : grown_kib >= bound_kib ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: memory grew with the file";
#endif
}

TEST(DravleTest, EmptyEventList) {
  for (const char* f : {R"({"version": 1, "events": []})", R"({"version": 1})", R"({"version": 1, "events": null})"}) {
    auto c = ConvertDravle(f);
    ASSERT_TRUE(c.Err.ok()) << c.Err.Message();
    EXPECT_TRUE(c.Warnings.empty());
    ASSERT_TRUE(c.Recording.Events.has_value());
    EXPECT_TRUE(c.Recording.Events->empty());
  }
}

TEST(DravleTest, CreationTime) {
  const struct {
    std::string created;  // the createdAt member, or empty for none
    std::string want;     // RFC 3339, or "now"
  } cases[] = {
      {R"(, "createdAt": 0)", "2001-01-01T00:00:00Z"},
      {R"(, "createdAt": null)", "2001-01-01T00:00:00Z"},
      {R"(, "createdAt": 86400)", "2001-01-02T00:00:00Z"},
      {R"(, "createdAt": -0.5)", "2000-12-31T23:59:59.5Z"},
      {R"(, "createdAt": "2024-03-01T10:20:30+02:00")", "2024-03-01T10:20:30+02:00"},
      {R"(, "createdAt": 9.5e9)", "1708-09-22T00:12:43.145224192Z"},  // past 64-bit nanoseconds
      {R"(, "createdAt": 1e10)", "now"},
      {R"(, "createdAt": 1e400)", "now"},
      {R"(, "createdAt": "yesterday")", "now"},
      {R"(, "createdAt": "86400")", "now"},
      {R"(, "createdAt": [1])", "now"},
      {"", "now"},
  };
  for (const auto& c : cases) {
    const common::Time before = common::NowUTC();
    auto got = ConvertDravle(File("", c.created));
    const common::Time after = common::NowUTC();
    ASSERT_TRUE(got.Err.ok()) << c.created << ": " << got.Err.Message();
    const common::Time t = got.Recording.CreatedAt;
    if (c.want == "now") {
      EXPECT_FALSE(t.Before(before) || t.After(after)) << c.created << " -> " << common::FormatRFC3339(t);
    } else {
      EXPECT_EQ(common::FormatRFC3339(t), c.want) << c.created;
    }
  }
}

}  // namespace
}  // namespace tapmill::importer
