#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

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

// The vectorised row conversion must give the plain formula's float, bit for bit, for every byte
// value in every channel position and for row lengths around the vector width.
TEST(Gray, RowConversionEqualsThePlainFormulaExactly) {
  std::vector<uint8_t> px;
  uint32_t seed = 12345;
  for (int i = 0; i < 3 * 256 + 77; ++i) {
    seed = seed * 1103515245u + 12345u;
    const auto r = static_cast<uint8_t>(seed >> 24);
    px.insert(px.end(), {static_cast<uint8_t>(i), r, static_cast<uint8_t>(255 - i), static_cast<uint8_t>(seed >> 16)});
  }
  for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{17}, px.size() / 4}) {
    for (const size_t skip : {size_t{0}, size_t{1}, size_t{3}}) {  // unaligned starts
      if (skip + n > px.size() / 4) continue;
      std::vector<float> got(n + 1, -1.0f);
      internal::GrayRowRGBA(px.data() + 4 * skip, got.data(), n);
      for (size_t x = 0; x < n; ++x) {
        const uint8_t* p = px.data() + 4 * (skip + x);
        const float want = 0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) +
                           0.114f * static_cast<float>(p[2]);
        ASSERT_EQ(std::bit_cast<uint32_t>(got[x]), std::bit_cast<uint32_t>(want)) << "n " << n << " x " << x;
      }
      EXPECT_EQ(got[n], -1.0f) << "wrote past the row, n " << n;
    }
  }
}

// Images whose rows are wider than their pixels (a sub-image of a larger grab) and of odd sizes
// convert pixel for pixel as At() sees them.
TEST(Gray, FromRGBAFollowsStrideAndOddSizes) {
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{9, 3}, std::pair{33, 5}, std::pair{17, 1}}) {
    Image big = Image::New(ColorModel::kRGBA, Rectangle{0, 0, w + 5, h + 2});
    for (size_t i = 0; i < big.pix.size(); ++i) big.pix[i] = static_cast<uint8_t>(i * 37 + i / 7);
    // The same bytes seen as the w × h area at (3, 1), with the big image's stride.
    Image sub = big;
    sub.bounds = Rectangle{3, 1, 3 + w, 1 + h};
    sub.pix.erase(sub.pix.begin(), sub.pix.begin() + static_cast<std::ptrdiff_t>(big.Offset(3, 1)));
    const Gray g = FromImage(sub);
    ASSERT_EQ(g.W, w);
    ASSERT_EQ(g.H, h);
    ASSERT_EQ(g.Pix.size(), static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = big.pix.data() + big.Offset(3 + x, 1 + y);
        ASSERT_EQ(g.At(x, y), internal::GrayOf(p)) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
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
