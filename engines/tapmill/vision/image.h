// Raster images as the screen reader and the PNG decoder deliver them, and screen colours.
//
// An Image records which colour model its bytes are in, because the grey conversion differs
// between the 8-bit RGBA form of screen grabs and every other model (see gray.h). Images are plain
// values: copy or move them freely; nothing is shared between copies.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tapmill::vision {

// A rectangle from (min_x, min_y) inclusive to (max_x, max_y) exclusive. In screen coordinates
// it is in points; as an image's bounds it is in pixels.
struct Rectangle {
  int min_x = 0;
  int min_y = 0;
  int max_x = 0;
  int max_y = 0;

  int W() const { return max_x - min_x; }
  int H() const { return max_y - min_y; }
  // True when the rectangle has no width or no height (minimum not below maximum on an axis).
  bool Empty() const { return min_x >= max_x || min_y >= max_y; }
  // The same rectangle with its corners ordered on both axes.
  Rectangle Canon() const;
  bool operator==(const Rectangle&) const = default;
};

// How an image's bytes are laid out. 16-bit samples are big-endian.
enum class ColorModel : uint8_t {
  kRGBA,      // 4 bytes: red, green, blue, alpha premultiplied (screen grabs, opaque RGB PNGs)
  kNRGBA,     // 4 bytes: red, green, blue, alpha not premultiplied (PNGs with alpha)
  kRGBA64,    // 8 bytes: as kRGBA with 16-bit samples (opaque 16-bit RGB PNGs)
  kNRGBA64,   // 8 bytes: as kNRGBA with 16-bit samples
  kGray,      // 1 byte of brightness
  kGray16,    // 2 bytes of brightness
  kPaletted,  // a palette PNG, stored expanded as kNRGBA (4 bytes per pixel)
};

// "rgba", "nrgba", "rgba64", "nrgba64", "gray", "gray16", "paletted".
std::string_view ColorModelName(ColorModel m);
// Bytes per pixel of a model (1, 2, 4 or 8).
int BytesPerPixel(ColorModel m);

// 16-bit colour components premultiplied by alpha (0..65535).
struct Color64 {
  uint32_t r = 0, g = 0, b = 0, a = 0;
};

struct Image {
  ColorModel model = ColorModel::kRGBA;
  Rectangle bounds;
  int stride = 0;            // bytes per row
  std::vector<uint8_t> pix;  // rows from the top; pixel (x, y) starts at Offset(x, y)

  // An image of the given model and bounds with every byte 0 (transparent black).
  static Image New(ColorModel model, Rectangle bounds);

  int W() const { return bounds.W(); }
  int H() const { return bounds.H(); }
  // Byte offset of pixel (x, y), in image coordinates (bounds.min_x <= x < bounds.max_x).
  size_t Offset(int x, int y) const {
    return static_cast<size_t>(y - bounds.min_y) * static_cast<size_t>(stride) +
           static_cast<size_t>(x - bounds.min_x) * static_cast<size_t>(BytesPerPixel(model));
  }
  // The colour at (x, y) as 16-bit premultiplied components; zero outside the bounds.
  Color64 At(int x, int y) const;
};

// An 8-bit colour; alpha 255 is opaque.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};

// The 8-bit colour at (x, y) (the high bytes of At); zero outside the bounds.
Color ColorAt(const Image& img, int x, int y);

// Parses "#RRGGBB" (hex digits of either case) into an opaque colour. Anything else fails with
// "vision: colour %q is not #RRGGBB".
common::Result<Color> ParseColor(std::string_view text);

// True when red, green and blue each differ by at most `tolerance` (alpha is ignored). A
// negative tolerance never matches; 0 asks for an exact match.
bool ColorMatch(Color a, Color b, int tolerance);

}  // namespace tapmill::vision
