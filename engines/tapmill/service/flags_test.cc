#include "engines/tapmill/service/flags.h"

#include <gtest/gtest.h>

#include "engines/tapmill/service/commands.h"

namespace tapmill::service {
namespace {

TEST(Flags, InterleavedWordsDashesAndValues) {
  std::string said;
  FlagSet fs("run", [&](std::string_view s) { said += s; });
  bool* json = fs.Bool("json", false, "print JSON");
  int64_t* limit = fs.Int("limit", 20, "how many runs");
  auto words = ParseInterleaved(fs, {"Fast", "--json", "-limit=0x10", "--", "--json", "tail"});
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, (std::vector<std::string>{"Fast", "--json", "tail"}));
  EXPECT_TRUE(*json);
  EXPECT_EQ(*limit, 16);
  EXPECT_EQ(said, "");

  // A bool flag takes no next word: "false" stays a positional word.
  FlagSet fs2("x", nullptr);
  bool* b = fs2.Bool("json", false, "");
  words = ParseInterleaved(fs2, {"--json", "false"});
  ASSERT_TRUE(words.ok());
  EXPECT_TRUE(*b);
  EXPECT_EQ(*words, (std::vector<std::string>{"false"}));
}

TEST(Flags, NumbersAsGoReadsThem) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  const Case cases[] = {
      {"10", 10, ""},       {"-0x1F", -31, ""},        {"0o17", 15, ""},   {"017", 15, ""},
      {"0b101", 5, ""},     {"0x_1_0", 16, ""},        {"1_000", 0, "parse error"},
      {"08", 0, "parse error"}, {"", 0, "parse error"}, {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},         {"9223372036854775808", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    auto v = ParseIntBase0(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().Message(), c.err) << c.text;
    }
  }
  EXPECT_FALSE(ParseFloatText(" 1").ok());
  EXPECT_EQ(*ParseFloatText("2.5e1"), 25);
  EXPECT_EQ(ParseFloatText("1e999").error().Message(), "value out of range");
}

TEST(Flags, ListAndComplaints) {
  std::string said;
  FlagSet fs("bench", [&](std::string_view s) { said += s; });
  fs.Duration("interval", 1'000'000, "time between clicks");
  fs.Float("seconds", 3, "how long to run");
  fs.Bool("json", false, "print JSON");
  fs.String("out", "", "where");
  fs.Int("n", 0, "count");
  EXPECT_EQ(fs.Usage(),
            "Usage of bench:\n"
            "  -interval duration\n    \ttime between clicks (default 1ms)\n"
            "  -json\n    \tprint JSON\n"
            "  -n int\n    \tcount\n"
            "  -out string\n    \twhere\n"
            "  -seconds float\n    \thow long to run (default 3)\n");
  EXPECT_FALSE(fs.Parse({"--seconds"}).ok());
  EXPECT_EQ(said, "flag needs an argument: -seconds\n" + fs.Usage());
  said.clear();
  EXPECT_FALSE(fs.Parse({"---x"}).ok());
  EXPECT_EQ(said.rfind("bad flag syntax: ---x\n", 0), 0u);
  said.clear();
  EXPECT_TRUE(common::Is(fs.Parse({"-help"}), ErrHelp));
  EXPECT_EQ(said, fs.Usage());
}

TEST(Table, PadsEachColumnToItsWidestCellPlusTwoInCodePoints) {
  Table t;
  t.Line("A\tBB\tlast");
  t.Line("äöü\tB\t");
  EXPECT_EQ(t.Flush(), "A    BB  last\näöü  B   \n");
}

TEST(FindProfile, AnIdBeatsNamesAndNamesFoldCase) {
  std::vector<model::Profile> ps(3);
  ps[0].ID = "x1", ps[0].Name = "straße";
  ps[1].ID = "x2", ps[1].Name = "STRASSE";
  ps[2].ID = "Straße", ps[2].Name = "other";
  auto p = FindProfile(ps, "Straße");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ID, "Straße");
  ps[1].Name = "Straße";
  ps.pop_back();
  EXPECT_EQ(FindProfile(ps, "STRAßE").error().Message(), "2 profiles are called \"STRAßE\": use the id");
  EXPECT_EQ(FindProfile(ps, "none").error().Message(), "no profile \"none\" (tapmilld profiles lists them)");
}

}  // namespace
}  // namespace tapmill::service
