#include "helper/service/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "helper/service/ev.h"

namespace tapmill::helper::service {
namespace {

TEST(JsonText, Quote) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"\t", R"("\t")"},
      {"a\nb\r", R"("a\nb\r")"},
      {"\"\\", R"("\"\\")"},
      {"\x7f\x1b\b\f", R"("\u007f\u001b\u0008\u000c")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€/", "\"é€/\""},
      {"\xff" "a", "\"\xEF\xBF\xBD" "a\""},  // an invalid byte becomes U+FFFD
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonText, Num) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {std::nan(""), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {3.0, "3"},
      {-120.0, "-120"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {-12.25, "-12.25"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1e16, "1e+16"},
      {-2.5e-7, "-2.5e-07"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNum(c.in), c.out) << c.in;
}

TEST(JsonText, ObjectBuilder) {
  JObj o;
  o.text = "{";
  o.strs("a", {}).strs("b", {"x", "\""}).boolean("c", true).num("d", 0.5).integer("e", -1);
  o.raw("f", "{\"g\":[]}");
  o.text += "}";
  EXPECT_EQ(o.text, R"({"a":[],"b":["x","\""],"c":true,"d":0.5,"e":-1,"f":{"g":[]}})");
}

TEST(EventLines, Layouts) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Ev::key(0, false, 0, 53, false, "", 0), R"({"ev":"key","n":53})"},
      {Ev::key(4, true, 2, 0, true, "a\n\"", 12), R"({"ev":"key","u":4,"d":true,"m":2,"r":true,"t":"a\n\"","ts":12})"},
      {Ev::button(1, true, 0, 10, -5, 0, 0), R"({"ev":"button","b":1,"d":true,"x":10,"y":-5})"},
      {Ev::button(2, false, 2, 0, 0, 8, 9), R"({"ev":"button","b":2,"c":2,"x":0,"y":0,"m":8,"ts":9})"},
      {Ev::move(1, 2, 0), R"({"ev":"move","x":1,"y":2})"},
      {Ev::rel(0, -1.5, 0), R"({"ev":"rel","dx":0,"dy":-1.5})"},
      {Ev::wheel(0, 0, false, 3, 0, 0), R"({"ev":"wheel","ph":3})"},
      {Ev::wheel(std::nan(""), 120, true, 0, 0, 5), R"({"ev":"wheel","dx":0,"dy":120,"p":true,"ts":5})"},
      {Ev::gesture("rotate", 1.5, 0, 1), R"({"ev":"gesture","g":"rotate","dx":1.5,"ph":1})"},
      {Ev::media(0, false, false, 0), R"({"ev":"media","u":0})"},
      {Ev::edge(0, 5, "left"), R"({"ev":"edge","x":0,"y":5,"e":"left"})"},
      {Ev::hotkey("start"), R"({"ev":"hotkey","hk":"start"})"},
      {Ev::log("warn", "a\nb"), R"({"ev":"log","l":"warn","msg":"a\nb"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tapmill::helper::service
