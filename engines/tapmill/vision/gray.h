// Grey images: the form in which image search compares a template with a screen grab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/tapmill/vision/image.h"

namespace tapmill::vision {

// W × H brightness values on the 0..255 scale, in rows from the top. A plain value.
struct Gray {
  int W = 0;
  int H = 0;
  std::vector<float> Pix;

  float At(int x, int y) const { return Pix[static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x)]; }

  // The image halved: (W / 2) × (H / 2) (an odd last column or row is dropped), each pixel the
  // mean of the 2 × 2 block it covers.
  Gray Down() const;
};

// The grey image of `img`'s bounds; pixel (x, y) is the source pixel at (min x + x, min y + y).
// 8-bit RGBA bytes (screen grabs) give 0.299 R + 0.587 G + 0.114 B on the bytes; every other
// colour model goes through its 16-bit premultiplied colour, divided by 257.
Gray FromImage(const Image& img);

namespace internal {

// The grey value of the 8-bit RGBA pixel at p, as the formula above states it.
inline float GrayOf(const uint8_t* p) {
  return 0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) + 0.114f * static_cast<float>(p[2]);
}

// GrayOf of each of the n RGBA pixels from p on, into dst; vectorised, with results equal to
// GrayOf's.
void GrayRowRGBA(const uint8_t* p, float* dst, size_t n);

}  // namespace internal

}  // namespace tapmill::vision
