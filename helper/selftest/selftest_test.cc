#include "helper/selftest/selftest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helper/service/request.h"

namespace tapmill::helper::selftest {
namespace {

using service::Req;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(SelfTestReport, TextLinesPadStatusAndShowOnlyNonEmptyDetails) {
  const std::vector<Result> list = {{"keymap.vk-unique", "ok", ""},
                                    {"keymap.size", "ok", "119 keys"},
                                    {"layout", "skip", "Text Input Sources are not available here"},
                                    {"sched.order", "FAIL", "[1, 0]"}};
  const std::vector<std::string> lines = Lines(SelfTest::textReport(list, "qv-tapmill-input"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "qv-tapmill-input 1.2.0 self-test (pure logic: no event tap, no posting, no capture, "
            "no cursor, no pasteboard)");
  EXPECT_EQ(lines[1], "ok    keymap.vk-unique");
  EXPECT_EQ(lines[2], "ok    keymap.size: 119 keys");
  EXPECT_EQ(lines[3], "skip  layout: Text Input Sources are not available here");
  EXPECT_EQ(lines[4], "FAIL  sched.order: [1, 0]");
  EXPECT_EQ(lines[5], "2 passed, 1 failed, 1 skipped");
}

TEST(SelfTestReport, CountsByExactStatusText) {
  // Only the exact texts "FAIL" and "skip" count as failed or skipped.
  const std::vector<Result> list = {{"a.b", "ok", ""}, {"a.c", "fail", ""}, {"a.d", "SKIP", ""},
                                    {"a.e", "FAIL", ""}, {"a.f", "skip", ""}};
  const Counts c = SelfTest::count(list);
  EXPECT_EQ(c.passed, 3);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(c.skipped, 1);
}

TEST(SelfTestReport, JsonCarriesVerdictResultsAndTables) {
  struct Case {
    std::vector<Result> list;
    bool pass;
  };
  const std::vector<Case> cases = {
      {{{"a.ok", "ok", ""}}, true},
      {{{"a.ok", "ok", ""}, {"a.skip", "skip", "not here"}}, true},  // skips leave it passing
      {{{"a.ok", "ok", ""}, {"a.bad", "FAIL", "x \"y\""}}, false},
  };
  for (const Case& c : cases) {
    const std::string json = SelfTest::jsonReport(c.list);
    ASSERT_EQ(json.back(), '\n');
    EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
    std::optional<Req> r = Req::parse(json.substr(0, json.size() - 1));
    ASSERT_TRUE(r) << json;
    EXPECT_EQ(r->str("version"), "1.2.0");
    EXPECT_EQ(r->integer("proto"), 1);
    EXPECT_EQ(r->strs("caps"), (std::vector<std::string>{"sched", "grab"}));
    EXPECT_EQ(r->boolean("pass"), c.pass);
    const Counts n = SelfTest::count(c.list);
    EXPECT_EQ(r->integer("passed"), n.passed);
    EXPECT_EQ(r->integer("failed"), n.failed);
    EXPECT_EQ(r->integer("skipped"), n.skipped);
    const std::vector<Req> results = r->objs("results");
    ASSERT_EQ(results.size(), c.list.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].str("name"), c.list[i].name);
      EXPECT_EQ(results[i].str("status"), c.list[i].status);
      EXPECT_EQ(results[i].has("detail"), !c.list[i].detail.empty());
      if (!c.list[i].detail.empty()) {
        EXPECT_EQ(results[i].str("detail"), c.list[i].detail);
      }
    }
    EXPECT_EQ(r->str("keymapHash"), "59dcae0cfc93462b");
  }
  const std::string json = SelfTest::jsonReport({});
  EXPECT_THAT(json, HasSubstr("\"keys\":[[0,4],[1,22],"));
  EXPECT_THAT(json, HasSubstr("\"extras\":[[50,42],[70,105],"));
  EXPECT_THAT(json, HasSubstr("\"media\":[[0,233],[1,234],"));
  EXPECT_THAT(json, HasSubstr("\"special\":[[160,671],[131,674],[177,545],[176,207]]"));
  EXPECT_THAT(json, HasSubstr("\"results\":[]"));
}

TEST(SelfTestReport, ListTexts) {
  EXPECT_EQ(SelfTest::listText({}), "[]");
  EXPECT_EQ(SelfTest::listOf(std::vector<bool>{true, false}), "[true, false]");
  EXPECT_EQ(SelfTest::listOf(std::vector<int>{19, 3}), "[19, 3]");
  EXPECT_EQ(SelfTest::hex2(0), "0x00");
  EXPECT_EQ(SelfTest::hex2(0x1AB), "0x1AB");
}

// ---- The built helper ------------------------------------------------------------------------------

struct HelperRun {
  std::string out;
  int status = -1;
};

HelperRun Helper(const std::string& args, const std::string& env = "") {
  // Standard input is an empty file: the self-test never reads it.
  const std::string cmd = (env.empty() ? "" : "env " + env + " ") + std::string(TAPMILL_BIN_DIR) +
                          "/qv-tapmill-input " + args + " </dev/null";
  HelperRun r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The whole run on this machine: every case passes or is skipped with its reason, the text and
// JSON reports agree, and either order of the arguments gives the JSON report.
TEST(SelfTestProcess, RunsEveryGroupAndReportsInBothForms) {
  const HelperRun text = Helper("--selftest");
  ASSERT_EQ(text.status, 0) << text.out;
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines.front(), StartsWith("qv-tapmill-input 1.2.0 self-test (pure logic:"));
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("[0-9]+ passed, 0 failed, [0-9]+ skipped"));

  const std::vector<std::string> prefixes = {
      "keymap.",  "modifiers.", "media.",  "router.",    "hotkey.",    "wire.",  "wheel.",
      "clicks.",  "text.",      "edges.",  "clipboard.", "display.",   "layout", "identity.",
      "sched.queue-", "clock.", "sched.item", "stop.",   "sched.begin", "grab."};
  size_t next = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string name = lines[i].substr(6, lines[i].find(':') == std::string::npos
                                                    ? std::string::npos
                                                    : lines[i].find(':') - 6);
    EXPECT_TRUE(lines[i].rfind("ok    ", 0) == 0 || lines[i].rfind("skip  ", 0) == 0) << lines[i];
    while (next < prefixes.size() && name.rfind(prefixes[next], 0) == 0) ++next;
  }
  EXPECT_EQ(next, prefixes.size()) << "every group reported, in order:\n" << text.out;

  for (const char* args : {"--selftest --json", "--json --selftest"}) {
    const HelperRun json = Helper(args);
    ASSERT_EQ(json.status, 0) << json.out;
    ASSERT_EQ(Lines(json.out).size(), 1u) << json.out;
    std::optional<Req> r = Req::parse(Lines(json.out)[0]);
    ASSERT_TRUE(r) << json.out;
    EXPECT_TRUE(r->boolean("pass"));
    EXPECT_EQ(r->str("name"), "qv-tapmill-input");
    EXPECT_EQ(r->str("bundleId"), "com.quorvane.tapmill.input");
    EXPECT_EQ(r->str("product"), "QV Tapmill");
    EXPECT_EQ(static_cast<size_t>(r->integer("passed").value_or(0) +
                                  r->integer("skipped").value_or(0)),
              lines.size() - 2);
  }
}

// A desktop without the text input service's layouts and without event time stamps: the layout
// group reports exactly one skipped case, the event-stamp case is skipped and its unit case left
// out, and skips alone leave the run passing.
TEST(SelfTestProcess, SkipsWhatTheDesktopCannotGive) {
  const std::string path = ::testing::TempDir() + "selftest-bare-desktop.json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(R"({"layouts":{"installed":[{"id":"com.apple.keylayout.US","layoutData":false}]},)"
             R"("eventsFail":true})",
             f);
  std::fclose(f);
  const HelperRun run = Helper("--selftest", "TAPMILL_SIM_DESKTOP=" + path);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> skipped;
  bool unit = false;
  for (const std::string& line : Lines(run.out)) {
    if (line.rfind("skip  ", 0) == 0) skipped.push_back(line);
    if (line.find(" layout.") != std::string::npos) ADD_FAILURE() << line;
    unit = unit || line.find("time.event-unit") != std::string::npos;
  }
  ASSERT_EQ(skipped.size(), 2u) << run.out;
  EXPECT_EQ(skipped[0], "skip  layout: Text Input Sources are not available here");
  EXPECT_THAT(skipped[1], StartsWith("skip  time.event-stamp: no window server: events carry no "
                                     "time stamp here (assumed "));
  EXPECT_FALSE(unit);
  EXPECT_THAT(Lines(run.out).back(), ::testing::EndsWith(" passed, 0 failed, 2 skipped"));
}

}  // namespace
}  // namespace tapmill::helper::selftest
