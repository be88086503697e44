#include "engines/tapmill/plan/key_plan.h"

#include <gtest/gtest.h>

#include "engines/tapmill/plan/drain.h"
#include "engines/tapmill/plan/scripted_rand.h"

namespace tapmill::plan {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(KeyPress, ModifierOrderAndHeldBits) {
  struct Case {
    uint16_t usage;
    uint16_t mods;
    std::vector<Event> presses;
    std::vector<Event> releases;
  };
  const Case cases[] = {
      {4, 0x00, {KeyEvent(4, 0, true)}, {KeyEvent(4, 0, false)}},
      {4,
       0x41,
       {KeyEvent(225, 0x01, true), KeyEvent(227, 0x41, true), KeyEvent(4, 0x41, true)},
       {KeyEvent(4, 0x41, false), KeyEvent(227, 0x01, false), KeyEvent(225, 0x00, false)}},
      {4,
       0x05,
       {KeyEvent(224, 0x04, true), KeyEvent(225, 0x05, true), KeyEvent(4, 0x05, true)},
       {KeyEvent(4, 0x05, false), KeyEvent(225, 0x04, false), KeyEvent(224, 0x00, false)}},
      {4, 0x104, {KeyEvent(224, 0x04, true), KeyEvent(4, 0x04, true)}, {KeyEvent(4, 0x04, false), KeyEvent(224, 0, false)}},
      {40, 0x800, {KeyEvent(40, 0, true)}, {KeyEvent(40, 0, false)}},
      {4,
       0xFF,
       {KeyEvent(224, 0x04, true), KeyEvent(228, 0x0C, true), KeyEvent(225, 0x0D, true), KeyEvent(229, 0x0F, true),
        KeyEvent(226, 0x1F, true), KeyEvent(230, 0x3F, true), KeyEvent(227, 0x7F, true), KeyEvent(231, 0xFF, true),
        KeyEvent(4, 0xFF, true)},
       {KeyEvent(4, 0xFF, false), KeyEvent(231, 0x7F, false), KeyEvent(227, 0x3F, false), KeyEvent(230, 0x1F, false),
        KeyEvent(226, 0x0F, false), KeyEvent(229, 0x0D, false), KeyEvent(225, 0x0C, false), KeyEvent(228, 0x04, false),
        KeyEvent(224, 0x00, false)}},
  };
  for (const Case& c : cases) {
    auto [presses, releases] = KeyPress(c.usage, c.mods);
    EXPECT_EQ(presses, c.presses) << std::hex << c.mods;
    EXPECT_EQ(releases, c.releases) << std::hex << c.mods;
  }
}

model::KeySettings Settings() {
  model::KeySettings s = model::DefaultKeySettings();
  s.Usage = 4;
  s.Mods = 0x01;
  s.IntervalMillis = 100;
  return s;
}

TEST(KeyPlan, TypesTextOncePerCycle) {
  model::KeySettings s = Settings();
  s.Text = "hi";
  s.RepeatMode = "times";
  s.RepeatCount = 3;
  auto p = NewKeyPlan(s, 0, nullptr);
  std::vector<Action> got = Drain(*p, 0);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Events.size(), 1u);
    EXPECT_EQ(got[i].Events[0].Kind, "key");
    EXPECT_EQ(got[i].Events[0].Text, "hi");
    EXPECT_TRUE(got[i].Events[0].Down);
    EXPECT_EQ(got[i].Events[0].Usage, 0);
    EXPECT_EQ(got[i].At, static_cast<int64_t>(i) * 100 * kMs);
    EXPECT_EQ(got[i].Cycle, static_cast<int64_t>(i) + 1);
    EXPECT_TRUE(got[i].EndOfCycle);
    EXPECT_EQ(got[i].Index, -1);
    EXPECT_EQ(got[i].Clicks, 0);
    EXPECT_FALSE(got[i].HasPos);
  }
  EXPECT_EQ(p->Done().Reason, "Repeat count reached");
  EXPECT_EQ(p->Cycles(), 3);
}

TEST(KeyPlan, HoldReleasesAfterTheHoldTime) {
  model::KeySettings s = Settings();
  s.HoldMs = 80;
  s.IntervalMillis = 500;
  std::vector<Action> got = Drain(*NewKeyPlan(s, 0, nullptr), 0, 3);
  ASSERT_EQ(got.size(), 3u);
  auto [presses, releases] = KeyPress(4, 0x01);
  EXPECT_EQ(got[0].Events, presses);
  EXPECT_FALSE(got[0].EndOfCycle);
  EXPECT_EQ(got[1].Events, releases);
  EXPECT_EQ(got[1].At, 80 * kMs);
  EXPECT_EQ(got[1].Gap, 80 * kMs);
  EXPECT_TRUE(got[1].EndOfCycle);
  EXPECT_EQ(got[2].At, 580 * kMs);
  EXPECT_EQ(got[2].Cycle, 2);
}

TEST(KeyPlan, WithoutHoldPressesAndReleasesInOneAction) {
  std::vector<Action> got = Drain(*NewKeyPlan(Settings(), 0, nullptr), 0, 2);
  auto [presses, releases] = KeyPress(4, 0x01);
  std::vector<Event> both = presses;
  both.insert(both.end(), releases.begin(), releases.end());
  EXPECT_EQ(got[0].Events, both);
  EXPECT_TRUE(got[0].EndOfCycle);
  EXPECT_EQ(got[1].At, 100 * kMs);
}

TEST(KeyPlan, TimeLimitAndRandomInterval) {
  model::KeySettings s = Settings();
  s.IntervalMillis = 400;
  s.RandomMs = 100;
  s.DurationSecs = 1;
  ScriptedRand rand({}, {200 * kMs, 0, 200 * kMs});
  auto p = NewKeyPlan(s, 0, &rand);
  std::vector<Action> got = Drain(*p, 0);
  // Gaps 500, 300 ms: at 0, 500, 800; the next (1300 ms) is past the limit.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].At, 500 * kMs);
  EXPECT_EQ(got[2].At, 800 * kMs);
  EXPECT_EQ(p->Done().Reason, "Time limit reached");
  EXPECT_EQ(p->Done().EndTime, 1000 * kMs);
}

}  // namespace
}  // namespace tapmill::plan
