#include "engines/tapmill/vision/gray.h"

#include <cstdint>
#include <cstring>

#include "common/page_faulter.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define TM_GRAY_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TM_GRAY_CLONES
#endif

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

namespace internal {

// Every lane computes 0.299f * R + 0.587f * G + 0.114f * B exactly as the scalar expression does:
// the bytes convert to float exactly, each product and each sum is rounded to float in the same
// order, and the vision library is built without fused multiply-add, so the values are equal, not
// merely close. The loop is built for AVX2 and for the baseline and picked at load time.
TM_GRAY_CLONES void GrayRowRGBA(const uint8_t* p, float* dst, size_t n) {
  size_t x = 0;
#if defined(__GNUC__)
  typedef int32_t I8 __attribute__((vector_size(32)));
  typedef float F8 __attribute__((vector_size(32)));
  const F8 wr = {0.299f, 0.299f, 0.299f, 0.299f, 0.299f, 0.299f, 0.299f, 0.299f};
  const F8 wg = {0.587f, 0.587f, 0.587f, 0.587f, 0.587f, 0.587f, 0.587f, 0.587f};
  const F8 wb = {0.114f, 0.114f, 0.114f, 0.114f, 0.114f, 0.114f, 0.114f, 0.114f};
  for (; x + 8 <= n; x += 8) {
    I8 v;  // four bytes of one pixel per lane; the masks leave 0..255 whatever the sign
    std::memcpy(&v, p + 4 * x, sizeof v);
    const F8 r = __builtin_convertvector(v & 0xff, F8);
    const F8 g = __builtin_convertvector((v >> 8) & 0xff, F8);
    const F8 b = __builtin_convertvector((v >> 16) & 0xff, F8);
    const F8 out = wr * r + wg * g + wb * b;
    std::memcpy(dst + x, &out, sizeof out);
  }
#endif
  for (; x < n; ++x) dst[x] = GrayOf(p + 4 * x);
}

}  // namespace internal

Gray FromImage(const Image& img) {
  Gray g;
  g.W = img.W() > 0 ? img.W() : 0;
  g.H = img.H() > 0 ? img.H() : 0;
  const size_t w = static_cast<size_t>(g.W);
  const size_t n = w * static_cast<size_t>(g.H);
  if (img.model == ColorModel::kRGBA) {
    // Row by row: each row is zeroed by the vector while it is still in cache and overwritten at
    // once, so the 8 MB of a 1080p image are written to memory once rather than twice.
    g.Pix.reserve(n);
    common::AdviseHugePages(g.Pix.data(), n * sizeof(float));
    for (int y = 0; y < g.H; ++y) {
      g.Pix.resize(g.Pix.size() + w);
      internal::GrayRowRGBA(img.pix.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride),
                            g.Pix.data() + static_cast<size_t>(y) * w, w);
    }
    return g;
  }
  g.Pix.resize(n);
  float* dst = g.Pix.data();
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
