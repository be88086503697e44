#include "helper/service/request.h"

#include <limits>

#include <gtest/gtest.h>

namespace tapmill::helper::service {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Req, ParseRefusesWhatIsNoObject) {
  for (const char* line : {"", "   ", "[1]", "1", "\"x\"", "{\"a\":1}{\"b\":2}", "{", "null"}) {
    EXPECT_FALSE(Req::parse(line).has_value()) << line;
  }
  // Text that is not UTF-8 is malformed, wherever the bad bytes stand.
  for (const char* line : {"{\"id\":1,\"op\":\"ping\",\"x\":\"\xff\"}", "{\"id\":1,\"op\":\"p\xc3\"}",
                           "{\"id\":1,\"op\":\"ping\",\"\xed\xa0\x80\":1}"}) {
    EXPECT_FALSE(Req::parse(line).has_value()) << line;
  }
  EXPECT_TRUE(Req::parse("{\"op\":\"type\",\"text\":\"\xc3\xa9\xf0\x9f\x98\x80\"}").has_value());
  EXPECT_TRUE(Req::parse("{}").has_value());
}

TEST(Req, IntegersAreCutAndSaturated) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},           {"7.9", 7},          {"-7.9", -7},      {"true", 1},
      {"false", 0},       {"1e300", kMax},     {"-1e300", kMin},  {"1e400", kMax},
      {"9223372036854775807", kMax},           {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},          {"\"7\"", std::nullopt},
      {"null", std::nullopt},                  {"[7]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto req = Req::parse(std::string("{\"v\":") + c.value + "}");
    ASSERT_TRUE(req) << c.value;
    EXPECT_EQ(req->integer("v"), c.want) << c.value;
  }
  EXPECT_EQ(Req::saturate(std::nan("")), 0);
}

TEST(Req, Accessors) {
  auto req = Req::parse(
      R"({"s":"x","n":2.5,"t":true,"z":0,"two":2,"half":0.5,"nul":null,"Case":1,"case":2,)"
      R"("ints":[1,"a",2.9,true,null],"strs":["","b",3],"objs":[{},1,{"k":"v"},"o"],"dup":1,"dup":2})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->str("s"), "x");
  EXPECT_EQ(req->str("n"), std::nullopt);
  EXPECT_EQ(req->dbl("n"), 2.5);
  EXPECT_EQ(req->dbl("t"), 1.0);
  EXPECT_TRUE(req->boolean("t"));
  EXPECT_TRUE(req->boolean("two"));
  EXPECT_FALSE(req->boolean("z"));
  EXPECT_FALSE(req->boolean("half"));
  EXPECT_FALSE(req->boolean("s"));
  EXPECT_FALSE(req->boolean("missing"));
  EXPECT_TRUE(req->has("z"));
  EXPECT_FALSE(req->has("nul"));
  EXPECT_FALSE(req->has("missing"));
  EXPECT_EQ(req->integer("case"), 2);  // keys match exactly
  EXPECT_EQ(req->integer("CASE"), std::nullopt);
  EXPECT_EQ(req->ints("ints"), (std::vector<int64_t>{1, 2, 1}));
  EXPECT_EQ(req->strs("strs"), (std::vector<std::string>{"", "b"}));
  std::vector<Req> objs = req->objs("objs");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_TRUE(objs[0].empty());
  EXPECT_EQ(objs[1].str("k"), "v");
  EXPECT_TRUE(req->ints("s").empty());
  EXPECT_EQ(req->integer("dup"), 2);  // the last duplicate counts
}

}  // namespace
}  // namespace tapmill::helper::service
