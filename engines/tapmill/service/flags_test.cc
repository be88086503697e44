#include "engines/tapmill/service/flags.h"

#include <gtest/gtest.h>

#include <cmath>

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

// Whole numbers read as Go's strconv.ParseInt(s, 0, 64): the base from the prefix, and digit
// separators wherever Go's literal syntax allows them (between digits, or after a base prefix).
TEST(Flags, NumbersAsGoReadsThem) {
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  };
  const Case cases[] = {
      {"10", 10, ""},
      {"+5", 5, ""},
      {"-0x1F", -31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"0b101", 5, ""},
      {"0x_1_0", 16, ""},
      {"1_000", 1000, ""},
      {"-1_000", -1000, ""},
      {"0_17", 15, ""},
      {"0b_1", 1, ""},
      {"1__000", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"+_1", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0_8", 0, "parse error"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      // Past 64 bits Go stops at once; a bad character further on is not looked at.
      {"99999999999999999999z", 0, "value out of range"},
      {"9223372036854775808z", 0, "parse error"},
  };
  for (const Case& c : cases) {
    auto v = ParseIntBase0(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text << " read as " << *v;
      EXPECT_EQ(v.error().Message(), c.err) << c.text;
    }
  }
}

// Decimal numbers read as Go's strconv.ParseFloat(s, 64): Go's literal syntax (hexadecimal only
// with a p exponent), separators as in whole numbers, inf/infinity with an optional sign and nan
// without one, and nothing before or after the number.
TEST(Flags, DecimalsAsGoReadsThem) {
  struct Case {
    std::string text;
    double want;
    std::string err;
  };
  const double inf = HUGE_VAL;
  const Case cases[] = {
      {"3", 3, ""},
      {"2.5e1", 25, ""},
      {"+.5", 0.5, ""},
      {"5.", 5, ""},
      {"-1E-2", -0.01, ""},
      {"1_0.2_5", 10.25, ""},
      {"1.5e1_0", 1.5e10, ""},
      {"0x1p4", 16, ""},
      {"0X1.8P1", 3, ""},
      {"0x_1p-2", 0.25, ""},
      {"0x.8p1", 1, ""},
      {"1e-400", 0, ""},
      {"inf", inf, ""},
      {"+Inf", inf, ""},
      {"-INFINITY", -inf, ""},
      {"0x1", 0, "parse error"},
      {"0x10", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0xp1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1_.5", 0, "parse error"},
      {"1._5", 0, "parse error"},
      {"1e_5", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"1e+", 0, "parse error"},
      {".", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {"+nan", 0, "parse error"},
      {"-nan", 0, "parse error"},
      {"nan(1)", 0, "parse error"},
      {"infin", 0, "parse error"},
      {"infinityx", 0, "parse error"},
      {"", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"\t1", 0, "parse error"},
      {"\r1", 0, "parse error"},
      {"\v1", 0, "parse error"},
      {"\f1", 0, "parse error"},
      {"\n1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e999", 0, "value out of range"},
      {"-1e999", 0, "value out of range"},
      {"0x1p1024", 0, "value out of range"},
      // A number with something after it is a syntax error, even when it is out of range.
      {"1e999x", 0, "parse error"},
  };
  for (const Case& c : cases) {
    auto v = ParseFloatText(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.text;
    } else {
      ASSERT_FALSE(v.ok()) << c.text << " read as " << *v;
      EXPECT_EQ(v.error().Message(), c.err) << c.text;
    }
  }
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    auto v = ParseFloatText(nan);
    ASSERT_TRUE(v.ok()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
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
