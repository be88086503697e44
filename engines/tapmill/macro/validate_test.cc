#include "engines/tapmill/macro/validate.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "engines/tapmill/macro/step_builder.h"

namespace tapmill::macro {
namespace {

using Errors = std::vector<std::string>;

Validation Check(std::vector<Step> steps, const std::map<std::string, Macro>* stored = nullptr) {
  return Validate(stored, MacroOf("self", std::move(steps)));
}

TEST(Validate, EmptyMacroIsValid) {
  Macro m;
  m.Normalize();
  const Validation v = Validate(nullptr, m);
  EXPECT_TRUE(v.OK);
  EXPECT_TRUE(v.Errors.empty());
  EXPECT_EQ(v.Steps, 0);
  EXPECT_EQ(*common::json::EncodeText(v), R"({"ok":true,"steps":0})");
}

TEST(Validate, ChecksEachOperation) {
  struct Case {
    const char* name;
    Step step;
    Errors want;
  } cases[] = {
      {"if without cond", S("if"), {"step 1: no condition"}},
      {"waitFor without cond", S("waitFor"), {"step 1: no condition"}},
      {"set without counter", S("set"), {"step 1: no counter"}},
      {"key without usage", S("key"), {"step 1: no key"}},
      {"key action", S("key").Usage(4).Action("tap"), {"step 1: key action \"tap\" is not press, down or up"}},
      {"key press", S("key").Usage(4).Action("press"), {}},
      {"move with only y", S("move").Y(3), {"step 1: a move needs x and y"}},
      {"type nothing", S("type"), {"step 1: no text to type"}},
      {"wait -1", S("wait").Ms(-1), {"step 1: wait out of range"}},
      {"wait a day", S("wait").Ms(86'400'000), {}},
      {"wait a day and 1 ms", S("wait").Ms(86'400'001), {"step 1: wait out of range"}},
      {"call nothing", S("call"), {"step 1: no macro to call"}},
      {"goto nothing", S("goto"), {"step 1: goto needs a label", "goto \"\": no such label"}},
      {"loop 0", S("loop").Count(0), {"step 1: loop count must be 1..1000000"}},
      {"loop too many", S("loop").Count(1'000'001), {"step 1: loop count must be 1..1000000"}},
      {"click clicks 0", S("click").Clicks(0), {}},
      {"click clicks 4", S("click").Clicks(4), {"step 1: clicks must be 1, 2 or 3"}},
      {"click clicks -1", S("click").Clicks(-1), {"step 1: clicks must be 1, 2 or 3"}},
      {"click button 6", S("click").Button(6), {"step 1: unknown button"}},
      {"click only x", S("click").X(5), {"step 1: give both x and y, or neither"}},
      {"label without name", S("label"), {"step 1: a label needs a name"}},
      {"loopFor 0", S("loopFor").Ms(0), {"step 1: loop-for needs a duration"}},
      {"ifCounter pixel", S("ifCounter").If(PixelCond(1, 1, "#000000")), {"step 1: if-counter needs a counter condition"}},
      {"ifCounter nameless", S("ifCounter").If(CounterCond("", "==", 1)), {"step 1: if-counter needs a counter condition"}},
      {"clickImage pixel", S("clickImage").If(PixelCond(1, 1, "#000000")), {"step 1: click-image needs an image condition"}},
      {"runRecording nothing", S("runRecording"), {"step 1: no recording"}},
      {"scroll and comment have no checks", S("scroll"), {}},
      {"waitFor ms is not checked", S("waitFor").Ms(-5).If(CounterCond("c", "<", 1)), {}},
  };
  for (const Case& c : cases) {
    const Validation v = Check({c.step});
    EXPECT_EQ(v.Errors, c.want) << c.name;
    EXPECT_EQ(v.OK, c.want.empty()) << c.name;
  }
}

TEST(Validate, ChecksConditionsWhateverTheOp) {
  struct Case {
    const char* name;
    Cond cond;
    Errors want;
  } cases[] = {
      {"good image", ImageCond("img", {0, 0, 10, 10}, 0.8), {}},
      {"no image", ImageCond("", {0, 0, 10, 10}), {"step 1: no image"}},
      {"no width", ImageCond("img", {0, 0, 0, 10}), {"step 1: vision: a search region is required"}},
      {"threshold", ImageCond("img", {0, 0, 1, 1}, 1.5), {"step 1: threshold must be 0..1"}},
      {"bad colour", PixelCond(0, 0, "00ff7f"), {"step 1: vision: colour \"00ff7f\" is not #RRGGBB"}},
      {"no cmp", CounterCond("c", "", 1), {"step 1: comparison \"\" is not one of == != < <= > >="}},
      {"kind", [] {
         Cond c;
         c.Kind = "window";
         return c;
       }(),
       {"step 1: unknown condition \"window\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check({S("click").If(c.cond)}).Errors, c.want) << c.name;
  }
}

TEST(Validate, UnknownOpsAreReportedAndNotWalked) {
  // Wrong letter case: unknown, and its nested list is neither checked nor counted.
  const Validation v = Check({S("Click").Steps({S("key"), S("key")})});
  EXPECT_EQ(v.Errors, Errors{"step 1: unknown step \"Click\""});
  EXPECT_EQ(v.Steps, 1);
}

TEST(Validate, DisabledStepsAreCheckedAndCounted) {
  const Validation v = Check({S("comment"), S("key").Disabled()});
  EXPECT_EQ(v.Errors, Errors{"step 2: no key"});
  EXPECT_EQ(v.Steps, 2);
}

TEST(Validate, PathsNameNestedStepsAndBranches) {
  const Validation v = Check({
      S("comment"),
      S("loop").Count(2).Steps({S("comment"), S("if").If(CounterCond("c", "<", 1)).Then({S("key")}).Else({S("type")})}),
      S("comment").Then({S("set")}),  // lists an op does not use are walked all the same
  });
  EXPECT_EQ(v.Errors, (Errors{"step 2.2.then.1: no key", "step 2.2.else.1: no text to type", "step 3.then.1: no counter"}));
  EXPECT_EQ(v.Steps, 8);
}

TEST(Validate, LabelsAreOneSetForTheWholeMacro) {
  const Validation v = Check({
      S("goto").Label("later"),
      S("loop").Count(1).Steps({S("label").Label("a")}),
      S("if").If(CounterCond("c", "==", 0)).Then({S("label").Label("a")}),
      S("goto").Label("nowhere"),
      S("label").Label("later"),
  });
  EXPECT_EQ(v.Errors, (Errors{"step 3.then.1: label \"a\" is defined twice", "goto \"nowhere\": no such label"}));
}

TEST(Validate, GotoMessagesComeAfterTheStepCount) {
  std::vector<Step> steps(10'000, S("comment"));
  steps.push_back(S("goto").Label("x"));
  steps.push_back(S("key"));
  const Validation v = Check(steps);
  EXPECT_EQ(v.Steps, 10'002);
  EXPECT_EQ(v.Errors, (Errors{"step 10002: no key", "more than 10000 steps", "goto \"x\": no such label"}));
  steps.resize(10'000);
  EXPECT_TRUE(Check(steps).OK);
}

TEST(Validate, NestingDeeperThanSixteenLevels) {
  // depth 0 holds the outer loop; each loop's body is one level deeper.
  auto nest = [](int lists) {
    Step inner = S("comment");
    for (int i = 0; i < lists; ++i) inner = S("loop").Count(1).Steps({inner});
    return inner;
  };
  const Validation ok = Check({nest(16)});  // the comment sits at depth 16
  EXPECT_TRUE(ok.OK) << ok.Errors[0];
  EXPECT_EQ(ok.Steps, 17);

  const Validation deep = Check({nest(17)});
  std::string path = "1";
  for (int i = 0; i < 16; ++i) path += ".1";
  EXPECT_EQ(deep.Errors, Errors{path + ": nested more than 16 levels"});
  EXPECT_EQ(deep.Steps, 17);  // the comment at depth 17 is not counted
}

TEST(Validate, CallTargets) {
  const std::map<std::string, Macro> stored{{"other", MacroOf("other", {})}};
  EXPECT_TRUE(Check({S("call").Macro("other"), S("call").Macro("self")}, &stored).OK);
  EXPECT_EQ(Check({S("call").Macro("gone")}, &stored).Errors, Errors{"step 1: macro \"gone\" does not exist"});
  EXPECT_TRUE(Check({S("call").Macro("gone")}).OK);  // without the stored macros, not looked up
}

}  // namespace
}  // namespace tapmill::macro
