// The steps of the image search, exposed for tests and the benchmark. Not a stable interface.
#pragma once

#include <vector>

#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/image.h"

namespace tapmill::vision::internal {

inline constexpr int kLevels = 3;                       // pyramid levels Find asks for
inline constexpr int kMinTemplateSide = 8;              // a template is never halved below this
inline constexpr size_t kKeep = 12;                     // coarse candidates refined
inline constexpr int kNear = 2;                         // candidates this close count as one place
inline constexpr double kFallbackWork = 100'000'000.0;  // pixel products of the exhaustive fallback
inline constexpr double kDefaultThreshold = 0.9;

// Summed-area tables over the rectangle [ox, ox + cols) × [oy, oy + rows) of `img`: entry
// (a, b) of `s` (of `sq`) is the sum of the values (of their squares) of the pixels in columns
// ox .. ox + a - 1 and rows oy .. oy + b - 1; the first row and column are 0.
struct Integral {
  const Gray* img = nullptr;
  int ox = 0;
  int oy = 0;
  int w = 0;  // cols + 1
  int h = 0;  // rows + 1
  std::vector<double> s;
  std::vector<double> sq;
};

// Tables over the whole image.
Integral NewIntegral(const Gray& g);
// Tables over a sub-rectangle, which must lie inside the image.
Integral NewIntegral(const Gray& g, const Rectangle& r);

// Sum (S) and sum of squares (Q) of the window at image position (x, y), w × h, which must lie
// inside the tables' rectangle.
void Sums(const Integral& t, int x, int y, int w, int h, double* S, double* Q);

// A template ready for scoring: z holds its values minus their mean.
struct TmplStats {
  const Gray* g = nullptr;
  std::vector<float> z;
  double norm = 0;  // sqrt of the sum of squared differences from the mean
  double mean = 0;
};
TmplStats NewTmpl(const Gray& t);

// The score of the template at image position (x, y), clamped to -1..1.
double Score(const Integral& t, const TmplStats& ts, int x, int y);

// The number of pyramid levels (1..n) for an image and a template of these sizes: level 0 is
// the inputs themselves; a further level halves both while fewer than n levels exist, the
// template's halves are at least 8 on both sides and the image's halves are at least the
// template's.
int PyramidLevels(int iw, int ih, int tw, int th, int n);

// Level `level` of an image's pyramid, exactly as halving it `level` times gives it, without
// keeping the levels in between.
Gray Level(const Gray& img, int level);
// The part `area` (in that level's pixels) of level `level`, computed from the base image alone.
Gray LevelArea(const Gray& img, int level, const Rectangle& area);

struct Cand {
  int x = 0;
  int y = 0;
  double s = 0;
};

// The score of every position of the template in `img`, in rows from the top, left to right.
// Gives exactly what Score gives at each position; the summed-area tables are kept only for the
// rows a window spans, not for the whole image.
std::vector<Cand> ScanAll(const Gray& img, const TmplStats& ts);

// The candidates in order of score, highest first, without any whose x and y are both within
// `near` of one already taken, at most `keep` of them. Equal scores keep scan order.
std::vector<Cand> Retain(std::vector<Cand> all, size_t keep, int near);

// The pyramid part of Find: the coarsest level scanned, at most 12 places refined level by level.
// found is false only when no candidate survived. No fallback. The template must be non-empty
// and fit in the image.
struct PyramidResult {
  bool found = false;
  Cand best;
  int levels = 0;
};
PyramidResult SearchPyramid(const Gray& img, const Gray& tmpl);

}  // namespace tapmill::vision::internal
