#include <gtest/gtest.h>

#include "engines/tapmill/vision/image.h"

namespace tapmill::vision {
namespace {

TEST(ParseColor, AcceptsHashAndSixHexDigitsOfEitherCase) {
  auto c = ParseColor("#00ff7F");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, (Color{0, 255, 127, 255}));
}

TEST(ParseColor, RefusesEverythingElse) {
  for (const char* text : {"00ff7f", "#00ff7", "#00ff7f0", "#00fg7f", "", "#", " #00ff7f", "#00ff7\n"}) {
    auto c = ParseColor(text);
    ASSERT_FALSE(c.ok()) << text;
  }
  EXPECT_EQ(ParseColor("#00ff7").error().Message(), "vision: colour \"#00ff7\" is not #RRGGBB");
  EXPECT_EQ(ParseColor("a\"b\n").error().Message(), "vision: colour \"a\\\"b\\n\" is not #RRGGBB");
}

TEST(ColorMatch, ToleranceIsPerChannelAndInclusive) {
  const Color base{100, 100, 100, 255};
  struct Case {
    Color other;
    int tolerance;
    bool want;
  } cases[] = {
      {{110, 90, 110, 255}, 10, true},    // exactly 10 in every channel
      {{111, 100, 100, 255}, 10, false},  // 11 in one
      {{100, 100, 89, 255}, 10, false},
      {{100, 100, 100, 0}, 0, true},      // alpha ignored, exact match
      {{100, 100, 101, 255}, 0, false},
      {{100, 100, 100, 255}, -1, false},  // a negative tolerance never matches
      {{0, 255, 0, 255}, 255, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorMatch(base, c.other, c.tolerance), c.want)
        << int(c.other.r) << "," << int(c.other.g) << "," << int(c.other.b) << " tol " << c.tolerance;
  }
}

}  // namespace
}  // namespace tapmill::vision
