#include "engines/tapmill/core/recording_files.h"

#include <gtest/gtest.h>

namespace tapmill::core {
namespace {

macro::Step Op(std::string op) {
  macro::Step s;
  s.Op = std::move(op);
  return s;
}

macro::Step Plays(std::string id, bool disabled = false) {
  macro::Step s = Op(std::string(macro::kOpRunRecording));
  s.Recording = std::move(id);
  s.Disabled = disabled;
  return s;
}

macro::Macro Mac(std::string id, std::string name, std::vector<macro::Step> steps) {
  macro::Macro m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Steps = std::move(steps);
  return m;
}

model::Profile Prof(std::string id, std::string name, std::string kind, std::string rec) {
  model::Profile p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = std::move(kind);
  p.Recording = std::move(rec);
  return p;
}

TEST(RecordingFiles, UsersInStoredOrderAtAnyDepth) {
  // runRecording nested in the else branch of an if inside a loop, disabled: still a user.
  macro::Step iff = Op("if");
  iff.Else = {Plays("r1", true)};
  macro::Step loop = Op("loop");
  loop.Steps = {Op("wait"), iff};
  const std::vector<macro::Macro> macros = {Mac("m1", "Deep", {loop}), Mac("m2", "Other", {Plays("r2")}),
                                            Mac("m3", "Say \"hi\"", {Plays("r1")})};
  const std::vector<model::Profile> profiles = {Prof("p1", "Clicks", "clicker", "r1"), Prof("p2", "Replay", "playback", "r1")};
  auto users = RecordingUsers(profiles, macros, "r1");
  EXPECT_EQ(users, (std::vector<RecordingUser>{{"profile", "p2", "Replay"}, {"macro", "m1", "Deep"},
                                               {"macro", "m3", "Say \"hi\""}}));
  EXPECT_EQ(UsersText(users), R"(the profile "Replay", the macro "Deep" and the macro "Say \"hi\"")");
  EXPECT_EQ(UsersText({users[0]}), R"(the profile "Replay")");
  EXPECT_EQ(UsersText({users[0], users[1]}), R"(the profile "Replay" and the macro "Deep")");
  EXPECT_TRUE(RecordingUsers(profiles, macros, "r3").empty());
}

TEST(RecordingFiles, DeepNestingIsWalkedWithoutRecursion) {
  macro::Step s = Plays("deep");
  for (int i = 0; i < 100000; ++i) {
    macro::Step outer = Op("loop");
    outer.Steps.push_back(std::move(s));
    s = std::move(outer);
  }
  std::vector<macro::Step> steps;
  steps.push_back(std::move(s));
  EXPECT_TRUE(StepsPlay(steps, "deep"));
  EXPECT_FALSE(StepsPlay(steps, "other"));
  // Free the chain iteratively too, so the test itself does not recurse 100,000 levels.
  while (!steps.empty()) {
    std::vector<macro::Step> next = std::move(steps.back().Steps);
    steps = std::move(next);
  }
}

TEST(RecordingFiles, NamesAndPaths) {
  const std::pair<const char*, const char*> names[] = {
      {"/home/u/clicks.dravle", "clicks"}, {"archive.old.tapreel", "archive.old"}, {"/tmp/plain", "plain"},
      {"/tmp/dir.v2/plain", "plain"},      {"/tmp/.tapreel", ""},                   {"", ""},
  };
  for (auto [path, want] : names) EXPECT_EQ(NameFromPath(path), want) << path;

  const std::pair<const char*, const char*> exports[] = {
      {"/x/out.json", "/x/out.json.tapreel"}, {"/x/OUT.TAPREEL", "/x/OUT.TAPREEL"},
      {"/x/a.tapreel", "/x/a.tapreel"},       {"/x/a.tapree", "/x/a.tapree.tapreel"},
  };
  for (auto [path, want] : exports) EXPECT_EQ(ExportPath(path), want) << path;

  EXPECT_EQ(DefaultRecordingName(common::FromCivil(2026, 5, 4, 9, 7, 59, 0, 2 * 3600)), "Recording 2026-05-04 09:07");
}

TEST(RecordingFiles, MetaJson) {
  model::Recording r;
  r.Name = "n";
  r.Events = std::vector<model::RecEvent>(3);
  (*r.Events)[1].DelayMs = 40;
  (*r.Events)[2].DelayMs = 2;
  r.CreatedAt = common::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0);
  RecordingMeta m = MetaOf("abc", r);
  EXPECT_EQ(*common::json::EncodeText(m),
            R"({"id":"abc","name":"n","events":3,"totalMs":42,"createdAt":"2026-01-02T03:04:05Z"})");
  m.UsedBy = {{"macro", "m", "M"}};
  EXPECT_EQ(*common::json::EncodeText(m), R"({"id":"abc","name":"n","events":3,"totalMs":42,)"
                                          R"("createdAt":"2026-01-02T03:04:05Z","usedBy":[{"kind":"macro","id":"m","name":"M"}]})");
}

}  // namespace
}  // namespace tapmill::core
