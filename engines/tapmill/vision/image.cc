#include "engines/tapmill/vision/image.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

namespace tapmill::vision {

Rectangle Rectangle::Canon() const {
  return {std::min(min_x, max_x), std::min(min_y, max_y), std::max(min_x, max_x), std::max(min_y, max_y)};
}

std::string_view ColorModelName(ColorModel m) {
  switch (m) {
    case ColorModel::kRGBA: return "rgba";
    case ColorModel::kNRGBA: return "nrgba";
    case ColorModel::kRGBA64: return "rgba64";
    case ColorModel::kNRGBA64: return "nrgba64";
    case ColorModel::kGray: return "gray";
    case ColorModel::kGray16: return "gray16";
    case ColorModel::kPaletted: return "paletted";
  }
  return "unknown";
}

int BytesPerPixel(ColorModel m) {
  switch (m) {
    case ColorModel::kGray: return 1;
    case ColorModel::kGray16: return 2;
    case ColorModel::kRGBA64:
    case ColorModel::kNRGBA64: return 8;
    default: return 4;
  }
}

Image Image::New(ColorModel model, Rectangle bounds) {
  Image img;
  img.model = model;
  img.bounds = bounds.Canon();
  img.stride = img.bounds.W() * BytesPerPixel(model);
  img.pix.assign(static_cast<size_t>(img.stride) * static_cast<size_t>(img.bounds.H()), 0);
  return img;
}

namespace {

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

}  // namespace

Color64 Image::At(int x, int y) const {
  if (x < bounds.min_x || x >= bounds.max_x || y < bounds.min_y || y >= bounds.max_y) return {};
  const uint8_t* p = pix.data() + Offset(x, y);
  switch (model) {
    case ColorModel::kRGBA:
      return {p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u};
    case ColorModel::kNRGBA:
    case ColorModel::kPaletted: {
      const uint32_t a = p[3];
      return {p[0] * 257u * a / 255u, p[1] * 257u * a / 255u, p[2] * 257u * a / 255u, a * 257u};
    }
    case ColorModel::kRGBA64:
      return {Be16(p), Be16(p + 2), Be16(p + 4), Be16(p + 6)};
    case ColorModel::kNRGBA64: {
      const uint32_t a = Be16(p + 6);
      return {Be16(p) * a / 65535u, Be16(p + 2) * a / 65535u, Be16(p + 4) * a / 65535u, a};
    }
    case ColorModel::kGray: {
      const uint32_t v = p[0] * 257u;
      return {v, v, v, 65535u};
    }
    case ColorModel::kGray16: {
      const uint32_t v = Be16(p);
      return {v, v, v, 65535u};
    }
  }
  return {};
}

Color ColorAt(const Image& img, int x, int y) {
  const Color64 c = img.At(x, y);
  return {static_cast<uint8_t>(c.r >> 8), static_cast<uint8_t>(c.g >> 8), static_cast<uint8_t>(c.b >> 8),
          static_cast<uint8_t>(c.a >> 8)};
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<Color> ParseColor(std::string_view text) {
  auto bad = [&] { return common::Newf("vision: colour {} is not #RRGGBB", common::Quote(text)); };
  if (text.size() != 7 || text[0] != '#') return bad();
  uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = HexDigit(text[1 + 2 * i]);
    const int lo = HexDigit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return bad();
    v[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2], 255};
}

bool ColorMatch(Color a, Color b, int tolerance) {
  if (tolerance < 0) return false;
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace tapmill::vision
