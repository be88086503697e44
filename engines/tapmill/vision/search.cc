#include "engines/tapmill/vision/search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engines/tapmill/vision/search_internal.h"

// The correlation kernel is built twice, for AVX2 and for the baseline, and picked at load time.
// Both builds do the same operations in the same order per position (no fused multiply-add), so
// their scores are identical.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define TM_VISION_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TM_VISION_CLONES
#endif

namespace tapmill::vision {

const common::Error ErrNoRegion = common::Error::New("vision: a search region is required");

namespace internal {

Integral NewIntegral(const Gray& g) { return NewIntegral(g, Rectangle{0, 0, g.W, g.H}); }

Integral NewIntegral(const Gray& g, const Rectangle& r) {
  Integral t;
  t.img = &g;
  t.ox = r.min_x;
  t.oy = r.min_y;
  const int cols = std::max(0, r.W());
  const int rows = std::max(0, r.H());
  t.w = cols + 1;
  t.h = rows + 1;
  const size_t n = static_cast<size_t>(t.w) * static_cast<size_t>(t.h);
  t.s.assign(n, 0.0);
  t.sq.assign(n, 0.0);
  for (int y = 0; y < rows; ++y) {
    const float* src = g.Pix.data() + static_cast<size_t>(r.min_y + y) * static_cast<size_t>(g.W) + r.min_x;
    const double* s_up = t.s.data() + static_cast<size_t>(y) * t.w;
    const double* q_up = t.sq.data() + static_cast<size_t>(y) * t.w;
    double* s_row = t.s.data() + static_cast<size_t>(y + 1) * t.w;
    double* q_row = t.sq.data() + static_cast<size_t>(y + 1) * t.w;
    double rs = 0, rq = 0;
    for (int x = 0; x < cols; ++x) {
      const double v = src[x];
      rs += v;
      rq += v * v;
      s_row[x + 1] = s_up[x + 1] + rs;
      q_row[x + 1] = q_up[x + 1] + rq;
    }
  }
  return t;
}

void Sums(const Integral& t, int x, int y, int w, int h, double* S, double* Q) {
  const size_t a = static_cast<size_t>(x - t.ox), b = static_cast<size_t>(y - t.oy);
  const size_t stride = static_cast<size_t>(t.w);
  const size_t i00 = b * stride + a, i10 = i00 + static_cast<size_t>(w);
  const size_t i01 = (b + static_cast<size_t>(h)) * stride + a, i11 = i01 + static_cast<size_t>(w);
  *S = t.s[i11] - t.s[i10] - t.s[i01] + t.s[i00];
  *Q = t.sq[i11] - t.sq[i10] - t.sq[i01] + t.sq[i00];
}

TmplStats NewTmpl(const Gray& t) {
  TmplStats ts;
  ts.g = &t;
  const size_t n = t.Pix.size();
  double sum = 0;
  for (float v : t.Pix) sum += v;
  ts.mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
  ts.z.resize(n);
  double ss = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(t.Pix[i]) - ts.mean;
    ss += d * d;
    ts.z[i] = static_cast<float>(d);
  }
  ts.norm = std::sqrt(ss);
  return ts;
}

namespace {

// The score from the window's sums and the correlation of its pixels with z. Large grabs lose
// precision to cancellation in the window statistics, which can push the quotient slightly past
// ±1; the result is clamped to the documented range.
double Finish(double S, double Q, double corr, const TmplStats& ts) {
  const double n = static_cast<double>(ts.g->W) * static_cast<double>(ts.g->H);
  const double v = Q - S * S / n;
  const bool window_flat = v < 0.001;
  const bool tmpl_flat = ts.norm < 0.001;
  double s;
  if (!tmpl_flat) {
    if (window_flat) return 0.0;
    s = corr / (std::sqrt(v) * ts.norm);
  } else {
    if (!window_flat) return 0.0;
    s = 1.0 - std::min(1.0, std::fabs(S / n - ts.mean) / 32.0);
  }
  if (!(s > -1.0)) return -1.0;  // also maps NaN from non-finite pixels to the bottom
  return s > 1.0 ? 1.0 : s;
}

#if defined(__GNUC__)
typedef float V8 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline V8 Load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Correlations of the 32 windows from img on (8 with Narrow) of one row of positions; every lane
// does exactly the scalar sequence of CorrRow's tail. The accumulators are named so that they
// stay in registers.
template <bool Narrow>
__attribute__((always_inline)) inline void CorrBlock(const float* img, size_t stride, const float* z, int tw, int th,
                                                     double* total) {
  constexpr int kLanes = Narrow ? 8 : 32;
  double tot[kLanes] = {};
  for (int ty = 0; ty < th; ++ty) {
    const float* src = img + static_cast<size_t>(ty) * stride;
    const float* zr = z + static_cast<size_t>(ty) * static_cast<size_t>(tw);
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int tx = 0; tx < tw; ++tx) {
      const float zv = zr[tx];
      a0 += Load8(src + tx) * zv;
      if constexpr (!Narrow) {
        a1 += Load8(src + tx + 8) * zv;
        a2 += Load8(src + tx + 16) * zv;
        a3 += Load8(src + tx + 24) * zv;
      }
    }
    for (int i = 0; i < 8; ++i) {
      tot[i] += static_cast<double>(a0[i]);
      if constexpr (!Narrow) {
        tot[8 + i] += static_cast<double>(a1[i]);
        tot[16 + i] += static_cast<double>(a2[i]);
        tot[24 + i] += static_cast<double>(a3[i]);
      }
    }
  }
  for (int i = 0; i < kLanes; ++i) total[i] = tot[i];
}
#endif

// Correlations of the template with the windows at x = 0 .. nx - 1 of one row of positions
// (img points at the first window's top-left pixel). Each template row is summed in single
// precision and the rows are added in double, for every position in the same order.
TM_VISION_CLONES void CorrRow(const float* img, size_t stride, const float* z, int tw, int th, int nx, double* total) {
  int x = 0;
#if defined(__GNUC__)
  for (; x + 32 <= nx; x += 32) CorrBlock<false>(img + x, stride, z, tw, th, total + x);
  for (; x + 8 <= nx; x += 8) CorrBlock<true>(img + x, stride, z, tw, th, total + x);
#endif
  for (; x < nx; ++x) {
    double t = 0;
    for (int ty = 0; ty < th; ++ty) {
      const float* src = img + static_cast<size_t>(ty) * stride + x;
      const float* zr = z + static_cast<size_t>(ty) * static_cast<size_t>(tw);
      float rs = 0;
      for (int tx = 0; tx < tw; ++tx) rs += src[tx] * zr[tx];
      t += static_cast<double>(rs);
    }
    total[x] = t;
  }
}

// Calls visit(x, y, score) for every position where the template fits in `g`, in rows from the
// top, left to right. The summed-area tables are built row by row as in NewIntegral (so every
// entry is the same number) but only the th + 1 rows that the current row of windows spans are
// kept, in a ring.
template <class Visit>
void ScanEach(const Gray& g, const TmplStats& ts, Visit visit) {
  const int tw = ts.g->W, th = ts.g->H;
  const int nx = g.W - tw + 1, ny = g.H - th + 1;
  if (tw <= 0 || th <= 0 || nx <= 0 || ny <= 0) return;
  const size_t w1 = static_cast<size_t>(g.W) + 1, ring = static_cast<size_t>(th) + 1;
  std::vector<double> s(ring * w1, 0.0), sq(ring * w1, 0.0);
  auto row_s = [&](int b) { return s.data() + (static_cast<size_t>(b) % ring) * w1; };
  auto row_q = [&](int b) { return sq.data() + (static_cast<size_t>(b) % ring) * w1; };
  // Table row b (b >= 1) from row b - 1 and image row b - 1.
  auto add_row = [&](int b) {
    const float* src = g.Pix.data() + static_cast<size_t>(b - 1) * static_cast<size_t>(g.W);
    const double* s_up = row_s(b - 1);
    const double* q_up = row_q(b - 1);
    double* s_row = row_s(b);
    double* q_row = row_q(b);
    s_row[0] = 0;
    q_row[0] = 0;
    double rs = 0, rq = 0;
    for (int x = 0; x < g.W; ++x) {
      const double v = src[x];
      rs += v;
      rq += v * v;
      s_row[x + 1] = s_up[x + 1] + rs;
      q_row[x + 1] = q_up[x + 1] + rq;
    }
  };
  for (int b = 1; b <= th; ++b) add_row(b);
  std::vector<double> corr(static_cast<size_t>(nx));
  for (int y = 0; y < ny; ++y) {
    if (y > 0) add_row(y + th);  // replaces row y - 1, which no window needs any more
    CorrRow(g.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(g.W), static_cast<size_t>(g.W), ts.z.data(),
            tw, th, nx, corr.data());
    const double* s0 = row_s(y);
    const double* s1 = row_s(y + th);
    const double* q0 = row_q(y);
    const double* q1 = row_q(y + th);
    for (int x = 0; x < nx; ++x) {
      // The order of Sums.
      const double S = s1[x + tw] - s0[x + tw] - s1[x] + s0[x];
      const double Q = q1[x + tw] - q0[x + tw] - q1[x] + q0[x];
      visit(x, y, Finish(S, Q, corr[static_cast<size_t>(x)], ts));
    }
  }
}

bool Before(const Cand& a, const Cand& b) {
  if (a.s != b.s) return a.s > b.s;
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

// Walking the candidates best first, every one looked at is either retained or lies in the
// (2·near + 1)² neighbourhood of a retained one, so the walk never goes past this many entries:
// only they need to be kept and sorted.
// A side of `level` of the pyramid over an image side n.
int PyramidSide(int n, int level) { return n >> level; }

size_t Needed(size_t keep, int near) {
  const size_t side = static_cast<size_t>(2 * near + 1);
  return keep * side * side;
}

}  // namespace

double Score(const Integral& t, const TmplStats& ts, int x, int y) {
  const int tw = ts.g->W, th = ts.g->H;
  double S, Q;
  Sums(t, x, y, tw, th, &S, &Q);
  const Gray& g = *t.img;
  double corr;
  CorrRow(g.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(g.W) + x, static_cast<size_t>(g.W),
          ts.z.data(), tw, th, 1, &corr);
  return Finish(S, Q, corr, ts);
}

int PyramidLevels(int iw, int ih, int tw, int th, int n) {
  int levels = 1;
  while (levels < n) {
    tw /= 2, th /= 2, iw /= 2, ih /= 2;
    if (tw < kMinTemplateSide || th < kMinTemplateSide || iw < tw || ih < th) break;
    ++levels;
  }
  return levels;
}

namespace {

// Two halvings at once, each pixel computed exactly as Down(Down()) computes it.
Gray DownTwice(const Gray& g) {
  const int w1 = g.W / 2;
  Gray out;
  out.W = w1 / 2;
  out.H = g.H / 2 / 2;
  out.Pix.resize(static_cast<size_t>(out.W) * static_cast<size_t>(out.H));
  const size_t stride = static_cast<size_t>(g.W);
  auto half = [&](const float* r0, int x) {  // level-1 pixel x of the level-0 row pair at r0
    const float* r1 = r0 + stride;
    return (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) * 0.25f;
  };
  for (int y = 0; y < out.H; ++y) {
    const float* a = g.Pix.data() + static_cast<size_t>(4 * y) * stride;  // level-1 row 2y
    const float* b = a + 2 * stride;                                        // level-1 row 2y + 1
    float* dst = out.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(out.W);
    for (int x = 0; x < out.W; ++x) {
      dst[x] = (half(a, 2 * x) + half(a, 2 * x + 1) + half(b, 2 * x) + half(b, 2 * x + 1)) * 0.25f;
    }
  }
  return out;
}

}  // namespace

Gray Level(const Gray& img, int level) {
  if (level <= 0) return img;
  Gray g = level >= 2 ? DownTwice(img) : img.Down();
  for (level -= 2; level > 0; level -= 2) g = level >= 2 ? DownTwice(g) : g.Down();
  return g;
}

Gray LevelArea(const Gray& img, int level, const Rectangle& area) {
  if (level <= 0) {
    Gray out;
    out.W = std::max(0, area.W());
    out.H = std::max(0, area.H());
    out.Pix.resize(static_cast<size_t>(out.W) * static_cast<size_t>(out.H));
    for (int y = 0; y < out.H; ++y) {
      const float* src = img.Pix.data() + static_cast<size_t>(area.min_y + y) * static_cast<size_t>(img.W) + area.min_x;
      std::copy(src, src + out.W, out.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(out.W));
    }
    return out;
  }
  // The area's blocks one level down start at even coordinates, so halving just them gives the
  // very pixels that halving the whole level gives.
  return LevelArea(img, level - 1, Rectangle{2 * area.min_x, 2 * area.min_y, 2 * area.max_x, 2 * area.max_y}).Down();
}

std::vector<Cand> ScanAll(const Gray& img, const TmplStats& ts) {
  std::vector<Cand> out;
  ScanEach(img, ts, [&](int x, int y, double s) { out.push_back(Cand{x, y, s}); });
  return out;
}

std::vector<Cand> Retain(std::vector<Cand> all, size_t keep, int near) {
  const size_t need = Needed(keep, near);
  if (all.size() > need) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(need), all.end(), Before);
    all.resize(need);
  }
  std::sort(all.begin(), all.end(), Before);
  std::vector<Cand> kept;
  for (const Cand& c : all) {
    if (kept.size() >= keep) break;
    bool dup = false;
    for (const Cand& k : kept) {
      if (std::abs(c.x - k.x) <= near && std::abs(c.y - k.y) <= near) {
        dup = true;
        break;
      }
    }
    if (!dup) kept.push_back(c);
  }
  return kept;
}

}  // namespace internal

using internal::Cand;

namespace internal {

PyramidResult SearchPyramid(const Gray& img, const Gray& tmpl) {
  PyramidResult res;
  res.levels = PyramidLevels(img.W, img.H, tmpl.W, tmpl.H, kLevels);
  const int top = res.levels - 1;
  // Templates are small: keep every level. Of the image only the coarsest level is built whole;
  // the finer levels are needed only around the retained candidates.
  std::vector<Gray> tmpls{tmpl};
  for (int l = 1; l <= top; ++l) tmpls.push_back(tmpls.back().Down());

  std::vector<Cand> cands;
  {
    const Gray coarse = top > 0 ? Level(img, top) : Gray{};
    const TmplStats ts = NewTmpl(tmpls[static_cast<size_t>(top)]);
    // Only the best Needed() positions can matter to Retain; hold at most twice that many while
    // scanning rather than every position.
    const size_t need = Needed(kKeep, kNear);
    std::vector<Cand> best;
    best.reserve(2 * need);
    ScanEach(top > 0 ? coarse : img, ts, [&](int x, int y, double s) {
      best.push_back(Cand{x, y, s});
      if (best.size() == 2 * need) {
        std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(need), best.end(), Before);
        best.resize(need);
      }
    });
    cands = Retain(std::move(best), kKeep, kNear);
  }

  for (int level = top - 1; level >= 0; --level) {
    const TmplStats ts = NewTmpl(tmpls[static_cast<size_t>(level)]);
    const int tw = ts.g->W, th = ts.g->H;
    const int lw = PyramidSide(img.W, level), lh = PyramidSide(img.H, level);
    std::vector<Cand> refined;
    for (const Cand& c : cands) {
      // The level's pixels and summed-area tables over just the windows of the 5 × 5
      // neighbourhood: the same scores as over the whole level.
      const Rectangle area{std::max(0, 2 * c.x - 2), std::max(0, 2 * c.y - 2), std::min(lw, 2 * c.x + 2 + tw),
                           std::min(lh, 2 * c.y + 2 + th)};
      if (area.W() < tw || area.H() < th) continue;
      const Gray part = LevelArea(img, level, area);
      const Integral t = NewIntegral(part);
      bool have = false;
      Cand best;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int x = 2 * c.x + dx, y = 2 * c.y + dy;
          if (x < 0 || y < 0 || x + tw > lw || y + th > lh) continue;
          const double s = Score(t, ts, x - area.min_x, y - area.min_y);
          if (!have || s > best.s) {
            best = Cand{x, y, s};
            have = true;
          }
        }
      }
      if (have) refined.push_back(best);
    }
    cands = std::move(refined);
  }

  for (const Cand& c : cands) {
    if (!res.found || c.s > res.best.s) {
      res.best = c;
      res.found = true;
    }
  }
  return res;
}

}  // namespace internal

Match Find(const Gray& img, const Gray& tmpl, double threshold) {
  if (tmpl.W <= 0 || tmpl.H <= 0 || tmpl.W > img.W || tmpl.H > img.H) return Match{};
  if (!(threshold > 0)) threshold = internal::kDefaultThreshold;

  const internal::PyramidResult pr = internal::SearchPyramid(img, tmpl);
  bool have = pr.found;
  Cand best = pr.best;
  const double work = static_cast<double>(tmpl.W) * static_cast<double>(tmpl.H) *
                      static_cast<double>(img.W - tmpl.W + 1) * static_cast<double>(img.H - tmpl.H + 1);
  if ((!have || best.s < threshold) && pr.levels > 1 && work <= internal::kFallbackWork) {
    const internal::TmplStats ts = internal::NewTmpl(tmpl);
    internal::ScanEach(img, ts, [&](int x, int y, double s) {
      if (!have || s > best.s) {
        best = Cand{x, y, s};
        have = true;
      }
    });
  }
  if (!have) return Match{};
  return Match{best.s >= threshold, best.x, best.y, best.s};
}

common::Result<Found> FindOnScreen(Grabber& reader, const Rectangle& r, const Gray& tmpl, double threshold) {
  if (r.Empty()) return ErrNoRegion;
  if (static_cast<int64_t>(tmpl.W) * static_cast<int64_t>(tmpl.H) > kMaxTemplatePixels) {
    return common::Newf("vision: the image is larger than {} pixels", kMaxTemplatePixels);
  }
  common::Result<Image> grab = reader.Grab(r);
  if (!grab.ok()) return grab.error();
  const Gray g = FromImage(*grab);
  const Match m = Find(g, tmpl, threshold);
  const double fx = static_cast<double>(r.W()) / std::max(1, g.W);
  const double fy = static_cast<double>(r.H()) / std::max(1, g.H);
  Found f;
  f.found = m.found;
  f.score = m.score;
  f.x = r.min_x + static_cast<int>(std::round(m.x * fx));
  f.y = r.min_y + static_cast<int>(std::round(m.y * fy));
  f.center_x = r.min_x + static_cast<int>(std::round((m.x + tmpl.W * 0.5) * fx));
  f.center_y = r.min_y + static_cast<int>(std::round((m.y + tmpl.H * 0.5) * fy));
  return f;
}

}  // namespace tapmill::vision
