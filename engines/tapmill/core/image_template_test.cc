#include "engines/tapmill/core/image_template.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tapmill::core {
namespace {

std::string Png(int w, int h) {
  vision::Image img = vision::Image::New(vision::ColorModel::kRGBA, {0, 0, w, h});
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(i * 7);
  auto data = vision::EncodePNG(img);
  EXPECT_TRUE(data.ok());
  return data.ok() ? *data : "";
}

// A valid 2 × 2 PNG whose header is rewritten to declare w × h (checksum fixed): its pixel data
// does not match the header, so only a reader that stops at the header can name the size.
std::string Declaring(uint32_t w, uint32_t h) {
  std::string s = Png(2, 2);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);
  put(20, h);
  put(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17)));
  return s;
}

TEST(ImageTemplate, UploadChecks) {
  struct Case {
    const char* what;
    std::string data;
    const char* want_err;  // empty: accepted
  };
  const Case cases[] = {
      {"a small image", Png(3, 2), ""},
      {"exactly the limit", Png(1024, 1024), ""},
      {"one row over the limit", Png(1024, 1025), "the image is larger than 1048576 pixels"},
      {"a huge declared size is refused from the header", Declaring(60000, 60000),
       "the image is larger than 1048576 pixels"},
      {"not a PNG", "GIF89a", "not a PNG image: png: invalid format: not a PNG file"},
      {"empty", "", "not a PNG image: png: invalid format: not a PNG file"},
  };
  for (const Case& c : cases) {
    auto got = CheckUploadPNG(c.data);
    if (*c.want_err == 0) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.what;
    }
  }
  // A header that fits but pixel data that does not decode is no PNG either.
  auto torn = CheckUploadPNG(Declaring(4, 4));
  ASSERT_FALSE(torn.ok());
  EXPECT_TRUE(torn.error().Message().starts_with("not a PNG image: png: ")) << torn.error().Message();
  auto ok = CheckUploadPNG(Png(7, 5));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->width, 7);
  EXPECT_EQ(ok->height, 5);
}

TEST(ImageTemplate, DecodeForMatching) {
  auto g = DecodeTemplate("t1", Png(5, 4));
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->W, 5);
  EXPECT_EQ(g->H, 4);

  auto big = DecodeTemplate("big", Declaring(2000, 2000));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "image big is too large");

  auto junk = DecodeTemplate("j", "not png");
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().Message().starts_with("png: ")) << junk.error().Message();
}

TEST(ImageTemplate, MetaJson) {
  ImageMeta m{"abc", 3, 4, "", ""};
  EXPECT_EQ(*common::json::EncodeText(m), R"({"id":"abc","w":3,"h":4})");
  m.PNG = "AAAA";
  EXPECT_EQ(*common::json::EncodeText(m), R"({"id":"abc","w":3,"h":4,"png":"AAAA"})");
}

}  // namespace
}  // namespace tapmill::core
