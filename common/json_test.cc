#include "common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tapmill::common::json {
namespace {

Document MustParse(std::string_view text) {
  Result<Document> d = Document::ParseView(text);
  EXPECT_TRUE(d.ok()) << text << ": " << d.error().Message();
  return std::move(d).value();
}

std::string ParseError(std::string_view text, ParseOptions opts = {}) {
  Result<Document> d = Document::ParseView(text, opts);
  return d.ok() ? "<ok>" : d.error().Message();
}

// ---- Reader ------------------------------------------------------------------------------

TEST(JsonReader, KindsAndScalars) {
  const std::string text = R"( {"n":null,"t":true,"f":false,"i":-42,"u":18446744073709551615,
      "d":2.50,"e":1e3,"s":"h\u00e9\n","a":[1,[2],{}],"o":{"k":"v"}} )";
  Document doc = MustParse(text);
  Value r = doc.Root();
  ASSERT_TRUE(r.IsObject());
  EXPECT_EQ(r.Size(), 10u);
  EXPECT_TRUE(r.Find("n").IsNull());
  EXPECT_FALSE(r.Find("n").IsMissing());
  EXPECT_TRUE(r.Find("t").Bool());
  EXPECT_TRUE(r.Find("f").IsBool());
  EXPECT_FALSE(r.Find("f").Bool());
  EXPECT_EQ(r.Find("i").Int64(), -42);
  EXPECT_EQ(r.Find("i").Uint64(), std::nullopt);
  EXPECT_EQ(r.Find("u").Uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.Find("u").Int64(), std::nullopt);
  EXPECT_EQ(r.Find("d").NumberText(), "2.50");
  EXPECT_EQ(r.Find("d").Double(), 2.5);
  EXPECT_EQ(r.Find("d").Int64(), std::nullopt);
  EXPECT_EQ(r.Find("e").Int64(), std::nullopt);  // not an integer literal
  EXPECT_EQ(r.Find("e").Double(), 1000.0);
  EXPECT_EQ(r.Find("s").Str(), "h\xC3\xA9\n");
  EXPECT_EQ(r.Find("s").Raw(), R"("h\u00e9\n")");
  Value a = r.Find("a");
  ASSERT_EQ(a.Size(), 3u);
  EXPECT_EQ(a.At(0).Int64(), 1);
  EXPECT_EQ(a.At(1).At(0).Int64(), 2);
  EXPECT_TRUE(a.At(2).IsObject());
  EXPECT_EQ(a.At(2).Size(), 0u);
  EXPECT_TRUE(a.At(3).IsMissing());
  EXPECT_EQ(a.Raw(), "[1,[2],{}]");
  EXPECT_EQ(r.Find("o").Raw(), R"({"k":"v"})");
  EXPECT_EQ(r.MemberAt(9).name, "o");
  EXPECT_EQ(r.MemberAt(9).value.Find("k").Str(), "v");
  EXPECT_TRUE(r.Find("missing").IsMissing());
  EXPECT_TRUE(r.Find("missing").IsNull());
  EXPECT_EQ(r.Find("t").Raw(), "true");
  EXPECT_EQ(r.Find("u").Raw(), "18446744073709551615");
}

TEST(JsonReader, NumberViews) {
  struct Case {
    const char* text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
    std::optional<double> d;
  };
  const Case cases[] = {
      {"0", 0, 0u, 0.0},
      {"-0", 0, std::nullopt, -0.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"-9223372036854775808", INT64_MIN, std::nullopt, -9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1.5", std::nullopt, std::nullopt, 1.5},
      {"1E2", std::nullopt, std::nullopt, 100.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"123e-10000000", std::nullopt, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    Document doc = MustParse(c.text);
    Value v = doc.Root();
    EXPECT_EQ(v.NumberText(), c.text);
    EXPECT_EQ(v.Int64(), c.i) << c.text;
    EXPECT_EQ(v.Uint64(), c.u) << c.text;
    EXPECT_EQ(v.Double(), c.d) << c.text;
  }
}

TEST(JsonReader, StringDecoding) {
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud834\udd1e")", "\xF0\x9D\x84\x9E"},                // surrogate pair
      {R"("\ud834")", "\xEF\xBF\xBD"},                          // lone high surrogate
      {R"("\udd1e\ud834")", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // inverted pair
      {R"("\ud834\u0041")", "\xEF\xBF\xBD" "A"},                // broken pair keeps the second
      {R"("\ud834\\")", "\xEF\xBF\xBD\\"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xE6\x97\xA5\xD1\x88\xF0\x9D\x84\x9E\"", "\xE6\x97\xA5\xD1\x88\xF0\x9D\x84\x9E"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                   // each invalid byte: U+FFFD
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // truncated sequence
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const Case& c : cases) {
    Document doc = MustParse(c.json);
    EXPECT_EQ(doc.Root().Str(), c.want) << c.json;
    EXPECT_EQ(doc.Root().Raw(), c.json);
  }
}

TEST(JsonReader, SyntaxErrorsReadAsGo) {
  struct Case {
    std::string text;
    const char* want;
    size_t offset;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", 7},
      {"{,}", "invalid character ',' looking for beginning of object key string", 1},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", 1},
      {"1 2", "invalid character '2' after top-level value", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e", "invalid character ' ' in exponent of numeric literal", 2},
      {"[1e-", "invalid character ' ' in exponent of numeric literal", 4},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 3},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"[1,tr", "invalid character ' ' in literal true (expecting 'u')", 5},
      {"{\"a\":n", "invalid character ' ' in literal null (expecting 'u')", 6},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 2},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"\"abc", "unexpected end of JSON input", 4},  // a blank is valid inside a string
      {"\"a\\", "invalid character ' ' in string escape code", 3},
      {"[\"\\u12", "invalid character ' ' in \\u hexadecimal character escape", 6},
      {"[12", "unexpected end of JSON input", 3},
      {"\"a\tb\"", "invalid character '\\t' in string literal", 2},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape", 5},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", 0},
      {"\x85", "invalid character '\\u0085' looking for beginning of value", 0},
      {"[1,2", "unexpected end of JSON input", 4},
      {"{\"a\":", "unexpected end of JSON input", 5},
  };
  for (const Case& c : cases) {
    Result<Document> d = Document::ParseView(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Message(), c.want) << c.text;
    const SyntaxError* se = As<SyntaxError>(d.error());
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->offset, c.offset) << c.text;
  }
}

TEST(JsonReader, DepthLimitRefusesWithoutCrashing) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(ParseError(nested(10000)), "<ok>");
  EXPECT_EQ(ParseError(nested(10001)), "invalid character '[' exceeded max depth");
  // Far past the limit, with objects: refused, not a stack overflow.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "{\"a\":";
  EXPECT_EQ(ParseError(deep), "invalid character '{' exceeded max depth");
  EXPECT_EQ(ParseError("[[1]]", ParseOptions{.max_depth = 1}), "invalid character '[' exceeded max depth");
  EXPECT_EQ(ParseError("[1]", ParseOptions{.max_depth = 1}), "<ok>");
}

TEST(JsonReader, FindFoldsCaseAndLastDuplicateWins) {
  Document doc = MustParse(R"({"Name":1,"name":2,"NAME":3,"other":4,"\u212Aind":5,"x\"y":6})");
  Value r = doc.Root();
  EXPECT_EQ(r.Find("name").Int64(), 3);
  EXPECT_EQ(r.Find("nAmE").Int64(), 3);
  EXPECT_EQ(r.Find("kind").Int64(), 5);  // U+212A KELVIN SIGN folds to k
  EXPECT_EQ(r.Find("x\"y").Int64(), 6);
  EXPECT_EQ(r.Find("x").IsMissing(), true);
  EXPECT_EQ(r.Find("Name\"").IsMissing(), true);
  EXPECT_EQ(r.Find("othe").IsMissing(), true);
  EXPECT_EQ(r.Find("others").IsMissing(), true);
  ASSERT_EQ(r.Size(), 6u);  // duplicates kept
  EXPECT_EQ(r.MemberAt(0).name, "Name");
  EXPECT_EQ(r.MemberAt(4).name, "\xE2\x84\xAA" "ind");
}

TEST(JsonReader, ParseOwnsItsText) {
  std::string text = R"({"key":"value with \"escapes\"","n":12})";
  Result<Document> d = Document::Parse(text);
  text.assign(text.size(), 'x');  // the caller's copy no longer matters
  ASSERT_TRUE(d.ok());
  Document doc = std::move(d).value();
  Document moved = std::move(doc);
  EXPECT_EQ(moved.Root().Find("key").Str(), "value with \"escapes\"");
  EXPECT_EQ(moved.Root().Find("n").Raw(), "12");
}

TEST(JsonReader, LargeArrayKeepsRandomAccess) {
  // More children than one storage chunk holds, nested so that children straddle chunks.
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) text += ',';
    text += "{\"i\":" + std::to_string(i) + ",\"s\":\"a\\n" + std::to_string(i) + "\"}";
  }
  text += "]";
  Document doc = MustParse(text);
  Value r = doc.Root();
  ASSERT_EQ(r.Size(), 200000u);
  for (size_t i : {0u, 1u, 65535u, 65536u, 131071u, 199999u}) {
    EXPECT_EQ(r.At(i).Find("i").Int64(), static_cast<int64_t>(i));
    EXPECT_EQ(r.At(i).Find("s").Str(), "a\n" + std::to_string(i));
  }
}

// ---- PullReader --------------------------------------------------------------------------

using Tok = PullReader::Token;

TEST(JsonPullReader, TokensAndTexts) {
  const std::string text = R"( {"aA":[1.50,"s\n",true,false,null,{}],"b":{"c":[]}} )";
  PullReader r(text);
  const std::vector<std::pair<Tok, std::string>> want = {
      {Tok::kBeginObject, ""}, {Tok::kName, "aA"},       {Tok::kBeginArray, ""}, {Tok::kNumber, "1.50"},
      {Tok::kString, "s\n"},  {Tok::kTrue, "true"},     {Tok::kFalse, "false"}, {Tok::kNull, "null"},
      {Tok::kBeginObject, ""}, {Tok::kEndObject, ""},    {Tok::kEndArray, ""},   {Tok::kName, "b"},
      {Tok::kBeginObject, ""}, {Tok::kName, "c"},        {Tok::kBeginArray, ""}, {Tok::kEndArray, ""},
      {Tok::kEndObject, ""},   {Tok::kEndObject, ""},    {Tok::kEnd, ""},        {Tok::kEnd, ""},
  };
  for (const auto& [tok, txt] : want) {
    ASSERT_EQ(r.Next(), tok) << txt << " at " << r.Offset() << ": " << r.error().Message();
    if (!txt.empty()) {
      EXPECT_EQ(r.Text(), txt);
    }
  }
  EXPECT_TRUE(r.error().ok());
}

TEST(JsonPullReader, StreamsRecordsWithReadValueAndSkipValue) {
  const std::string text = R"({"skip":{"x":[1,2,{"y":null}]},"events":[ {"t":1,"k":"a"} , {"t":2,"k":"b\u0021"} ],"n":3})";
  PullReader r(text);
  ASSERT_EQ(r.Next(), Tok::kBeginObject);
  ASSERT_EQ(r.Next(), Tok::kName);
  ASSERT_TRUE(r.SkipValue());
  ASSERT_EQ(r.Next(), Tok::kName);
  EXPECT_EQ(r.Text(), "events");
  ASSERT_EQ(r.Next(), Tok::kBeginArray);
  std::vector<std::string> kinds;
  std::vector<Document> keep;
  for (;;) {
    Result<Document> d = r.ReadValue();
    if (!d.ok()) {
      EXPECT_EQ(d.error().Message(), "json: no value to read at offset 82");
      break;
    }
    kinds.emplace_back(d->Root().Find("k").Str());
    EXPECT_EQ(d->Root().Raw().front(), '{');
    keep.push_back(std::move(d).value());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b!"}));
  EXPECT_EQ(keep[1].Root().Raw(), R"({"t":2,"k":"b\u0021"})");  // documents outlive the reads
  // The read that found no value consumed nothing: the array's end comes next.
  EXPECT_EQ(r.Next(), Tok::kEndArray);
  EXPECT_FALSE(r.SkipValue());  // at a member name
  EXPECT_EQ(r.Next(), Tok::kName);
  EXPECT_EQ(r.Text(), "n");

  PullReader r2(text);
  ASSERT_EQ(r2.Next(), Tok::kBeginObject);
  ASSERT_EQ(r2.Next(), Tok::kName);
  ASSERT_TRUE(r2.SkipValue());
  ASSERT_EQ(r2.Next(), Tok::kName);
  ASSERT_TRUE(r2.SkipValue());
  ASSERT_EQ(r2.Next(), Tok::kName);
  ASSERT_EQ(r2.Next(), Tok::kNumber);
  EXPECT_EQ(r2.Text(), "3");
  EXPECT_EQ(r2.Next(), Tok::kEndObject);
  EXPECT_EQ(r2.Next(), Tok::kEnd);
}

TEST(JsonPullReader, SkipRestEndsTheContainerJustOpened) {
  PullReader r(R"([{"a":[1,{"b":[]}],"c":2},3])");
  ASSERT_EQ(r.Next(), Tok::kBeginArray);
  ASSERT_EQ(r.Next(), Tok::kBeginObject);
  ASSERT_TRUE(r.SkipRest());
  ASSERT_EQ(r.Next(), Tok::kNumber);
  EXPECT_EQ(r.Text(), "3");
  ASSERT_EQ(r.Next(), Tok::kEndArray);
  EXPECT_EQ(r.Next(), Tok::kEnd);

  PullReader bad(R"([{"a":[1,}])");
  ASSERT_EQ(bad.Next(), Tok::kBeginArray);
  EXPECT_FALSE(bad.SkipRest());
  EXPECT_FALSE(bad.error().ok());
  EXPECT_EQ(bad.Next(), Tok::kError);
}

TEST(JsonPullReader, ErrorsMatchTheDocumentReader) {
  const std::string cases[] = {"", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "[1 2]", "1 2", "\"a\tb\"", "[tru]",
                               "{\"a\":[1,{\"b\":-}]}", "[\"\\x\"]", std::string(10001, '['), "{]",
                               "[1,tr", "{\"a\":-", "[\"\\u0"};
  for (const std::string& c : cases) {
    PullReader r(c);
    Tok t;
    while ((t = r.Next()) != Tok::kError && t != Tok::kEnd) {
    }
    ASSERT_EQ(t, Tok::kError) << c;
    EXPECT_EQ(r.error().Message(), ParseError(c)) << c;
    EXPECT_EQ(r.Next(), Tok::kError);
  }
  // A value read whole counts the depth already open.
  PullReader r("[[[1]]]", ParseOptions{.max_depth = 2});
  ASSERT_EQ(r.Next(), Tok::kBeginArray);
  Result<Document> d = r.ReadValue();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(As<SyntaxError>(d.error())->offset, 2u);
}

// White space is skipped several bytes at a time; runs of every length, of spaces alone or mixed
// with line breaks and tabs, must read as the compact text does, and an error after a run must
// name the offset the document reader names.
TEST(JsonPullReader, RunsOfWhiteSpaceOfEveryLength) {
  for (int k = 0; k <= 20; ++k) {
    for (const std::string& unit : {std::string(" "), std::string("\n "), std::string("\t\r  ")}) {
      std::string ws;
      while (ws.size() < static_cast<size_t>(k)) ws += unit;
      ws.resize(static_cast<size_t>(k));
      const std::string text = ws + "{" + ws + "\"a\"" + ws + ":" + ws + "[12" + ws + "," + ws + "\"s\"" + ws + "," + ws +
                               "true" + ws + "]" + ws + "}" + ws;
      SCOPED_TRACE(text);
      PullReader r(text);
      std::string got;
      for (Tok t; (t = r.Next()) != Tok::kEnd;) {
        ASSERT_NE(t, Tok::kError) << r.error().Message();
        got += std::to_string(static_cast<int>(t)) + ":" + std::string(r.Text()) + " ";
      }
      EXPECT_EQ(got, "0: 4:a 2: 6:12 5:s 7:true 3: 1: ");
      EXPECT_EQ(r.Offset(), text.size());

      const std::string bad = "[1," + ws + "x]";
      PullReader rb(bad);
      Tok t;
      while ((t = rb.Next()) != Tok::kError && t != Tok::kEnd) {
      }
      ASSERT_EQ(t, Tok::kError);
      EXPECT_EQ(As<SyntaxError>(rb.error())->offset, 3u + static_cast<size_t>(k));
      EXPECT_EQ(rb.error().Message(), ParseError(bad));
    }
  }
}

// ---- Writer ------------------------------------------------------------------------------

TEST(JsonWriter, CompactAndIndentedLikeGo) {
  auto write = [](int indent) {
    std::string out;
    Writer w(out, WriteOptions{.indent = indent});
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("obj");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.Bool(true);
    w.Null();
    w.BeginObject();
    w.Key("k");
    w.String("v");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return out;
  };
  EXPECT_EQ(write(0), R"({"a":1,"empty":[],"obj":{},"list":[true,null,{"k":"v"}]})");
  EXPECT_EQ(write(2),
            "{\n  \"a\": 1,\n  \"empty\": [],\n  \"obj\": {},\n  \"list\": [\n    true,\n    null,\n"
            "    {\n      \"k\": \"v\"\n    }\n  ]\n}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* html;
    const char* plain;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")", R"("<a href=\"x\">&</a>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"h\xC3\xA9 \xF0\x9D\x84\x9E \x7F /", "\"h\xC3\xA9 \xF0\x9D\x84\x9E \x7F /\"", "\"h\xC3\xA9 \xF0\x9D\x84\x9E \x7F /\""},
      {"a\xFF\xC0\xAF" "b", R"("a\ufffd\ufffd\ufffdb")", R"("a\ufffd\ufffd\ufffdb")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string a, b;
    Writer(a).String(c.in);
    Writer(b, WriteOptions{.escape_html = false}).String(c.in);
    EXPECT_EQ(a, c.html);
    EXPECT_EQ(b, c.plain);
  }
}

TEST(JsonWriter, NumbersAndUnsupportedFloats) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {100, 64, "100"},        {-0.0, 64, "-0"},         {0, 64, "0"},
      {1e21, 64, "1e+21"},     {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},      {0.000001, 64, "0.000001"}, {512.5, 64, "512.5"},
      {0.1, 64, "0.1"},        {9007199254740993.0, 64, "9007199254740992"},
      {0.1f, 32, "0.1"},       {1.0 / 3, 64, "0.3333333333333333"}, {1.5e-8, 64, "1.5e-8"},
      {-1.5e300, 64, "-1.5e+300"},
      {3e10f, 32, "30000000000"},  {123456789012345678901.0, 64, "123456789012345680000"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(out);
    w.Double(c.v, c.bits);
    EXPECT_EQ(out, c.want) << c.v;
    EXPECT_TRUE(w.error().ok());
  }
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Int(INT64_MIN);
  w.Uint(UINT64_MAX);
  w.Double(std::nan(""));
  w.Double(INFINITY);
  w.EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,18446744073709551615,null,null]");
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");  // the first one is kept
  for (auto [v, want] : {std::pair{INFINITY, "json: unsupported value: +Inf"},
                         std::pair{-INFINITY, "json: unsupported value: -Inf"}}) {
    std::string o;
    Writer w2(o);
    w2.Double(v);
    EXPECT_EQ(w2.error().Message(), want);
  }
}

TEST(JsonWriter, RawValueWritesParsedValuesAnew) {
  Document doc = MustParse(R"( { "n" : 2.50 , "s" : "\u003c\u0041\/" , "a" : [ 1e3 , true , null , { } , [ ] ],
      "dup":1, "dup":2 } )");
  std::string out;
  Writer(out).RawValue(doc.Root());
  EXPECT_EQ(out, R"({"n":2.50,"s":"\u003cA/","a":[1e3,true,null,{},[]],"dup":1,"dup":2})");
  std::string bad;
  Writer(bad).RawValue(MustParse("[\"a\xFF\"]").Root());
  EXPECT_EQ(bad, "[\"a\xEF\xBF\xBD\"]");  // U+FFFD, as the reader decoded it
  std::string indented;
  Writer w(indented, WriteOptions{.indent = 2});
  w.BeginObject();
  w.Key("id");
  w.RawValue(doc.Root().Find("a"));
  w.EndObject();
  EXPECT_EQ(indented, "{\n  \"id\": [\n    1e3,\n    true,\n    null,\n    {},\n    []\n  ]\n}");
  std::string missing;
  Writer(missing).RawValue(Value());
  EXPECT_EQ(missing, "null");
}

TEST(JsonWriter, RawTextIsCompactedOrIndented) {
  const std::string raw = R"({"a":[1,{}],"s":"<x>, {y}: \"q\"","e":[]})";
  std::string compact;
  Writer c(compact);
  c.BeginArray();
  c.RawText(raw);
  c.EndArray();
  EXPECT_EQ(compact, R"([{"a":[1,{}],"s":"\u003cx\u003e, {y}: \"q\"","e":[]}])");
  std::string indented;
  Writer i(indented, WriteOptions{.indent = 2, .escape_html = false});
  i.BeginObject();
  i.Key("raw");
  i.RawText(raw);
  i.EndObject();
  EXPECT_EQ(indented,
            "{\n  \"raw\": {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"s\": \"<x>, {y}: \\\"q\\\"\",\n"
            "    \"e\": []\n  }\n}");
}

// Told when the writer's text is about to move; records where the text was then.
class MoveWatch final : public internal::RoomUser {
 public:
  MoveWatch(Writer& w, const std::string& text) : RoomUser(w), text_(text) {}
  void TextMoves() override { told_at.push_back(text_.data()); }
  std::vector<const char*> told_at;

 private:
  const std::string& text_;
};

// Whatever the writer appends, and however little room is left, it says so before the text
// moves, while the old text is still in place (work on the room must stop before it is freed).
TEST(JsonWriter, SaysWhenItsTextIsAboutToMoveBeforeItMoves) {
  const Document doc = MustParse(R"({"a":[1,2.50,{"b":"<\u2028>"}],"c":{},"d":[],"e":null,"f":true})");
  const std::vector<std::function<void(Writer&)>> writes = {
      [](Writer& w) { w.String("abc"); },
      [](Writer& w) { w.String(std::string(90, '<')); },
      [](Writer& w) { w.String("\xff\xfe\x01\xe2\x80\xa8 long enough to take the general path ......."); },
      [](Writer& w) {
        w.BeginObject();
        w.Key("k");
        w.Null();
        w.Key(std::string(70, '&'));
        w.Bool(false);
        w.EndObject();
      },
      [](Writer& w) { w.Int(INT64_MIN); },
      [](Writer& w) { w.Uint(UINT64_MAX); },
      [](Writer& w) { w.Double(-0.0000012345678901234567); },
      [](Writer& w) { w.Double(-2.2250738585072014e-308); },
      [](Writer& w) { w.Double(-3.4028234663852886e38, 32); },
      [](Writer& w) { w.Double(NAN); },
      [](Writer& w) { w.Unsupported(Error::New("no")); },
      [](Writer& w) {
        w.BeginArray();
        w.BeginObject();
        w.EndObject();
        w.BeginArray();
        w.Bool(true);
      },
      [&](Writer& w) { w.RawValue(doc.Root()); },
      [&](Writer& w) { w.RawText(doc.Root().Raw()); },
  };
  for (const int indent : {0, 2}) {
    for (size_t k = 0; k < writes.size(); ++k) {
      for (size_t slack = 0; slack < 700; ++slack) {
        SCOPED_TRACE(testing::Message() << "indent " << indent << ", write " << k << ", room " << slack);
        std::string text;
        Writer w(text, WriteOptions{.indent = indent});
        w.BeginObject();
        w.Key("list");
        w.BeginArray();
        text.reserve(text.size() + slack + 16);
        text.append(text.capacity() - text.size() - slack, ' ');
        MoveWatch watch(w, text);
        const char* const before = text.data();
        writes[k](w);
        if (text.data() != before) {
          ASSERT_FALSE(watch.told_at.empty());
          ASSERT_EQ(watch.told_at.front(), before);
        }
      }
    }
  }
}

TEST(JsonWriter, RawTextCopiesStringsByteForByte) {
  // Go's RawMessage: escapes and invalid UTF-8 stay as written; only HTML escaping touches a
  // string, and only when it is on.
  struct Case {
    std::string raw;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xFF\xC0\x80" "b\"", true, "\"a\xFF\xC0\x80" "b\""},
      {"{\"k\xFE\": [\"\xE2\x80\"]}", true, "{\"k\xFE\":[\"\xE2\x80\"]}"},
      {R"("\u0041\/\u00e9\"")", true, R"("\u0041\/\u00e9\"")"},
      {"\"<\xE2\x80\xA8&\xE2\x80\xA9>\"", true, R"("\u003c\u2028\u0026\u2029\u003e")"},
      {"\"<\xE2\x80\xA8&\xE2\x80\xA9>\"", false, "\"<\xE2\x80\xA8&\xE2\x80\xA9>\""},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer(out, WriteOptions{.escape_html = c.html}).RawText(c.raw);
    EXPECT_EQ(out, c.want) << c.raw;
    // An echoed id reads back as the value that was sent.
    Document sent = MustParse(c.raw);
    std::string echo;
    Writer(echo, WriteOptions{.escape_html = c.html}).RawText(sent.Root().Raw());
    EXPECT_EQ(echo, c.want) << c.raw;
  }
}

// ---- Binding -----------------------------------------------------------------------------

}  // namespace
}  // namespace tapmill::common::json

namespace bindtest {

namespace json = tapmill::common::json;
using tapmill::common::Error;

enum class Color { kRed, kGreen };

Error FromJSON(json::Value v, Color& out, const json::Path& path) {
  if (v.IsString() && v.Str() == "red") {
    out = Color::kRed;
  } else if (v.IsString() && v.Str() == "green") {
    out = Color::kGreen;
  } else {
    return json::TypeError(v, path, "Color");
  }
  return Error();
}
void ToJSON(json::Writer& w, const Color& c) { w.String(c == Color::kRed ? "red" : "green"); }

struct Inner {
  uint16_t button = 1;
  double x = 0;
  std::string note;
};
template <class M>
void JsonFields(M& m, Inner& s) {
  m("button", s.button);
  m("x", s.x);
  m("note", s.note, json::kOmitEmpty);
}

struct Outer {
  int32_t count = 7;
  bool on = false;
  float ratio = 0;
  Color color = Color::kRed;
  Inner inner;
  std::vector<Inner> list;
  std::optional<std::vector<int>> maybe_list;
  std::optional<int64_t> opt;
  std::map<std::string, int> map;
  json::RawJSON raw;
  uint8_t small = 0;
  int64_t omitted = 0;
};
template <class M>
void JsonFields(M& m, Outer& o) {
  m("count", o.count);
  m("on", o.on);
  m("ratio", o.ratio);
  m("color", o.color);
  m("inner", o.inner);
  m("list", o.list);
  m("maybeList", o.maybe_list);
  m("opt", o.opt);
  m("map", o.map);
  m("raw", o.raw);
  m("small", o.small, json::kOmitEmpty);
  m("omitted", o.omitted, json::kOmitEmpty);
}

// Two fields whose names differ only in case.
struct Twins {
  int lower = 0;
  int upper = 0;
};
template <class M>
void JsonFields(M& m, Twins& t) {
  m("id", t.lower);
  m("ID", t.upper);
}

// Two fields listed under one name.
struct SameName {
  int first = 0;
  int second = 0;
  int b = 0;
};
template <class M>
void JsonFields(M& m, SameName& t) {
  m("a", t.first);
  m("a", t.second);
  m("b", t.b);
}

// A record holding a time, bound through common's FromJSON/ToJSON for Time.
struct Stamped {
  tapmill::common::Time at;
};
template <class M>
void JsonFields(M& m, Stamped& s) {
  m("at", s.at);
}

// Go's nil-able slices and maps, with and without omitempty.
struct Nilable {
  std::optional<std::vector<int>> list;
  std::optional<std::map<std::string, int>> map;
  std::optional<std::vector<int>> omit_list;
  std::optional<std::map<std::string, int>> omit_map;
  std::optional<int64_t> omit_ptr;  // a pointer: omitted only when unset
};
template <class M>
void JsonFields(M& m, Nilable& n) {
  m("list", n.list);
  m("map", n.map);
  m("omitList", n.omit_list, json::kOmitEmpty);
  m("omitMap", n.omit_map, json::kOmitEmpty);
  m("omitPtr", n.omit_ptr, json::kOmitEmpty);
}

// A run of one letter, `size` long; with `inner` elements, the list of those instead. Long texts
// without the memory of a long list of strings.
struct Run {
  size_t size = 0;
  std::vector<Run> inner;
};
void ToJSON(json::Writer& w, const Run& r) {
  if (!r.inner.empty()) {
    json::Encode(w, r.inner);
    return;
  }
  static const std::string letters(64u << 20, 'r');
  w.String(std::string_view(letters).substr(0, r.size));
}

// Times beside other fields, declared after them.
struct Logged {
  int32_t n = 0;
  int64_t i64 = 1;
  tapmill::common::Time t = tapmill::common::FromCivil(2020, 1, 2, 3, 4, 5, 0, 0);
  std::vector<tapmill::common::Time> list;
  std::map<std::string, tapmill::common::Time> times;
};
template <class M>
void JsonFields(M& m, Logged& l) {
  m("n", l.n);
  m("i64", l.i64);
  m("t", l.t);
  m("list", l.list, json::kOmitEmpty);
  m("times", l.times, json::kOmitEmpty);
}

// A record with defaults of its own, which decoding starts from when it makes one.
struct Preset {
  int a = 0;
  int b = 0;
  bool operator==(const Preset&) const = default;
};
template <class M>
void JsonFields(M& m, Preset& p) {
  m("a", p.a);
  m("b", p.b);
}
Preset JsonDefault(std::type_identity<Preset>) { return Preset{7, 8}; }

struct Presets {
  std::optional<Preset> opt;
  std::vector<Preset> list;
  std::map<std::string, Preset> map;
};
template <class M>
void JsonFields(M& m, Presets& p) {
  m("opt", p.opt);
  m("list", p.list);
  m("map", p.map);
}

// Records how often it was settled after decoding, and how many members the object had.
struct Settled {
  int64_t a = 0;
  int calls = 0;
  size_t members = 0;
};
template <class M>
void JsonFields(M& m, Settled& s) {
  m("a", s.a);
}
void JsonDecoded(Settled& s, tapmill::common::json::Value object) {
  ++s.calls;
  s.members = object.Size();
}

}  // namespace bindtest

namespace tapmill::common::json {
namespace {

using bindtest::Color;
using bindtest::Inner;
using bindtest::Outer;

TEST(JsonBinding, EncodesInDeclarationOrder) {
  Outer o;
  o.list = {Inner{2, 1.5, "n"}, Inner{}};
  o.map = {{"b", 2}, {"a", 1}};
  o.raw.text = R"({"k":[1,2]})";
  Result<std::string> s = EncodeText(o);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            R"({"count":7,"on":false,"ratio":0,"color":"red","inner":{"button":1,"x":0},)"
            R"("list":[{"button":2,"x":1.5,"note":"n"},{"button":1,"x":0}],"maybeList":null,"opt":null,)"
            R"("map":{"a":1,"b":2},"raw":{"k":[1,2]}})");
  o.maybe_list.emplace();
  o.small = 3;
  o.raw.text.clear();
  o.list.clear();
  s = EncodeText(o);
  EXPECT_NE(s->find(R"("list":[],"maybeList":[],)"), std::string::npos) << *s;
  EXPECT_NE(s->find(R"("raw":null,"small":3})"), std::string::npos) << *s;

  Inner bad{1, NAN, ""};
  Result<std::string> e = EncodeText(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "json: unsupported value: NaN");

  Result<std::string> indented = EncodeText(Inner{3, 0.25, ""}, WriteOptions{.indent = 2});
  EXPECT_EQ(*indented, "{\n  \"button\": 3,\n  \"x\": 0.25\n}");
}

TEST(JsonBinding, DecodesOverExistingValues) {
  Outer o;
  o.count = 5;
  o.inner.note = "keep";
  o.list = {Inner{9, 9, "first"}, Inner{8, 8, "second"}, Inner{7, 7, "third"}};
  o.maybe_list = std::vector<int>{1};
  o.opt = 4;
  o.map = {{"old", 1}, {"b", 5}};
  const Error err = DecodeText(R"({"COUNT":null,"On":true,"ratio":0.1,"color":"green",
      "inner":{"button":65535,"unknown":[1,{"deep":true}]},
      "list":[{"x":1},{"button":2}],"maybeList":null,"opt":null,"map":{"b":6,"c":7},
      "raw": { "id" : [1, "two"] }, "extra":1})",
                               o);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(o.count, 5);  // null keeps
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.ratio, 0.1f);
  EXPECT_EQ(o.color, Color::kGreen);
  EXPECT_EQ(o.inner.button, 65535);
  EXPECT_EQ(o.inner.note, "keep");  // absent keeps
  ASSERT_EQ(o.list.size(), 2u);     // truncated to the JSON list
  EXPECT_EQ(o.list[0].button, 9);   // elements are decoded over, as Go does
  EXPECT_EQ(o.list[0].x, 1);
  EXPECT_EQ(o.list[0].note, "first");
  EXPECT_EQ(o.list[1].button, 2);
  EXPECT_FALSE(o.maybe_list.has_value());  // null clears
  EXPECT_FALSE(o.opt.has_value());
  EXPECT_EQ(o.map, (std::map<std::string, int>{{"old", 1}, {"b", 6}, {"c", 7}}));  // merged
  EXPECT_EQ(o.raw.text, R"({"id":[1,"two"]})");

  ASSERT_TRUE(DecodeText(R"({"list":null,"map":null,"maybeList":[],"opt":3,"raw":null})", o).ok());
  EXPECT_TRUE(o.list.empty());
  EXPECT_TRUE(o.map.empty());
  ASSERT_TRUE(o.maybe_list.has_value());
  EXPECT_TRUE(o.maybe_list->empty());
  EXPECT_EQ(o.opt, 3);
  EXPECT_EQ(o.raw.text, "null");
}

TEST(JsonBinding, AValueDecodingMakesStartsFromItsTypesDefaults) {
  using bindtest::Preset;
  bindtest::Presets p;
  p.list = {Preset{1, 1}};
  ASSERT_TRUE(DecodeText(R"({"opt":{"a":1},"list":[{"b":2},{"a":3}],"map":{"k":{"b":4}}})", p).ok());
  EXPECT_EQ(p.opt, (Preset{1, 8}));
  ASSERT_EQ(p.list.size(), 2u);
  EXPECT_EQ(p.list[0], (Preset{1, 2}));  // an element already present is decoded over
  EXPECT_EQ(p.list[1], (Preset{3, 8}));
  EXPECT_EQ(p.map.at("k"), (Preset{7, 4}));

  // A set optional is decoded over; null resets it, and the next value starts anew.
  ASSERT_TRUE(DecodeText(R"({"opt":{"b":5}})", p).ok());
  EXPECT_EQ(p.opt, (Preset{1, 5}));
  ASSERT_TRUE(DecodeText(R"({"opt":null})", p).ok());
  EXPECT_FALSE(p.opt.has_value());
  ASSERT_TRUE(DecodeText(R"({"opt":{}})", p).ok());
  EXPECT_EQ(p.opt, (Preset{7, 8}));
}

// A record that settles itself after decoding sees the object it was read from, once per value
// that decoded whole: not for null (which leaves it as it was), not after an error.
TEST(JsonBinding, ARecordSettlesItselfAfterDecodingWhole) {
  using bindtest::Settled;
  Settled one;
  ASSERT_TRUE(DecodeText(R"({"a":1,"other":[2]})", one).ok());
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(one.members, 2u);
  ASSERT_TRUE(DecodeText("null", one).ok());
  EXPECT_FALSE(DecodeText(R"({"a":"1"})", one).ok());
  EXPECT_FALSE(DecodeText(R"([1])", one).ok());
  EXPECT_EQ(one.calls, 1);
  std::optional<std::vector<Settled>> list;
  ASSERT_TRUE(DecodeText(R"([{"a":1},{},null])", list).ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].calls, 1);
  EXPECT_EQ((*list)[1].calls, 1);
  EXPECT_EQ((*list)[2].calls, 0);
}

TEST(JsonBinding, TypeAndRangeErrorsNameThePath) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"inner":{"button":70000}})", "json: cannot unmarshal number 70000 into params.inner.button of type uint16"},
      {R"({"inner":{"button":1.5}})", "json: cannot unmarshal number 1.5 into params.inner.button of type uint16"},
      {R"({"inner":{"button":-1}})", "json: cannot unmarshal number -1 into params.inner.button of type uint16"},
      {R"({"inner":{"button":1e2}})", "json: cannot unmarshal number 1e2 into params.inner.button of type uint16"},
      {R"({"inner":{"button":"1"}})", "json: cannot unmarshal string into params.inner.button of type uint16"},
      {R"({"count":2147483648})", "json: cannot unmarshal number 2147483648 into params.count of type int32"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into params.small of type uint8"},
      {R"({"ratio":1e39})", "json: cannot unmarshal number 1e39 into params.ratio of type float32"},
      {R"({"on":1})", "json: cannot unmarshal number into params.on of type bool"},
      {R"({"inner":{"note":5}})", "json: cannot unmarshal number into params.inner.note of type string"},
      {R"({"list":[{},{"x":"a"}]})", "json: cannot unmarshal string into params.list[1].x of type float64"},
      {R"({"list":{}})", "json: cannot unmarshal object into params.list of type []bindtest.Inner"},
      {R"({"inner":[]})", "json: cannot unmarshal array into params.inner of type bindtest.Inner"},
      {R"({"map":{"k":true}})", "json: cannot unmarshal bool into params.map.k of type int32"},
      {R"({"color":"blue"})", "json: cannot unmarshal string into params.color of type Color"},
      {R"({"maybeList":[1,2.5]})", "json: cannot unmarshal number 2.5 into params.maybeList[1] of type int32"},
      {R"([1])", "json: cannot unmarshal array into params of type bindtest.Outer"},
      {R"({"count":})", "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Outer o;
    const Error err = DecodeText(c.json, o, Path("params"));
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
  int64_t top = 0;
  EXPECT_EQ(DecodeText("\"x\"", top).Message(), "json: cannot unmarshal string into value of type int64");
}

TEST(JsonBinding, KeepsDecodingAfterAnError) {
  Outer o;
  const Error err = DecodeText(R"({"count":"x","on":true,"list":[{"button":-5},{"button":4}]})", o);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into count of type int32");
  EXPECT_TRUE(o.on);
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[1].button, 4);
}

TEST(JsonBinding, IntegerLimits) {
  int8_t i8 = 0;
  EXPECT_TRUE(DecodeText("-128", i8).ok());
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(DecodeText("-129", i8).ok());
  uint64_t u64 = 0;
  EXPECT_TRUE(DecodeText("18446744073709551615", u64).ok());
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(DecodeText("18446744073709551616", u64).ok());
  EXPECT_FALSE(DecodeText("-0", u64).ok());  // Go's ParseUint refuses a sign
  int64_t i64 = 1;
  EXPECT_TRUE(DecodeText("-0", i64).ok());
  EXPECT_EQ(i64, 0);
  EXPECT_FALSE(DecodeText("1.0", i64).ok());
  double d = 0;
  EXPECT_TRUE(DecodeText("1e-400", d).ok());
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(DecodeText("1e400", d).ok());
}

// Numbers bind through a direct reader of the literal; every result must be the one the Value
// accessors give (Int64, Uint64, Double), bit for bit, and fail exactly where they fail.
TEST(JsonBinding, NumberFastPathsEqualTheValueAccessors) {
  const char* const literals[] = {
      "0", "-0", "7", "-7", "10", "123456789012345678", "-123456789012345678", "1234567890123456789",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "1.0", "-1.5", "1e3",
      "1E3", "1e+3", "2E-3", "0.1", "0.3", "1234.55", "-2559.95", "0.000001234", "123456789012345.6",
      "999999999999999", "9999999999999999", "9007199254740993", "0.1234567890123456789", "4.35", "-0.0",
      "1e-400", "1e400", "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308", "1.8e308",
      "0.00000000000000000000001", "100000000000000000000000", "12345678", "-87654321", "99999999",
      "123456789", "10000000", "1234567812345678", "12345678123456789", "1000000000000000000",
      "12345678.5", "12345678e1", "1234567812345678.25"};
  // Alone, and inside a longer text where more digits of other numbers follow.
  for (const std::string& text : {std::string("%"), std::string("[%,12345678901234567890]"), std::string("[% ,1]")}) {
    for (const char* lit : literals) {
      SCOPED_TRACE(text + " " + lit);
      const std::string json = text.substr(0, text.find('%')) + lit + text.substr(text.find('%') + 1);
      const Result<Document> doc = Document::Parse(json);
      ASSERT_TRUE(doc.ok());
      const Value v = text == "%" ? doc->Root() : doc->Root().At(0);
      int64_t i = 42;
      const Error ei = Decode(v, i);
      EXPECT_EQ(!ei, v.Int64().has_value());
      if (v.Int64()) {
        EXPECT_EQ(i, *v.Int64());
      }
      uint64_t u = 42;
      const Error eu = Decode(v, u);
      EXPECT_EQ(!eu, v.Uint64().has_value());
      if (v.Uint64()) {
        EXPECT_EQ(u, *v.Uint64());
      }
      double d = 42;
      const Error ed = Decode(v, d);
      EXPECT_EQ(!ed, v.Double().has_value());
      if (v.Double()) {
        EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(*v.Double()));
      }
      if (ed) {
        EXPECT_EQ(ed.Message(), "json: cannot unmarshal number " + std::string(lit) + " into value of type float64");
      }
    }
  }
}

TEST(JsonBinding, MembersFindTheirFieldsInAnyOrderAndSpelling) {
  // Members in declaration order, out of order, among unknown members, escaped or folded: the
  // same fields in every case.
  const char* const texts[] = {
      R"({"button":9,"x":2.5,"note":"n"})",
      R"({"note":"n","x":2.5,"button":9})",
      R"({"zz":[1,{"button":1}],"x":2.5,"q":null,"button":9,"note":"n","x2":7})",
      R"({"b\u0075tton":9,"\u0078":2.5,"NOTE":"n"})",
      R"({"Button":9,"X":2.5,"note":"n"})",
      R"({"x":1,"button":9,"note":"n","x":2.5})",
  };
  for (const char* text : texts) {
    Inner in;
    ASSERT_TRUE(DecodeText(text, in).ok()) << text;
    EXPECT_EQ(in.button, 9) << text;
    EXPECT_EQ(in.x, 2.5) << text;
    EXPECT_EQ(in.note, "n") << text;
  }
  // Two fields under one name: the first declared takes every member so named.
  bindtest::SameName twice;
  ASSERT_TRUE(DecodeText(R"({"a":1,"a":2,"b":3})", twice).ok());
  EXPECT_EQ(twice.first, 2);
  EXPECT_EQ(twice.second, 0);
  EXPECT_EQ(twice.b, 3);
}

// Long lists reserve room for their rest after the first few thousand elements; the text must be
// the one written element by element, whether the estimate falls short or not.
TEST(JsonBinding, LongListsWriteTheSameText) {
  for (const size_t n : {size_t{8193}, size_t{20000}}) {
    std::vector<Inner> list(n);
    for (size_t i = 0; i < n; ++i) {
      list[i].button = static_cast<uint16_t>(i);
      list[i].x = static_cast<double>(i) / 8;
      if (i > 4096) list[i].note = std::string(i % 50, 'n');  // later elements are longer
    }
    std::string want;
    Writer w(want);
    w.BeginArray();
    for (const Inner& in : list) Encode(w, in);
    w.EndArray();
    const Result<std::string> got = EncodeText(list);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got == want) << n;
  }
}

// A long list faults in the room it reserves for its rest on a second thread. One element that
// outgrows the room moves the text, and the faulter must be stopped before the old memory is
// freed (under AddressSanitizer a faulter stopped later aborts the program), whether the element
// is one long text or a long list that reserves room of its own.
TEST(JsonBinding, ElementOutgrowingTheListsRoomStopsItsPageFaulterFirst) {
  constexpr size_t kElems = 20000;
  constexpr size_t kAt = 5000;  // after the room is reserved at 4096, before the next look at 8192
  for (const bool long_list : {false, true}) {
    SCOPED_TRACE(long_list ? "a long list" : "a long text");
    std::vector<bindtest::Run> list(kElems, bindtest::Run{1500, {}});
    if (long_list) {
      list[kAt].inner.assign(200000, bindtest::Run{200, {}});
    } else {
      list[kAt].size = 40u << 20;  // the room is about 30 MB
    }
    std::string want;
    Writer w(want);
    w.BeginArray();
    for (const bindtest::Run& r : list) Encode(w, r);  // element by element: no room reserved
    w.EndArray();
    const Result<std::string> got = EncodeText(list);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want);
  }
}

TEST(JsonBinding, ExactNamePreferredOverFoldedOne) {
  bindtest::Twins t;
  ASSERT_TRUE(DecodeText(R"({"ID":1,"id":2})", t).ok());
  EXPECT_EQ(t.lower, 2);
  EXPECT_EQ(t.upper, 1);
  t = {};
  ASSERT_TRUE(DecodeText(R"({"Id":3})", t).ok());  // folds to both: the first field takes it
  EXPECT_EQ(t.lower, 3);
  EXPECT_EQ(t.upper, 0);
}

TEST(JsonBinding, MembersDecodeInDocumentOrder) {
  // Go walks the members in order and decodes each into the field it names, so duplicates and
  // case variants act one after another instead of the last one alone.
  struct Case {
    const char* json;
    int button;
    std::string note;
    double x;
  };
  const Case cases[] = {
      {R"({"BUTTON":5,"button":null})", 5, "", 0},       // a later null is a no-op for a number
      {R"({"button":3,"Button":2})", 2, "", 0},          // the later member wins
      {R"({"Note":"a","NOTE":null,"x":3,"X":null})", 1, "a", 3},
      {R"({"button":3,"button":"bad","button":4})", 4, "", 0},  // keeps going after an error
      {R"({"x":null})", 1, "", 0},                       // the default stays
  };
  for (const Case& c : cases) {
    Inner in;
    (void)DecodeText(c.json, in);
    EXPECT_EQ(in.button, c.button) << c.json;
    EXPECT_EQ(in.note, c.note) << c.json;
    EXPECT_EQ(in.x, c.x) << c.json;
  }

  // A duplicated record member decodes over the first one; a duplicated map member merges.
  Outer o;
  ASSERT_TRUE(DecodeText(R"({"inner":{"button":5},"INNER":{"x":2},"map":{"a":1},"Map":{"b":2}})", o).ok());
  EXPECT_EQ(o.inner.button, 5);
  EXPECT_EQ(o.inner.x, 2);
  EXPECT_EQ(o.map, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));

  // The first error in document order is the one reported, whichever field it belongs to.
  const Error err = DecodeText(R"({"on":"late?","count":"x"})", o);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into on of type bool");

  // Exact names go to their own field even when a folded match comes first in the object.
  bindtest::Twins t;
  ASSERT_TRUE(DecodeText(R"({"Id":1,"ID":2,"id":null})", t).ok());
  EXPECT_EQ(t.lower, 1);  // "Id" folds to both: the first declared field takes it
  EXPECT_EQ(t.upper, 2);
}

TEST(JsonBinding, RoundTripThroughText) {
  Outer o;
  o.count = -3;
  o.ratio = 0.3f;
  o.list = {Inner{1, 1e-7, "<&>"}};
  o.map = {{"\xE2\x80\xA8", 1}};
  o.raw.text = R"([1,"x"])";
  o.small = 200;
  Result<std::string> text = EncodeText(o);
  ASSERT_TRUE(text.ok());
  Outer back;
  ASSERT_TRUE(DecodeText(*text, back).ok());
  EXPECT_EQ(back.count, o.count);
  EXPECT_EQ(back.ratio, o.ratio);
  EXPECT_EQ(back.list[0].x, 1e-7);
  EXPECT_EQ(back.list[0].note, "<&>");
  EXPECT_EQ(back.map, o.map);
  EXPECT_EQ(back.raw, o.raw);
  EXPECT_EQ(back.small, 200);
  EXPECT_EQ(EncodeText(back).value(), *text);
}

TEST(JsonBinding, TimesAsRFC3339TextWithTheirOffset) {
  EXPECT_EQ(EncodeText(Time{}).value(), R"("0001-01-01T00:00:00Z")");
  const Time before = FromCivil(2020, 1, 2, 3, 4, 5, 0, 0);
  struct Case {
    std::string_view in;
    std::string_view error_prefix;  // empty: decodes
    std::string_view out;           // the record encoded after decoding
  };
  const Case cases[] = {
      {R"({"at":"2024-01-01T12:00:00.5+02:00"})", "", R"({"at":"2024-01-01T12:00:00.5+02:00"})"},
      {R"({"at":"0001-01-01T00:00:00Z"})", "", R"({"at":"0001-01-01T00:00:00Z"})"},
      {R"({"at":null})", "", R"({"at":"2020-01-02T03:04:05Z"})"},
      {R"({"at":12})", "Time.UnmarshalJSON: input is not a JSON string", R"({"at":"2020-01-02T03:04:05Z"})"},
      {R"({"at":{}})", "Time.UnmarshalJSON: input is not a JSON string", R"({"at":"2020-01-02T03:04:05Z"})"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday")", R"({"at":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    bindtest::Stamped s{before};
    const Error err = DecodeText(c.in, s);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind(c.error_prefix, 0), 0u) << c.in << ": " << err.Message();
    }
    EXPECT_EQ(EncodeText(s).value(), c.out) << c.in;
  }
  bindtest::Stamped offset;
  ASSERT_FALSE(DecodeText(R"({"at":"2024-01-01T12:00:00+02:00"})", offset));
  EXPECT_EQ(offset.at.offset_sec, 7200);
  EXPECT_TRUE(offset.at.Equal(FromCivil(2024, 1, 1, 10, 0, 0, 0, 0)));
}

TEST(JsonBinding, OptionalListsAndMapsAreNilable) {
  struct Case {
    std::string_view in;
    std::string_view error;  // empty: decodes
    std::string_view out;
  };
  const Case cases[] = {
      // A wrong kind leaves an unset list or map unset, as Go leaves a nil slice or map nil.
      {R"({"list":"x"})", "json: cannot unmarshal string into list of type []int32", R"({"list":null,"map":null})"},
      {R"({"list":{},"map":[1],"omitList":5,"omitMap":true})", "json: cannot unmarshal object into list of type []int32",
       R"({"list":null,"map":null})"},
      // Empty but set: written as such, and omitted under kOmitEmpty like unset ones.
      {R"({"list":[],"map":{},"omitList":[],"omitMap":{}})", "", R"({"list":[],"map":{}})"},
      {R"({"omitList":[1],"omitMap":{"a":1}})", "", R"({"list":null,"map":null,"omitList":[1],"omitMap":{"a":1}})"},
      // An optional scalar is a pointer: a zero it holds is not empty.
      {R"({"omitPtr":0})", "", R"({"list":null,"map":null,"omitPtr":0})"},
  };
  for (const Case& c : cases) {
    bindtest::Nilable n;
    EXPECT_EQ(DecodeText(c.in, n).Message(), c.error) << c.in;
    EXPECT_EQ(EncodeText(n).value(), c.out) << c.in;
  }
  // A set list meeting a wrong kind keeps what it holds.
  bindtest::Nilable n;
  n.list = std::vector<int>{1};
  EXPECT_FALSE(DecodeText(R"({"list":"x"})", n).ok());
  EXPECT_EQ(n.list, (std::vector<int>{1}));
}

TEST(JsonBinding, BadTimeZeroesTheFieldAndStopsDecoding) {
  // Go stops at the error of a time's UnmarshalJSON: the field is the zero time and nothing after
  // it is decoded, in the record or around it. A type error is kept and decoding goes on.
  struct Case {
    std::string_view in;
    std::string_view error;
    std::string_view out;
  };
  const Case cases[] = {
      {R"({"t":"bad","i64":5})",
       R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")",
       R"({"n":0,"i64":1,"t":"0001-01-01T00:00:00Z"})"},
      {R"({"i64":5,"t":"bad","n":3})", R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")",
       R"({"n":0,"i64":5,"t":"0001-01-01T00:00:00Z"})"},
      // Members in declaration order: the same.
      {R"({"n":"x","i64":5,"t":"bad","times":{"a":"2024-01-01T00:00:00Z"}})",
       R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")",
       R"({"n":0,"i64":5,"t":"0001-01-01T00:00:00Z"})"},
      // Escapes are not resolved before parsing, so Go refuses them.
      {R"({"t":"2024-01-01T00:00:00\u005a","i64":5})",
       R"(parsing time "2024-01-01T00:00:00\\u005a" as "2006-01-02T15:04:05Z07:00": cannot parse "\\u005a" as "Z07:00")",
       R"({"n":0,"i64":1,"t":"0001-01-01T00:00:00Z"})"},
      // Not a string: the time is left as it was, decoding still stops, and this error wins over
      // an earlier type error.
      {R"({"n":"x","t":7,"i64":5})", "Time.UnmarshalJSON: input is not a JSON string",
       R"({"n":0,"i64":1,"t":"2020-01-02T03:04:05Z"})"},
      {R"({"n":"x","i64":5})", "json: cannot unmarshal string into n of type int32",
       R"({"n":0,"i64":5,"t":"2020-01-02T03:04:05Z"})"},
      // Lists keep the elements read so far; a map does not store the bad entry.
      {R"({"list":["2024-01-01T00:00:00Z","bad","2025-01-01T00:00:00Z"],"i64":5})", R"(parsing time "bad")",
       R"({"n":0,"i64":1,"t":"2020-01-02T03:04:05Z","list":["2024-01-01T00:00:00Z","0001-01-01T00:00:00Z"]})"},
      {R"({"times":{"a":"2024-01-01T00:00:00Z","b":"bad","c":"2024-01-01T00:00:00Z"},"i64":5})",
       R"(parsing time "bad")", R"({"n":0,"i64":1,"t":"2020-01-02T03:04:05Z","times":{"a":"2024-01-01T00:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    bindtest::Logged l;
    const Error err = DecodeText(c.in, l);
    EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << c.in;
    EXPECT_EQ(EncodeText(l).value(), c.out) << c.in;
  }
  // Outer lists stop too.
  std::vector<bindtest::Logged> many;
  EXPECT_FALSE(DecodeText(R"([{"i64":2},{"t":"bad"},{"i64":4}])", many).ok());
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].i64, 2);
  EXPECT_TRUE(many[1].t.IsZero());
}

TEST(JsonBinding, TimesThatCannotBeReadBackAreRefused) {
  constexpr std::string_view kYear =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]";
  constexpr std::string_view kZone =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]";
  struct Case {
    Time t;
    std::string_view out;  // or the error
  };
  const Case cases[] = {
      {Time{}, R"("0001-01-01T00:00:00Z")"},
      {FromCivil(0, 1, 1, 0, 0, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {FromCivil(9999, 12, 31, 23, 59, 59, 999999999, 0), R"("9999-12-31T23:59:59.999999999Z")"},
      {FromCivil(10000, 1, 1, 0, 0, 0, 0, 0), kYear},
      {FromCivil(-1, 12, 31, 0, 0, 0, 0, 0), kYear},
      {FromCivil(10000, 1, 1, 1, 0, 0, 0, 7200), kYear},  // 9999 in UTC, 10000 where it is shown
      {FromCivil(2024, 1, 1, 0, 0, 0, 0, -(23 * 3600 + 59 * 60)), R"("2024-01-01T00:00:00-23:59")"},
      {FromCivil(2024, 1, 1, 0, 0, 0, 0, 24 * 3600), kZone},
      {FromCivil(2024, 1, 1, 0, 0, 0, 0, -24 * 3600), kZone},
      {FromCivil(10000, 1, 1, 0, 0, 0, 0, 24 * 3600), kYear},  // the year is checked first
  };
  for (const Case& c : cases) {
    Result<std::string> text = EncodeText(c.t);
    EXPECT_EQ(text.ok() ? *text : text.error().Message(), c.out) << FormatRFC3339(c.t);
  }
  // A time read with Go's lenient offset does not go back out as text that cannot be read.
  bindtest::Stamped s;
  ASSERT_FALSE(DecodeText(R"({"at":"2024-01-01T00:00:00+24:60"})", s));
  EXPECT_EQ(EncodeText(s).error().Message(), kZone);
}

}  // namespace
}  // namespace tapmill::common::json
