#include "engines/tapmill/vision/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>

#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::vision {
namespace {

// Writes a w × h PNG of one repeated pixel with libpng's simplified writer.
std::string WritePNG(uint32_t format, int w, int h, std::vector<uint8_t> pixel, std::vector<uint8_t> colormap = {}) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = format;
  if (!colormap.empty()) image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
  std::vector<uint8_t> buf;
  for (int i = 0; i < w * h; ++i) buf.insert(buf.end(), pixel.begin(), pixel.end());
  png_alloc_size_t size = 0;
  const void* cmap = colormap.empty() ? nullptr : colormap.data();
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, buf.data(), 0, cmap)) << image.message;
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, buf.data(), 0, cmap)) << image.message;
  out.resize(size);
  return out;
}

std::vector<uint8_t> U16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&x);  // the simplified API takes native order
    out.insert(out.end(), p, p + 2);
  }
  return out;
}

TEST(DecodePNG, ReportsTheColourModelTheGreyConversionDependsOn) {
  struct Case {
    const char* name;
    std::string data;
    ColorModel model;
    float grey;
  } cases[] = {
      {"gray8", WritePNG(PNG_FORMAT_GRAY, 3, 2, {100}), ColorModel::kGray, 100.0f},
      {"rgb8", WritePNG(PNG_FORMAT_RGB, 3, 2, {255, 0, 0}), ColorModel::kRGBA, 0.299f * 255},
      {"rgba8 transparent", WritePNG(PNG_FORMAT_RGBA, 3, 2, {200, 200, 200, 0}), ColorModel::kNRGBA, 0.0f},
      {"rgba8 opaque", WritePNG(PNG_FORMAT_RGBA, 3, 2, {10, 200, 30, 255}), ColorModel::kNRGBA,
       0.299f * 10 + 0.587f * 200 + 0.114f * 30},
      {"gray-alpha8", WritePNG(PNG_FORMAT_GA, 3, 2, {255, 51}), ColorModel::kNRGBA, 51.0f},
      {"gray16", WritePNG(PNG_FORMAT_LINEAR_Y, 3, 2, U16({25700})), ColorModel::kGray16, 100.0f},
      {"rgba16", WritePNG(PNG_FORMAT_LINEAR_RGB_ALPHA, 3, 2, U16({25700, 25700, 25700, 65535})),
       ColorModel::kNRGBA64, 100.0f},
      {"paletted", WritePNG(PNG_FORMAT_RGB_COLORMAP, 3, 2, {1}, {0, 0, 0, 0, 0, 255}), ColorModel::kPaletted,
       0.114f * 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = DecodePNGHeader(c.data);
    ASSERT_TRUE(header.ok()) << header.error().Message();
    EXPECT_EQ(header->width, 3);
    EXPECT_EQ(header->height, 2);
    EXPECT_EQ(header->model, c.model);
    auto img = DecodePNG(c.data, kMaxTemplatePixels);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->model, c.model);
    EXPECT_EQ(img->bounds, (Rectangle{0, 0, 3, 2}));
    const Gray g = FromImage(*img);
    EXPECT_NEAR(g.At(2, 1), c.grey, 0.01);
  }
}

Image Textured(int w, int h, bool alpha) {
  Image img = Image::New(ColorModel::kRGBA, Rectangle{0, 0, w, h});
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>((i * 37 + i / 7) & 0xff);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  if (alpha) {
    img.pix[3] = 0;  // one transparent pixel (premultiplied: its colour must be 0 too)
    img.pix[0] = img.pix[1] = img.pix[2] = 0;
  }
  return img;
}

TEST(EncodePNG, AnOpaqueGrabRoundTripsToTheSameGrey) {
  const Image grab = Textured(17, 9, false);
  auto data = EncodePNG(grab);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  auto back = DecodePNG(*data, kMaxTemplatePixels);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->model, ColorModel::kRGBA);
  EXPECT_EQ(back->pix, grab.pix);
  EXPECT_EQ(FromImage(*back).Pix, FromImage(grab).Pix);  // a saved template matches its grab exactly
}

TEST(EncodePNG, TransparencyIsKept) {
  const Image grab = Textured(4, 4, true);
  auto data = EncodePNG(grab);
  ASSERT_TRUE(data.ok());
  auto back = DecodePNG(*data, kMaxTemplatePixels);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->model, ColorModel::kNRGBA);
  EXPECT_EQ(ColorAt(*back, 0, 0).a, 0);
  EXPECT_EQ(ColorAt(*back, 1, 0), ColorAt(grab, 1, 0));
  EXPECT_FALSE(EncodePNG(Image{}).ok());
}

// A valid PNG whose header is rewritten to declare w × h (with a correct checksum).
std::string Declaring(uint32_t w, uint32_t h) {
  auto data = EncodePNG(Textured(2, 2, false));
  EXPECT_TRUE(data.ok());
  std::string s = *data;
  // Signature (8), length (4), "IHDR" (4), width, height, ...; the CRC covers type and data.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);
  put(20, h);
  const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17);
  put(29, crc);
  return s;
}

TEST(DecodePNG, RefusesADeclaredSizeOverTheLimitBeforeDecoding) {
  // 60000 × 60000 would need gigabytes; the file is a few dozen bytes and its pixel data would
  // not even decode, so the size error proves nothing was decoded.
  const std::string huge = Declaring(60000, 60000);
  auto header = DecodePNGHeader(huge);
  ASSERT_TRUE(header.ok()) << header.error().Message();
  EXPECT_EQ(header->width, 60000);
  auto img = DecodePNG(huge, kMaxTemplatePixels);
  ASSERT_FALSE(img.ok());
  EXPECT_TRUE(common::Is(img.error(), ErrTooLarge)) << img.error().Message();
  EXPECT_EQ(img.error().Message(), "png: the image of 60000 × 60000 pixels is larger than 1048576 pixels");

  // The limit is inclusive.
  const std::string at_limit = *EncodePNG(Textured(1024, 1024, false));
  EXPECT_TRUE(DecodePNG(at_limit, kMaxTemplatePixels).ok());
  EXPECT_TRUE(common::Is(DecodePNG(*EncodePNG(Textured(1024, 1025, false)), kMaxTemplatePixels).error(), ErrTooLarge));
  // Wider than libpng's own per-side default, still judged by the pixel count.
  EXPECT_TRUE(common::Is(DecodePNG(Declaring(2000000, 1), kMaxTemplatePixels).error(), ErrTooLarge));
}

TEST(DecodePNG, BadDataFailsWithAPngError) {
  const std::string good = *EncodePNG(Textured(8, 8, false));
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"not png", "GIF89a......"},
      {"signature only", good.substr(0, 8)},
      {"truncated header", good.substr(0, 20)},
      {"truncated data", good.substr(0, good.size() - 30)},
      {"bad checksum", [&] {
         std::string s = good;
         s[20] ^= 1;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    auto img = DecodePNG(c.data, kMaxTemplatePixels);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_EQ(img.error().Message().rfind("png: ", 0), 0u) << c.name << ": " << img.error().Message();
  }
  EXPECT_EQ(DecodePNG("nope", 10).error().Message(), "png: invalid format: not a PNG file");
  EXPECT_EQ(DecodePNGHeader("nope").error().Message(), "png: invalid format: not a PNG file");
}

}  // namespace
}  // namespace tapmill::vision
