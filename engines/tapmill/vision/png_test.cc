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

// Writes a PNG of any colour type and depth with libpng's full writer; `rows` are in the file's
// own packing (big-endian samples). `trns` is the tRNS chunk: a key colour's samples, or palette
// alphas.
struct RawPNG {
  int color = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  int w = 0, h = 0;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint16_t> key;           // gray: {y}; rgb: {r, g, b}
  std::vector<uint8_t> palette;        // r, g, b per entry
  std::vector<uint8_t> palette_alpha;  // tRNS of a palette image
  bool interlace = false;
};

void AppendBytes(png_structp png, png_bytep p, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(p), n);
}

std::string WriteRaw(const RawPNG& r) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the test image";
    png_destroy_write_struct(&png, &info);
    return out;
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(r.w), static_cast<png_uint_32>(r.h), r.depth, r.color,
               r.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> plte;
  for (size_t i = 0; i + 2 < r.palette.size(); i += 3) plte.push_back({r.palette[i], r.palette[i + 1], r.palette[i + 2]});
  if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
  png_color_16 key{};
  if (r.key.size() == 1) key.gray = r.key[0];
  if (r.key.size() == 3) key.red = r.key[0], key.green = r.key[1], key.blue = r.key[2];
  if (!r.key.empty()) png_set_tRNS(png, info, nullptr, 0, &key);
  if (!r.palette_alpha.empty()) {
    png_set_tRNS(png, info, r.palette_alpha.data(), static_cast<int>(r.palette_alpha.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  std::vector<std::vector<uint8_t>> copy = r.rows;
  for (auto& row : copy) rows.push_back(row.data());
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(DecodePNG, TransparencyKeysDepthsAndInterlacingGiveTheirModels) {
  // Pixel (0, 0) holds the tRNS key colour where there is one (transparent: grey 0), pixel (1, 0)
  // another colour.
  struct Case {
    const char* name;
    RawPNG png;
    ColorModel model;
    float grey0, grey1;
  } cases[] = {
      {"gray 1-bit", {PNG_COLOR_TYPE_GRAY, 1, 2, 1, {{0x40}}, {}, {}, {}, false}, ColorModel::kGray, 0.0f, 255.0f},
      {"gray 4-bit", {PNG_COLOR_TYPE_GRAY, 4, 2, 1, {{0x3f}}, {}, {}, {}, false}, ColorModel::kGray, 51.0f, 255.0f},
      {"gray with key", {PNG_COLOR_TYPE_GRAY, 8, 2, 1, {{100, 200}}, {100}, {}, {}, false}, ColorModel::kNRGBA, 0.0f,
       200.0f},
      {"gray 16-bit with key", {PNG_COLOR_TYPE_GRAY, 16, 2, 1, {{0x64, 0x64, 0xc8, 0xc8}}, {0x6464}, {}, {}, false},
       ColorModel::kNRGBA64, 0.0f, 200.0f},
      {"rgb with key", {PNG_COLOR_TYPE_RGB, 8, 2, 1, {{1, 2, 3, 0, 255, 0}}, {1, 2, 3}, {}, {}, false},
       ColorModel::kNRGBA, 0.0f, 0.587f * 255},
      {"rgb 16-bit",
       {PNG_COLOR_TYPE_RGB, 16, 2, 1, {{0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {}, {}, {}, false},
       ColorModel::kRGBA64, 0.299f * 255, 0.0f},
      {"gray-alpha 16-bit",
       {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2, 1, {{0xc8, 0xc8, 0, 0, 0xc8, 0xc8, 0xff, 0xff}}, {}, {}, {}, false},
       ColorModel::kNRGBA64, 0.0f, 200.0f},
      {"palette with alpha",
       {PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {{0, 1}}, {}, {255, 255, 255, 0, 0, 255}, {0}, false},
       ColorModel::kPaletted, 0.0f, 0.114f * 255},
      {"palette 2-bit", {PNG_COLOR_TYPE_PALETTE, 2, 2, 1, {{0x10}}, {}, {0, 0, 0, 0, 0, 255}, {}, false},
       ColorModel::kPaletted, 0.0f, 0.114f * 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool interlace : {false, true}) {
      RawPNG png = c.png;
      png.interlace = interlace;
      const std::string data = WriteRaw(png);
      auto header = DecodePNGHeader(data);
      ASSERT_TRUE(header.ok()) << header.error().Message();
      EXPECT_EQ(header->model, c.model);
      auto img = DecodePNG(data, kMaxTemplatePixels);
      ASSERT_TRUE(img.ok()) << img.error().Message();
      EXPECT_EQ(img->model, c.model);
      const Gray g = FromImage(*img);
      EXPECT_NEAR(g.At(0, 0), c.grey0, 0.01);
      EXPECT_NEAR(g.At(1, 0), c.grey1, 0.01);
    }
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
