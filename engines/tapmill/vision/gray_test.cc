#include <gtest/gtest.h>

#include "engines/tapmill/vision/gray.h"

namespace tapmill::vision {
namespace {

TEST(Gray, DownAveragesBlocksAndDropsAnOddEdge) {
  Gray g;
  g.W = 5;
  g.H = 3;
  g.Pix = {0, 4, 8, 12, 99,   //
           2, 6, 10, 14, 99,  //
           99, 99, 99, 99, 99};
  const Gray d = g.Down();
  ASSERT_EQ(d.W, 2);
  ASSERT_EQ(d.H, 1);
  EXPECT_FLOAT_EQ(d.At(0, 0), 3.0f);
  EXPECT_FLOAT_EQ(d.At(1, 0), 11.0f);
  const Gray tiny = Gray{1, 1, {5}}.Down();
  EXPECT_EQ(tiny.W, 0);
  EXPECT_EQ(tiny.H, 0);
}

TEST(Gray, FromRGBABytesUsesTheLumaWeightsAndTheBounds) {
  Image img = Image::New(ColorModel::kRGBA, Rectangle{10, 20, 12, 21});
  const uint8_t px[] = {255, 0, 0, 255, 10, 200, 30, 255};
  std::copy(std::begin(px), std::end(px), img.pix.begin());
  const Gray g = FromImage(img);
  ASSERT_EQ(g.W, 2);
  ASSERT_EQ(g.H, 1);
  EXPECT_FLOAT_EQ(g.At(0, 0), 0.299f * 255);
  EXPECT_FLOAT_EQ(g.At(1, 0), 0.299f * 10 + 0.587f * 200 + 0.114f * 30);
}

TEST(Gray, OtherModelsGoThroughPremultipliedSixteenBitColour) {
  struct Case {
    ColorModel model;
    std::vector<uint8_t> bytes;
    float want;
  } cases[] = {
      {ColorModel::kGray, {100}, 100.0f},
      {ColorModel::kGray16, {0x64, 0x64}, 100.0f},                           // 25700 / 257
      {ColorModel::kNRGBA, {200, 200, 200, 0}, 0.0f},                        // fully transparent is black
      {ColorModel::kNRGBA, {200, 200, 200, 255}, 200.0f},
      {ColorModel::kNRGBA, {255, 255, 255, 51}, 51.0f},                       // a fifth of white
      {ColorModel::kRGBA64, {0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff}, 0.299f * 255},
      {ColorModel::kNRGBA64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0x00}, 0x8000 / 257.0f},
  };
  for (const Case& c : cases) {
    Image img = Image::New(c.model, Rectangle{0, 0, 1, 1});
    img.pix = c.bytes;
    const Gray g = FromImage(img);
    EXPECT_NEAR(g.At(0, 0), c.want, 0.01) << ColorModelName(c.model);
  }
}

}  // namespace
}  // namespace tapmill::vision
