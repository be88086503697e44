#include "engines/tapmill/plan/action_json.h"

#include <gtest/gtest.h>

namespace tapmill::plan {
namespace {

std::string Encode(const auto& v) {
  common::Result<std::string> r = common::json::EncodeText(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(EventJson, EmptyFieldsAreLeftOutAndTheTimeNeverWritten) {
  Event e = ButtonEvent(2, true, 1, 10, -20);
  e.Time = common::Time::FromUnixNano(1'700'000'000'000'000'000);
  EXPECT_EQ(Encode(e), R"({"k":"button","x":10,"y":-20,"b":2,"d":true,"c":1})");
  Event text;
  text.Kind = "key";
  text.Text = "a<b";
  text.Down = true;
  EXPECT_EQ(Encode(text), R"({"k":"key","d":true,"t":"a\u003cb"})");
  EXPECT_EQ(Encode(Event{}), R"({"k":""})");

  Event back;
  ASSERT_TRUE(common::json::DecodeText(R"({"k":"wheel","dx":1.5,"dy":-2,"p":true,"m":3})", back).ok());
  EXPECT_EQ(back.Kind, "wheel");
  EXPECT_EQ(back.DX, 1.5);
  EXPECT_EQ(back.DY, -2);
  EXPECT_TRUE(back.Pixel);
  EXPECT_EQ(back.Mods, 3);
}

TEST(ActionJson, KeysInOrderWithOptionalOnesLeftOut) {
  Action a;
  a.At = 5;
  a.Gap = 2;
  a.Cycle = 1;
  EXPECT_EQ(Encode(a), R"({"at":5,"gap":2,"events":[],"cycle":1,"index":-1})");
  a.Events = {MoveEvent(1, 2)};
  a.AtCursor = true;
  a.X = 1;
  a.HasPos = true;
  a.Clicks = 3;
  a.EndOfCycle = true;
  a.Index = 0;
  EXPECT_EQ(Encode(a),
            R"({"at":5,"gap":2,"events":[{"k":"move","x":1,"y":2}],"atCursor":true,"x":1,"hasPos":true,)"
            R"("clicks":3,"cycle":1,"endOfCycle":true,"index":0})");
}

}  // namespace
}  // namespace tapmill::plan
