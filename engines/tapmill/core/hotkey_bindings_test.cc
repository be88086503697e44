#include "engines/tapmill/core/hotkey_bindings.h"

#include <gtest/gtest.h>

namespace tapmill::core {
namespace {

using model::Combo;

model::Profile Prof(std::string id, std::optional<Combo> hk) {
  model::Profile p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Kind = "clicker";
  p.Hotkey = hk;
  return p;
}

macro::Macro Mac(std::string id, std::optional<Combo> hk) {
  macro::Macro m;
  m.ID = std::move(id);
  m.Hotkey = hk;
  return m;
}

std::vector<std::string> Names(const std::vector<Binding>& bs) {
  std::vector<std::string> out;
  for (const Binding& b : bs) out.push_back(b.Name);
  return out;
}

TEST(HotkeyBindings, RankThenByteOrderDecidesWhoKeepsTheKeys) {
  const Combo a{0x04, 0x40};
  const model::HotkeyMap settings = {
      {"start", a},                 // loses to toggle
      {"toggle", Combo{0x04, 0x80}},  // right Command: the same keys as a
      {"stop", Combo{0x29, 0x54 | 0x02 | 0x100}},  // the failsafe keys plus Shift: other keys
      {"zeta", Combo{0x07, 0}},
      {"alpha", Combo{0x07, 0x100}},  // Caps Lock is ignored: same as zeta, and alpha sorts first
      {"record", Combo{0x29, 0x08 | 0x20 | 0x80}},  // right-side failsafe
  };
  const std::vector<model::Profile> profiles = {Prof("p1", Combo{0x09, 0x01}), Prof("p1", Combo{0x0A, 0}),
                                                Prof("p0", Combo{0, 0x40})};
  const std::vector<macro::Macro> macros = {Mac("m1", Combo{0x09, 0x02}), Mac("m2", std::nullopt)};
  ResolvedBindings r = ResolveBindings(settings, profiles, macros);
  EXPECT_EQ(Names(r.Accepted), (std::vector<std::string>{"stop", "toggle", "alpha", "macro:m1", "failsafe"}))
      << "the stop binding carries Caps Lock and right Shift, so it is not the failsafe";
  EXPECT_EQ(r.Accepted.back().Keys, kFailsafeCombo);
  EXPECT_EQ(r.Conflicts, (std::vector<HotkeyConflict>{
                             {"start", "toggle", "the same keys are already bound"},
                             {"record", "failsafe", "these keys are the fixed failsafe"},
                             {"profile:p1", "macro:m1", "the same keys are already bound"},
                             {"zeta", "alpha", "the same keys are already bound"},
                         }));
}

TEST(HotkeyBindings, StopOnTheFailsafeIsAConflictButTheFailsafeStays) {
  ResolvedBindings r = ResolveBindings({{"stop", Combo{0x29, 0x04 | 0x10 | 0x40}}}, {}, {});
  EXPECT_EQ(Names(r.Accepted), (std::vector<std::string>{"failsafe"}));
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0], (HotkeyConflict{"stop", "failsafe", "these keys are the fixed failsafe"}));
  EXPECT_EQ(*common::json::EncodeText(r.Conflicts), R"([{"id":"stop","with":"failsafe","reason":"these keys are the fixed failsafe"}])");
  EXPECT_EQ(*common::json::EncodeText(HotkeyConflict{"x", "", "r"}), R"({"id":"x","reason":"r"})");
}

TEST(HotkeyBindings, RegistrationFoldsModifiersAndSortsById) {
  std::vector<Binding> acc = {{"toggle", Combo{0x3F, 0x02 | 0x08 | 0x20 | 0x80 | 0x100 | 0x800}},
                              {"failsafe", kFailsafeCombo},
                              {"macro:x", Combo{0x05, 0x01 | 0x02}}};
  EXPECT_EQ(RegistrationList(acc), (std::vector<HotkeyKey>{
                                       {"failsafe", 0x29, 0x54}, {"macro:x", 0x05, 0x01}, {"toggle", 0x3F, 0x55}}));
}

TEST(HotkeyBindings, ProbingKeepsEveryKeyTheBackendTakes) {
  const std::vector<HotkeyKey> list = {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}, {"d", 4, 0}, {"e", 5, 0}};
  std::vector<std::vector<std::string>> calls;
  const common::Error refusal = common::Error::New("key 3 is taken");
  auto reg = [&](const std::vector<HotkeyKey>& keys) {
    std::vector<std::string> ids;
    for (const HotkeyKey& k : keys) ids.push_back(k.ID);
    calls.push_back(ids);
    for (const HotkeyKey& k : keys) {
      if (k.Usage == 3) return refusal;
    }
    return common::Error();
  };
  std::vector<std::string> warnings;
  auto refused = RegisterProbing(list, reg, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(refused, (std::vector<HotkeyConflict>{{"c", "", "the system refused these keys: key 3 is taken"}}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_TRUE(warnings.empty());

  // A backend that takes everything is asked once.
  calls.clear();
  EXPECT_TRUE(RegisterProbing(list, [&](const std::vector<HotkeyKey>&) { calls.push_back({}); return common::Error(); }, nullptr).empty());
  EXPECT_EQ(calls.size(), 1u);

  // A backend that refuses even the empty list: every key is refused, and the last failure logged.
  auto none = RegisterProbing(list, [](const std::vector<HotkeyKey>&) { return common::Error::New("no"); },
                              [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(none.size(), 5u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"hotkeys: no"}));
}

TEST(HotkeyBindings, StopKeysAndView) {
  EXPECT_EQ(StopKeys({{"toggle", Combo{0x3F, 0x80}}, {"stop", Combo{0x13, 0x20}}, {"start", Combo{1, 0}}}),
            (std::vector<HotkeyKey>{{"stop", 0x13, 0x10}, {"toggle", 0x3F, 0x40}}));
  EXPECT_TRUE(StopKeys({{"stop", Combo{0, 0x40}}}).empty());

  HotkeyView v = MakeHotkeyView({{"stop", Combo{0x13, 0x50}}}, "darwin", {});
  EXPECT_EQ(*common::json::EncodeText(v),
            R"({"bindings":{"stop":{"usage":19,"mods":80}},"display":{"stop":"⌥⌘P"},)"
            R"("defaults":{"start":{"usage":22,"mods":80},"stop":{"usage":19,"mods":80}},)"
            R"("failsafe":{"usage":41,"mods":84},"failsafeDisplay":"⌃⌥⌘Esc","conflicts":[]})");
  HotkeyView l = MakeHotkeyView({}, "linux", {});
  EXPECT_EQ(l.Defaults, (model::HotkeyMap{{"toggle", Combo{0x3F, 0}}, {"stop", Combo{0x40, 0}}}));
}

}  // namespace
}  // namespace tapmill::core

namespace tapmill::core {
namespace {

TEST(HotkeyBindings, WhatAPressDoes) {
  using K = HotkeyAction;
  struct Case {
    const char* id;
    bool only_stop, run, rec;
    HotkeyAction want;
  };
  const K stop_run{K::kStopRun, "Stopped by the Stop key", ""};
  const Case cases[] = {
      {"stop", false, false, false, {K::kStopEverywhere, "Stopped by the Stop key", ""}},
      {"stop", true, false, false, {K::kStopEverywhere, "Stopped by the Stop key", ""}},
      {"failsafe", true, true, false, {K::kStopEverywhere, "Stopped by the failsafe keys", ""}},
      {"start", false, true, false, {}},
      {"start", false, false, false, {K::kStartTarget, "", "clicker"}},
      {"toggle", false, true, false, stop_run},
      {"toggle", false, false, false, {K::kStartTarget, "", "clicker"}},
      {"record", false, false, true, {K::kStopRecorder, "Stopped", ""}},
      {"record", false, true, false, {K::kStartRecorder, "", ""}},
      {"play", false, false, false, {K::kStartTarget, "", "playback"}},
      {"play", false, true, false, stop_run},
      {"macro:m1", false, false, false, {K::kStartTarget, "", "macro:m1"}},
      {"profile:p", false, true, false, stop_run},
      {"released", false, false, false, {}},
      // Engines of the command-line tools start nothing.
      {"start", true, false, false, {}},
      {"record", true, false, false, {}},
      {"toggle", true, false, false, {}},
      {"toggle", true, true, false, stop_run},
      {"macro:m1", true, true, false, stop_run},
      {"record", true, true, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideHotkey(c.id, c.only_stop, c.run, c.rec, "clicker"), c.want)
        << c.id << " only_stop=" << c.only_stop << " run=" << c.run;
  }
}

}  // namespace
}  // namespace tapmill::core
