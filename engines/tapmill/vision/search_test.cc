#include "engines/tapmill/vision/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engines/tapmill/vision/search_internal.h"
#include "engines/tapmill/vision/virtual_screen.h"

namespace tapmill::vision {
namespace {

using internal::Cand;

Gray Flat(int w, int h, float v) { return Gray{w, h, std::vector<float>(static_cast<size_t>(w) * h, v)}; }

// Blurred noise: texture with a correlation length of a few pixels, so that every place looks
// different and the halved levels still resemble each other.
Gray Texture(int w, int h, uint32_t seed, float lo = 0, float hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Gray noise{w, h, {}};
  noise.Pix.resize(static_cast<size_t>(w) * h);
  for (float& v : noise.Pix) v = d(rng);
  Gray out = noise;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float sum = 0;
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          sum += noise.At(xx, yy);
          ++n;
        }
      }
      out.Pix[static_cast<size_t>(y) * w + x] = sum / n;
    }
  }
  return out;
}

Gray Crop(const Gray& g, int x, int y, int w, int h) {
  Gray out{w, h, {}};
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) out.Pix.push_back(g.At(x + xx, y + yy));
  return out;
}

// Zero-mean normalised cross-correlation in double precision, straight from its definition.
double Reference(const Gray& img, const Gray& t, int x, int y) {
  const double n = double(t.W) * t.H;
  double mi = 0, mt = 0;
  for (int yy = 0; yy < t.H; ++yy)
    for (int xx = 0; xx < t.W; ++xx) {
      mi += img.At(x + xx, y + yy);
      mt += t.At(xx, yy);
    }
  mi /= n;
  mt /= n;
  double num = 0, vi = 0, vt = 0;
  for (int yy = 0; yy < t.H; ++yy)
    for (int xx = 0; xx < t.W; ++xx) {
      const double a = img.At(x + xx, y + yy) - mi, b = t.At(xx, yy) - mt;
      num += a * b;
      vi += a * a;
      vt += b * b;
    }
  return num / std::sqrt(vi * vt);
}

TEST(Find, TemplateEqualToTheImageScoresOneAtTheOrigin) {
  const Gray img = Texture(50, 30, 1);
  const Match m = Find(img, img, 0.9);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.x, 0);
  EXPECT_EQ(m.y, 0);
  EXPECT_NEAR(m.score, 1.0, 1e-6);
}

TEST(Find, ImpossibleSearchesAreNotFound) {
  const Gray img = Texture(20, 20, 2);
  for (const Gray& t : {Gray{}, Flat(0, 5, 1), Flat(21, 5, 1), Flat(5, 21, 1)}) {
    EXPECT_EQ(Find(img, t, 0.5), Match{}) << t.W << "x" << t.H;
  }
}

TEST(Find, FindsTheExactPlaceOnTexturedImages) {
  struct Case {
    int iw, ih, tw, th, x, y;
  } cases[] = {
      {640, 480, 64, 64, 301, 177},  // three levels, odd position
      {640, 480, 64, 64, 0, 0},      // at the corners
      {640, 480, 64, 64, 576, 416},
      {300, 200, 40, 24, 133, 91},   // two levels (24 / 2 = 12, 12 / 2 = 6 < 8)
      {200, 150, 15, 15, 77, 42},    // one level
      {120, 90, 33, 17, 50, 61},     // odd template sides
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " " << c.tw << "x" << c.th << " at " << c.x << "," << c.y);
    const Gray img = Texture(c.iw, c.ih, seed++);
    const Gray t = Crop(img, c.x, c.y, c.tw, c.th);
    const Match m = Find(img, t, 0.95);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.x, c.x);
    EXPECT_EQ(m.y, c.y);
    EXPECT_NEAR(m.score, 1.0, 1e-4);
    // Not found with a threshold above the best score: position and score are still given.
    const Match strict = Find(img, t, 1.5);
    EXPECT_FALSE(strict.found);
    EXPECT_EQ(strict.x, c.x);
  }
}

TEST(Find, ScoresAgreeWithTheDefinition) {
  const Gray img = Texture(200, 160, 7);
  Gray t = Crop(img, 61, 40, 32, 32);
  for (size_t i = 0; i < t.Pix.size(); i += 5) t.Pix[i] = 255 - t.Pix[i];  // a damaged copy
  const Match m = Find(img, t, 0.01);
  EXPECT_NEAR(m.score, Reference(img, t, m.x, m.y), 1e-4);

  const internal::Integral ti = internal::NewIntegral(img);
  const internal::TmplStats ts = internal::NewTmpl(t);
  for (auto [x, y] : {std::pair{0, 0}, {61, 40}, {100, 7}, {168, 128}}) {
    EXPECT_NEAR(internal::Score(ti, ts, x, y), Reference(img, t, x, y), 1e-4) << x << "," << y;
  }
}

TEST(Find, FlatPatchesCompareByBrightness) {
  const Gray white = Flat(40, 40, 255);
  struct Case {
    const char* name;
    Gray img;
    Gray tmpl;
    double want;
  } cases[] = {
      {"white on white", Flat(60, 60, 255), Flat(20, 20, 255), 1.0},
      {"white on 16 darker", Flat(60, 60, 239), Flat(20, 20, 255), 0.5},
      {"white on 40 darker", Flat(60, 60, 215), Flat(20, 20, 255), 0.0},
      {"white on texture", Texture(60, 60, 3), Flat(20, 20, 255), 0.0},
      {"texture on white", Flat(60, 60, 255), Crop(Texture(60, 60, 4), 0, 0, 20, 20), 0.0},
  };
  for (const Case& c : cases) {
    const Match m = Find(c.img, c.tmpl, 0.9);
    EXPECT_NEAR(m.score, c.want, 1e-6) << c.name;
  }
}

TEST(Pyramid, TemplatesAreNeverHalvedBelowEightPixels) {
  struct Case {
    int tw, th, levels;
  } cases[] = {
      {40, 40, 3},  // 40, 20, 10
      {15, 15, 1},  // 15 / 2 = 7 < 8: a single-level exhaustive search
      {16, 16, 2},  // 16, 8
      {17, 40, 2},  // 17, 8 (and 40, 20)
      {40, 15, 1},
      {64, 64, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PyramidLevels(100, 100, c.tw, c.th, internal::kLevels), c.levels) << c.tw << "x" << c.th;
  }
}

TEST(Pyramid, ThreeLevelsScanTheQuarterImage) {
  // 40, 20, 10 pixel templates; the coarsest scan covers 16 × 16 positions of the 25 × 25 image.
  const Gray img = Texture(100, 100, 5), t = Crop(img, 10, 10, 40, 40);
  ASSERT_EQ(internal::PyramidLevels(img.W, img.H, t.W, t.H, internal::kLevels), 3);
  const Gray coarse = internal::Level(img, 2);
  EXPECT_EQ(coarse.W, 25);
  EXPECT_EQ(internal::ScanAll(coarse, internal::NewTmpl(t.Down().Down())).size(), 16u * 16u);
}

TEST(Pyramid, LevelsAndTheirPartsAreExactlyRepeatedHalving) {
  const Gray img = Texture(203, 101, 6);
  const Gray one = img.Down(), two = one.Down(), three = two.Down();
  EXPECT_EQ(internal::Level(img, 1).Pix, one.Pix);
  EXPECT_EQ(internal::Level(img, 2).Pix, two.Pix);
  EXPECT_EQ(internal::Level(img, 3).Pix, three.Pix);
  for (int level : {0, 1, 2}) {
    const Gray& whole = level == 0 ? img : level == 1 ? one : two;
    const Rectangle area{3, 5, 3 + 17, 5 + 11};
    EXPECT_EQ(internal::LevelArea(img, level, area).Pix, Crop(whole, 3, 5, 17, 11).Pix) << level;
  }
}

TEST(ScanAll, GivesExactlyWhatScoreGives) {
  const Gray img = Texture(90, 70, 8);
  const Gray t = Crop(img, 20, 30, 21, 13);
  const internal::Integral ti = internal::NewIntegral(img);
  const internal::TmplStats ts = internal::NewTmpl(t);
  const std::vector<Cand> all = internal::ScanAll(img, ts);
  ASSERT_EQ(all.size(), size_t(70) * 58);
  for (const Cand& c : all) {
    ASSERT_EQ(c.s, internal::Score(ti, ts, c.x, c.y)) << c.x << "," << c.y;
  }
  // Tables over a part of the image give the same statistics, to rounding.
  const internal::Integral part = internal::NewIntegral(img, Rectangle{15, 25, 50, 50});
  EXPECT_NEAR(internal::Score(part, ts, 20, 30), internal::Score(ti, ts, 20, 30), 1e-9);
}

TEST(Retain, KeepsTwelveDifferentPlacesBestFirst) {
  std::vector<Cand> all;
  // A cluster of near-duplicates around (10, 10) and a second good place 3 pixels away.
  all.push_back({10, 10, 0.99});
  all.push_back({12, 12, 0.98});  // within 2 of the best: dropped
  all.push_back({8, 11, 0.97});   // dropped
  all.push_back({13, 10, 0.96});  // 3 away in x: kept
  for (int i = 0; i < 30; ++i) all.push_back({100 + 10 * i, 50, 0.5 - 0.01 * i});
  const std::vector<Cand> kept = internal::Retain(all, internal::kKeep, internal::kNear);
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[0].x, 10);
  EXPECT_EQ(kept[1].x, 13);
  EXPECT_EQ(kept[2].x, 100);
  EXPECT_EQ(kept[11].x, 190);
  // Equal scores keep scan order; the sort never loses a place that only ties.
  const std::vector<Cand> ties = internal::Retain({{5, 0, 0.5}, {0, 1, 0.5}, {1, 0, 0.5}}, 12, 0);
  ASSERT_EQ(ties.size(), 3u);
  EXPECT_EQ(ties[0].x, 1);
  EXPECT_EQ(ties[1].x, 5);
  EXPECT_EQ(ties[2].y, 1);
}

TEST(Retain, SelectingTheTopMatchesAFullSort) {
  // Many near-duplicates at the top: the partial selection must still reach twelve places.
  std::vector<Cand> all;
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> d(0, 1);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) all.push_back({x, y, (x < 6 && y < 6) ? 2 + d(rng) : d(rng)});
  std::vector<Cand> sorted = all;
  std::sort(sorted.begin(), sorted.end(), [](const Cand& a, const Cand& b) { return a.s > b.s; });
  std::vector<Cand> want;
  for (const Cand& c : sorted) {
    if (want.size() == 12) break;
    bool dup = false;
    for (const Cand& k : want) dup = dup || (std::abs(c.x - k.x) <= 2 && std::abs(c.y - k.y) <= 2);
    if (!dup) want.push_back(c);
  }
  const std::vector<Cand> got = internal::Retain(all, 12, 2);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
  }
}

// Every 2 × 2 block (at even coordinates) averages exactly 128, so every halved level is flat:
// the pyramid sees the same score everywhere and refines places near the origin.
Gray BlockNoise(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 100);
  Gray g{w, h, std::vector<float>(static_cast<size_t>(w) * h)};
  for (int y = 0; y + 1 < h; y += 2) {
    for (int x = 0; x + 1 < w; x += 2) {
      const int a = d(rng), b = d(rng);
      g.Pix[size_t(y) * w + x] = float(128 + a);
      g.Pix[size_t(y) * w + x + 1] = float(128 - a);
      g.Pix[size_t(y + 1) * w + x] = float(128 - b);
      g.Pix[size_t(y + 1) * w + x + 1] = float(128 + b);
    }
  }
  return g;
}

TEST(Find, FallsBackToFullResolutionOnlyBelowTheThreshold) {
  const Gray img = BlockNoise(160, 120, 11);
  const Gray t = Crop(img, 70, 44, 32, 32);
  const internal::PyramidResult pr = internal::SearchPyramid(img, t);
  ASSERT_EQ(pr.levels, 3);
  ASSERT_LT(pr.best.s, 0.9) << "the pyramid alone must miss for this test to mean anything";

  const Match full = Find(img, t, 0.9);
  EXPECT_TRUE(full.found);
  EXPECT_EQ(full.x, 70);
  EXPECT_EQ(full.y, 44);
  EXPECT_NEAR(full.score, 1.0, 1e-6);

  // At or below the pyramid's best the fallback does not run.
  const Match quick = Find(img, t, pr.best.s);
  EXPECT_TRUE(quick.found);
  EXPECT_EQ(quick.x, pr.best.x);
  EXPECT_EQ(quick.y, pr.best.y);
  EXPECT_EQ(quick.score, pr.best.s);
}

TEST(Find, NoFallbackBeyondTheWorkLimit) {
  // 64 × 64 × (1100 - 63) × (1100 - 63) > 100,000,000.
  const Gray img = BlockNoise(1100, 1100, 12);
  const Gray t = Crop(img, 500, 302, 64, 64);
  const internal::PyramidResult pr = internal::SearchPyramid(img, t);
  ASSERT_LT(pr.best.s, 0.9);
  const Match m = Find(img, t, 0.9);
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.x, pr.best.x);
  EXPECT_EQ(m.y, pr.best.y);
  EXPECT_EQ(m.score, pr.best.s);
}

TEST(Find, ScoresAreClampedWhenCancellationDriftsPastOne) {
  // A faint texture on a bright background: the window statistics come from large sums in the
  // summed-area tables, and the quotient of a perfect match lands slightly above 1.
  std::mt19937 rng(0);
  std::uniform_real_distribution<float> d(0, 1);
  Gray img{1600, 1200, std::vector<float>(1600 * 1200)};
  for (float& v : img.Pix) v = 254.0f + (d(rng) < 0.5f ? 0.0f : 0.5f) + d(rng) * 0.25f;
  const int x = 1400, y = 1050;
  const Gray t = Crop(img, x, y, 200, 150);
  const internal::Integral ti = internal::NewIntegral(img);
  const internal::TmplStats ts = internal::NewTmpl(t);

  double S, Q, corr = 0;
  internal::Sums(ti, x, y, t.W, t.H, &S, &Q);
  for (int yy = 0; yy < t.H; ++yy) {
    float row = 0;
    for (int xx = 0; xx < t.W; ++xx) row += img.At(x + xx, y + yy) * ts.z[size_t(yy) * t.W + xx];
    corr += row;
  }
  const double raw = corr / (std::sqrt(Q - S * S / (double(t.W) * t.H)) * ts.norm);
  ASSERT_GT(raw, 1.0) << "this image must show the drift for the test to mean anything";

  EXPECT_EQ(internal::Score(ti, ts, x, y), 1.0);
  const Match m = Find(img, t, 0.9);
  EXPECT_EQ(m.x, x);
  EXPECT_EQ(m.y, y);
  EXPECT_LE(m.score, 1.0);
  EXPECT_GT(m.score, 0.9999);
}

// A screen with a textured display at scale 2 and another one beside it.
class FindOnScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    d_ = screen_.AddDisplay(Rectangle{0, 0, 400, 300}, 2);
    const Gray tex = Texture(800, 600, 21);
    screen_.Fill(d_, [&](int x, int y) {
      const uint8_t v = static_cast<uint8_t>(tex.At(x, y));
      return Color{v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v / 2), 255};
    });
    screen_.AddDisplay(Rectangle{400, 0, 800, 300}, 1);
  }
  VirtualScreen screen_;
  int d_ = 0;
};

TEST_F(FindOnScreenTest, ReportsPointsAndTheRoundedCentre) {
  // A 100 × 50 point region at scale 2 is 200 × 100 pixels; a 20 × 10 template at pixel (21, 10).
  const Rectangle r{30, 40, 130, 90};
  const Image grab = *screen_.Grab(r);
  ASSERT_EQ(grab.W(), 200);
  const Gray g = FromImage(grab);
  const Gray t = Crop(g, 21, 10, 20, 10);
  auto f = FindOnScreen(screen_, r, t, 0.9);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(f->found);
  EXPECT_EQ(f->x, 30 + 11);  // 10.5 rounds away from zero
  EXPECT_EQ(f->y, 40 + 5);
  EXPECT_EQ(f->center_x, 30 + 16);  // 15.5
  EXPECT_EQ(f->center_y, 40 + 8);   // 7.5
  EXPECT_NEAR(f->score, 1.0, 1e-5);
}

TEST_F(FindOnScreenTest, RefusesBeforeGrabbingAndPassesGrabErrorsOn) {
  const Gray t = Flat(10, 10, 1);
  for (const Rectangle& r : {Rectangle{10, 10, 10, 50}, Rectangle{10, 10, 50, 10}, Rectangle{50, 10, 10, 50}}) {
    auto f = FindOnScreen(screen_, r, t, 0.9);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), ErrNoRegion);
    EXPECT_EQ(f.error().Message(), "vision: a search region is required");
  }
  auto big = FindOnScreen(screen_, Rectangle{0, 0, 10, 10}, Flat(1025, 1024, 1), 0.9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "vision: the image is larger than 1048576 pixels");
  EXPECT_EQ(screen_.Grabs(), 0);

  const common::Error denied = common::Error::New("darwin: grab: screen recording is off");
  screen_.FailWith(denied);
  auto f = FindOnScreen(screen_, Rectangle{0, 0, 10, 10}, t, 0.9);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), denied);
}

TEST_F(FindOnScreenTest, GrabsAreInDevicePixelsOfTheMostOverlappedDisplay) {
  // Mostly on the scale-1 display: bounds times 1, and the part on the other display reads black.
  auto g = screen_.Grab(Rectangle{390, 0, 450, 10});
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->bounds, (Rectangle{390, 0, 450, 10}));
  EXPECT_EQ(ColorAt(*g, 395, 5), (Color{0, 0, 0, 255}));
  auto h = screen_.Grab(Rectangle{50, 60, 10, 20});  // corners in any order
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->bounds, (Rectangle{20, 40, 100, 120}));
  EXPECT_EQ(ColorAt(*h, 20, 40), ColorAt(screen_.Pixels(d_), 20, 40));
}

}  // namespace
}  // namespace tapmill::vision
