#include "engines/tapmill/macro/macro.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "engines/tapmill/macro/step_builder.h"

namespace tapmill::macro {
namespace {

namespace json = common::json;

std::string Encode(const auto& v) {
  auto text = json::EncodeText(v);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : "";
}

TEST(Step, WritesOnlyTheOpAndWhatIsSet) {
  Step click;
  click.Op = "click";
  EXPECT_EQ(Encode(click), R"({"op":"click"})");

  click.X = 0;  // a present 0 is written
  click.Y = 7;
  click.Button = StepButton{2};
  click.Clicks = 2;
  EXPECT_EQ(Encode(click), R"({"op":"click","button":"right","clicks":2,"x":0,"y":7})");

  Step cond;
  cond.Op = "if";
  cond.Cond = Cond{};
  cond.Cond->Kind = "pixel";
  cond.Cond->Color = "#00ff7f";
  Step note = S("comment");
  note.Note = "<hi>";
  cond.Then = {note};
  EXPECT_EQ(Encode(cond),
            R"({"op":"if","cond":{"kind":"pixel","color":"#00ff7f","region":{"x":0,"y":0,"w":0,"h":0}},)"
            R"("then":[{"op":"comment","note":"\u003chi\u003e"}]})");
}

TEST(StepButton, ReadsNamesAndNumbersInRangeOnly) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"op":"click","button":"RIGHT"})", 2},
      {R"({"op":"click","button":"forward"})", 5},
      {R"({"op":"click","button":3})", 3},
      {R"({"op":"click","button":"4"})", 4},
      {R"({"op":"click","button":null})", 0},
  };
  for (const Case& c : cases) {
    Step s;
    ASSERT_TRUE(json::DecodeText(c.json, s).ok()) << c.json;
    EXPECT_EQ(static_cast<int64_t>(s.Button), c.want) << c.json;
  }

  // The enumeration rules of every button field, with their texts.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"button":6})", "button: value 6 out of range"},
      {R"({"button":0})", "button: value 0 out of range"},
      {R"({"button":-3})", "button: value -3 out of range"},
      {R"({"button":"0"})", "button: unknown value \"0\""},
      {R"({"button":"sideways"})", "button: unknown value \"sideways\""},
      {R"({"button":1.5})", "button: want a name or a number: 1.5"},
      {R"({"button":true})", "button: want a name or a number: true"},
  };
  for (const Bad& b : bad) {
    Step s;
    common::Error err = json::DecodeText(b.json, s);
    EXPECT_EQ(err.Message(), b.error) << b.json;
  }

  // A value only a step built in memory can hold is written as any other button is.
  Step nine;
  nine.Op = "click";
  nine.Button = StepButton{9};
  EXPECT_EQ(Encode(nine), R"({"op":"click","button":"left"})");
}

TEST(Macro, JsonRoundTripAndNullSteps) {
  Macro m;
  m.ID = "m1";
  m.Name = "Farm";
  EXPECT_EQ(Encode(m), R"({"id":"m1","name":"Farm","steps":null,"updatedAt":"0001-01-01T00:00:00Z"})");
  m.Normalize();
  m.Hotkey = model::Combo{4, 0x40};
  m.Repeat = 3;
  m.UpdatedAt = common::Time::FromUnixNano(1'700'000'000'500'000'000);
  Step loop;
  loop.Op = "loop";
  loop.Count = 2;
  loop.Steps = {S("move").X(1).Y(2)};
  m.Steps->push_back(loop);
  const std::string text = Encode(m);
  EXPECT_EQ(text,
            R"({"id":"m1","name":"Farm","steps":[{"op":"loop","count":2,"steps":[{"op":"move","x":1,"y":2}]}],)"
            R"("hotkey":{"usage":4,"mods":64},"repeat":3,"updatedAt":"2023-11-14T22:13:20.5Z"})");
  Macro back;
  ASSERT_TRUE(json::DecodeText(text, back).ok());
  EXPECT_EQ(back, m);

  Macro bad;
  EXPECT_FALSE(json::DecodeText(R"({"updatedAt":"yesterday"})", bad).ok());
  EXPECT_FALSE(json::DecodeText(R"({"steps":{}})", bad).ok());
}

std::string Nested(int levels, std::string_view list) {
  std::string text = R"({"id":"d","steps":)";
  for (int i = 0; i < levels - 1; ++i) text += "[{\"op\":\"loop\",\"count\":1,\"" + std::string(list) + "\":";
  text += R"([{"op":"comment"}])";
  for (int i = 0; i < levels - 1; ++i) text += "}]";
  return text + "}";
}

TEST(Macro, RefusesStepsNestedBeyondTheDecodingBound) {
  // Macros come from files and requests: a list nested as deep as JSON allows must not be
  // decoded recursively. The bound is far above the 16 levels a macro may run with.
  for (std::string_view list : {"steps", "THEN", "else"}) {
    Macro ok;
    ASSERT_TRUE(json::DecodeText(Nested(64, list), ok).ok()) << list;
    Macro bad;
    const common::Error err = json::DecodeText(Nested(65, list), bad);
    ASSERT_TRUE(err) << list;
    EXPECT_EQ(err.Message(), "steps: steps nested more than 64 levels");
    EXPECT_TRUE(json::DecodeText(Nested(4900, list), bad));
  }
  std::vector<Macro> file;
  const common::Error err = json::DecodeText("[{}, " + Nested(65, "steps") + "]", file);
  EXPECT_EQ(err.Message(), "[1].steps: steps nested more than 64 levels");
}

TEST(Macro, NormalizeNamesEmptiesAndClamps) {
  struct Case {
    std::string name;
    int64_t repeat;
    std::string want_name;
    int64_t want_repeat;
  } cases[] = {
      {"  Farm \n", 2, "Farm", 2},
      {" \t ", 0, "Untitled macro", 0},
      {"", 2'000'000, "Untitled macro", 1'000'000},
      {"x", -5, "x", 0},
  };
  for (const Case& c : cases) {
    Macro m;
    m.ID = " id ";
    m.Name = c.name;
    m.Repeat = c.repeat;
    m.Normalize();
    EXPECT_EQ(m.Name, c.want_name);
    EXPECT_EQ(m.Repeat, c.want_repeat);
    ASSERT_TRUE(m.Steps.has_value());
    EXPECT_TRUE(m.Steps->empty());
    EXPECT_EQ(m.ID, " id ");  // left alone
  }
  Macro keep;
  keep.Steps = std::vector<Step>{S(" Click ")};
  keep.Normalize();
  EXPECT_EQ((*keep.Steps)[0].Op, " Click ");  // steps are not corrected
}

}  // namespace
}  // namespace tapmill::macro
