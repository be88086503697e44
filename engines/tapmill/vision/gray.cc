#include "engines/tapmill/vision/gray.h"

namespace tapmill::vision {

Gray Gray::Down() const {
  Gray out;
  out.W = W / 2;
  out.H = H / 2;
  out.Pix.resize(static_cast<size_t>(out.W) * static_cast<size_t>(out.H));
  for (int y = 0; y < out.H; ++y) {
    const float* r0 = Pix.data() + static_cast<size_t>(2 * y) * static_cast<size_t>(W);
    const float* r1 = r0 + W;
    float* dst = out.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(out.W);
    for (int x = 0; x < out.W; ++x) {
      dst[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
    }
  }
  return out;
}

Gray FromImage(const Image& img) {
  Gray g;
  g.W = img.W() > 0 ? img.W() : 0;
  g.H = img.H() > 0 ? img.H() : 0;
  g.Pix.resize(static_cast<size_t>(g.W) * static_cast<size_t>(g.H));
  float* dst = g.Pix.data();
  if (img.model == ColorModel::kRGBA) {
    for (int y = 0; y < g.H; ++y) {
      const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride);
      for (int x = 0; x < g.W; ++x, p += 4) {
        *dst++ = 0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) +
                 0.114f * static_cast<float>(p[2]);
      }
    }
    return g;
  }
  for (int y = 0; y < g.H; ++y) {
    for (int x = 0; x < g.W; ++x) {
      const Color64 c = img.At(img.bounds.min_x + x, img.bounds.min_y + y);
      *dst++ = (0.299f * static_cast<float>(c.r) + 0.587f * static_cast<float>(c.g) + 0.114f * static_cast<float>(c.b)) /
               257.0f;
    }
  }
  return g;
}

}  // namespace tapmill::vision
