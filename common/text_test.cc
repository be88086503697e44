#include "common/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

TEST(FloatTextTest, JsonFloatMatchesGoEncoder) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-8, "1.5e-8"},
      {-3e-9, "-3e-9"},
      {0.000001, "0.000001"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {1e20, "100000000000000000000"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-12.25, "-12.25"},
      {0.0001, "0.0001"},
      {9.99e-7, "9.99e-7"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // Beyond 2^53 the shortest digits are padded with zeros, not the exact value written out.
      {123456789012345678901.0, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1.2345678901234567e17, "-123456789012345660"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonFloat(c.in), c.want) << c.want;
  EXPECT_EQ(JsonFloat(3e10f, 32), "30000000000");
  EXPECT_EQ(JsonFloat(16777217.0f, 32), "16777216");
  EXPECT_EQ(JsonFloat(123456789.0f, 32), "123456790");
  // 32-bit values print their own shortest form, not the double's.
  EXPECT_EQ(JsonFloat(static_cast<float>(0.1f), 32), "0.1");
  EXPECT_EQ(JsonFloat(static_cast<float>(1e-7f), 32), "1e-7");
  EXPECT_EQ(JsonFloat(static_cast<float>(2.5e-8f), 32), "2.5e-8");
  EXPECT_EQ(JsonFloat(static_cast<double>(0.1f), 64), "0.10000000149011612");
}

TEST(FloatTextTest, PercentVMatchesGo) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {1e21, "1e+21"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {0.000001, "1e-06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {100, "100"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatV(c.in), c.want) << c.want;
}

TEST(FloatTextTest, FormatFloatWithFormatsAndPrecisions) {
  struct Case {
    double in;
    char fmt;
    int prec;
    int bits;
    const char* want;
  };
  const Case cases[] = {
      {1.5, 'f', 2, 64, "1.50"},
      {2.5, 'f', 0, 64, "2"},  // exact halfway rounds to even
      {0.1, 'f', 20, 64, "0.10000000000000000555"},
      {1234.5678, 'e', 3, 64, "1.235e+03"},
      {1234.5678, 'E', -1, 64, "1.2345678E+03"},
      {1, 'e', -1, 64, "1e+00"},
      {0.000123, 'g', 2, 64, "0.00012"},
      {123456789, 'g', 4, 64, "1.235e+08"},
      {100000, 'g', 10, 64, "100000"},
      {1e21, 'G', -1, 64, "1E+21"},
      {1e6, 'f', -1, 64, "1000000"},
      {1e23, 'f', -1, 64, "100000000000000000000000"},
      {1.5e-5, 'f', -1, 64, "0.000015"},
      {-0.0, 'f', -1, 64, "-0"},
      {3e10, 'f', -1, 32, "30000000000"},
      {0.1, 'g', -1, 32, "0.1"},
      {0.1, 'e', 10, 32, "1.0000000149e-01"},
      {1e39, 'g', -1, 32, "+Inf"},  // overflows a float
      {std::nan(""), 'f', 2, 64, "NaN"},
      {1, 'x', -1, 64, "%x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.in, c.fmt, c.prec, c.bits), c.want) << c.want;
  }
}

TEST(QuoteTest, MatchesGoQuote) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong form
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // printable: raw
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space is not printable in Go
      {"\xc2\xad", R"("\u00ad")"},             // soft hyphen (format character)
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},         // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      // Unicode 15.0, as current Go: its new characters are printable, 15.1's are not yet.
      {"\xf0\x9e\x80\xb0", "\"\xf0\x9e\x80\xb0\""},  // U+1E030 Cyrillic modifier letter
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},  // U+1FAE8 shaking face
      {"\xf0\x91\xbc\x80", "\"\xf0\x91\xbc\x80\""},  // U+11F00 Kawi
      {"\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},  // U+31350 CJK extension H
      {"\xf0\xae\xaf\xb0", R"("\U0002ebf0")"},       // U+2EBF0 CJK extension I (15.1)
      {" ~", R"(" ~")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const int64_t s = 1'000'000'000;
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'100, "1.1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {3'300'000'000, "3.3s"},
      {4 * 60 * s + 5 * s, "4m5s"},
      {4 * 60 * s + 5 * s + 1'000'000, "4m5.001s"},
      {123'500'000'000, "2m3.5s"},
      {3605 * s, "1h0m5s"},
      {5 * 3600 * s + 6 * 60 * s + 7 * s + 1'000'000, "5h6m7.001s"},
      {8 * 60 * s + 1, "8m0.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.want;
}

TEST(DurationTest, ParseMatchesGo) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const int64_t ms = 1'000'000, s = 1'000'000'000, m = 60 * s, h = 60 * m;
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * s},
      {"-5s", -5 * s},
      {"+5s", 5 * s},
      {"5.6s", 5 * s + 600 * ms},
      {"5.s", 5 * s},
      {".5s", 500 * ms},
      {"1.004s", s + 4 * ms},
      {"100.00100s", 100 * s + 1 * ms},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // U+00B5
      {"12\xce\xbcs", 12'000},  // U+03BC
      {"13ms", 13 * ms},
      {"15m", 15 * m},
      {"16h", 16 * h},
      {"3h30m", 3 * h + 30 * m},
      {"10.5s4m", 4 * m + 10 * s + 500 * ms},
      {"-2m3.4s", -(2 * m + 3 * s + 400 * ms)},
      {"1h2m3s4ms5us6ns", h + 2 * m + 3 * s + 4 * ms + 5'000 + 6},
      {"300ms", 300 * ms},
      {"-1.5h", -(h + 30 * m)},
      {"0.3333333333333333333h", 20 * m},
      {"0.830103483285477580700h", 49 * m + 48 * s + 372'539'827},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(DurationTest, ParseErrorsReadAsGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2s3", R"(time: missing unit in duration "2s3")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(DurationTest, FormatParsesBack) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{61'000'000'001}, int64_t{-7'384'123'456'789},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    Result<int64_t> r = ParseDuration(FormatDuration(ns));
    ASSERT_TRUE(r.ok()) << FormatDuration(ns);
    EXPECT_EQ(*r, ns);
  }
}

TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string raw;
    const char* text;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    Result<std::string> strict = Base64Decode(c.text);
    ASSERT_TRUE(strict.ok()) << c.text;
    EXPECT_EQ(*strict, c.raw);
    Result<std::string> lenient = Base64DecodeLenient(c.text);
    ASSERT_TRUE(lenient.ok()) << c.text;
    EXPECT_EQ(*lenient, c.raw);
  }
}

TEST(Base64Test, DecodeErrorsAndLeniency) {
  struct Case {
    const char* text;
    const char* strict;   // error text, or the decoded value prefixed with "="
    const char* lenient;
  };
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 0", "illegal base64 data at input byte 0"},
      {"Z", "illegal base64 data at input byte 0", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3", "illegal base64 data at input byte 3"},
      {"=", "illegal base64 data at input byte 0", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4", "illegal base64 data at input byte 4"},
      {"Zm9v\nYg==", "illegal base64 data at input byte 4", "=foob"},
      {"Zm\r\n9v", "illegal base64 data at input byte 2", "=foo"},
      {"Zg=\n=", "illegal base64 data at input byte 2", "=f"},
      {"Zh==", "illegal base64 data at input byte 2", "=f"},  // non-zero unused bits
      {"Zm9=", "illegal base64 data at input byte 3", "=fo"},
  };
  auto text_of = [](const Result<std::string>& r) {
    return r.ok() ? "=" + *r : r.error().Message();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(Base64Decode(c.text)), c.strict) << c.text;
    EXPECT_EQ(text_of(Base64DecodeLenient(c.text)), c.lenient) << c.text;
  }
}

TEST(HexTest, EncodeDecodeAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x01\xab\x00", 3)), "01ab00");
  Result<std::string> r = HexDecode("01AbfF");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "\x01\xab\xff");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0", "encoding/hex: odd length hex string"},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},  // the bad byte wins over the length
      {"\x01" "0", "encoding/hex: invalid byte: U+0001"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    Result<std::string> d = HexDecode(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST(Utf8Test, DecodeAndAppendRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1},          // truncated
      {"\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    size_t size = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, &size), c.rune) << Quote(c.in);
    EXPECT_EQ(size, c.size) << Quote(c.in);
  }
  size_t size = 99;
  DecodeRune("ab", 2, &size);
  EXPECT_EQ(size, 0u);

  std::string out;
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x10FFFF}, char32_t{0xD800},
                     char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {"", true, ""},
      {"h\xc3\xa9llo", true, "h\xc3\xa9llo"},
      {"a\xff" "b", false, "a" + fffd + "b"},
      {"\xe2\x82", false, fffd + fffd},  // one replacement per bad byte
      {"\xed\xa0\x80", false, fffd + fffd + fffd},
      {"x\xf0\x9f\x98", false, "x" + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
  }
}

TEST(Utf8Test, TruncateKeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"\xf0\x9f\x98\x80!", 3, ""},
      {"\xf0\x9f\x98\x80!", 4, "\xf0\x9f\x98\x80"},
      {"a\xff" "bc", 2, "a\xff"},  // an invalid byte counts as one character
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
}

TEST(EqualFoldTest, UnicodeSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"startTarget", "STARTTARGET", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"a", std::string("A\0", 2), false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", true},             // é É
      {"\xcf\x83", "\xce\xa3", true},                               // σ Σ
      {"\xcf\x82", "\xce\xa3", true},                               // final ς Σ
      {"k", "\xe2\x84\xaa", true},                                  // Kelvin sign
      {"\xc5\xbf", "S", true},                                      // long s
      {"\xc3\x9f", "\xe1\xba\x9e", true},                           // ß ẞ
      {"\xc3\x9f", "ss", false},                                    // no full folding
      {"\xc4\xb1", "i", false},                                     // dotless i
      {"\xc4\xb1", "I", false},
      {"\xc4\xb0", "i", false},                                     // dotted capital I
      {"\xc7\x84", "\xc7\x86", true},                               // Ǆ ǆ
      {"\xc7\x85", "\xc7\x86", true},                               // title case ǅ
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},                       // full-width A a
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},                       // Cherokee
      {"\xd0\x96", "\xd0\xb6", true},                               // Ж ж
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},               // Deseret
      {"\xff", "\xfe", true},                                       // both decode to U+FFFD, as in Go
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " " << Quote(c.a);
  }
}

TEST(StringsTest, CleanPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b/./c", "a/b/c"}, {"/a/b/../c/", "/a/c"},
      {"/../x", "/x"},     {"../../a", "../../a"}, {"a/../..", ".."}, {"./", "."},
      {"/A.app/Contents/../", "/A.app"}, {".", "."},  {"//a//b/", "/a/b"},  {"a/./b/.", "a/b"},
      {"a/../b", "b"},     {"a/..", "."},      {"a/../../b", "../b"}, {"/a/b/../../..", "/"},
      {"x/y/../z/", "x/z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(StringsTest, SplitAndTrimSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split(",", ','), (V{"", ""}));
  EXPECT_EQ(Split("a,b,,c", ','), (V{"a", "b", "", "c"}));

  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x83"), "x");  // NBSP, ideographic, em space
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f"), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \xff" "a "), "\xff" "a");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
}

}  // namespace
}  // namespace tapmill::common
