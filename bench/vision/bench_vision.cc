// Image search timings: Find on screen-sized grabs (grey_ms: the grey conversion before it, see
// GreyMs; find-1080p-64-whole: conversion and search together), the full-resolution fallback at its work
// limit, a small polled region, and (when built with OpenCV) OpenCV's normalised correlation
// coefficient matching on the same grey images at full resolution, single-threaded.
//
//   bench-vision          a readable table
//   bench-vision --json   one JSON object per line: "bench":"vision", "case", "ms", "x", "y", "score"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/search.h"
#include "engines/tapmill/vision/search_internal.h"

#ifdef TAPMILL_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vision = tapmill::vision;

namespace {

// A screen-like RGBA grab: blurred noise at two scales (areas and fine detail) in colour.
vision::Image Screen(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  const int cw = w / 16 + 2, ch = h / 16 + 2;
  std::vector<int> coarse(static_cast<size_t>(cw) * ch);
  for (int& v : coarse) v = d(rng);
  std::vector<int> fine(static_cast<size_t>(w) * h);
  for (int& v : fine) v = d(rng);
  vision::Image img = vision::Image::New(vision::ColorModel::kRGBA, vision::Rectangle{0, 0, w, h});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sum = 0, n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
          sum += fine[static_cast<size_t>(yy) * w + xx];
          ++n;
        }
      const int base = coarse[static_cast<size_t>(y / 16) * cw + x / 16];
      const int v = (base + sum / n) / 2;
      uint8_t* p = img.pix.data() + img.Offset(x, y);
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>((v * 7 + base) & 0xff);
      p[2] = static_cast<uint8_t>(255 - v);
      p[3] = 255;
    }
  }
  return img;
}

// Fine noise whose 2 × 2 blocks all average 128: the halved levels are flat, so the pyramid
// cannot place the template and the exhaustive fallback must run.
vision::Gray BlockNoise(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 100);
  vision::Gray g{w, h, std::vector<float>(static_cast<size_t>(w) * h, 128.0f)};
  for (int y = 0; y + 1 < h; y += 2)
    for (int x = 0; x + 1 < w; x += 2) {
      const int a = d(rng), b = d(rng);
      g.Pix[static_cast<size_t>(y) * w + x] = static_cast<float>(128 + a);
      g.Pix[static_cast<size_t>(y) * w + x + 1] = static_cast<float>(128 - a);
      g.Pix[static_cast<size_t>(y + 1) * w + x] = static_cast<float>(128 - b);
      g.Pix[static_cast<size_t>(y + 1) * w + x + 1] = static_cast<float>(128 + b);
    }
  return g;
}

vision::Gray Crop(const vision::Gray& g, int x, int y, int w, int h) {
  vision::Gray out{w, h, {}};
  out.Pix.reserve(static_cast<size_t>(w) * h);
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) out.Pix.push_back(g.At(x + xx, y + yy));
  return out;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median of `runs` timings of fn().
template <class F>
double MedianMs(int runs, F fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double a = NowMs();
    fn();
    t.push_back(NowMs() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Median time of `runs` grey conversions of img into g, made as a polling search makes them: the
// previous grey image is released (untimed) before the next is made, so its memory can be
// reused. *first is the first conversion alone, whose output lands in pages the process has
// never touched: that figure mostly measures the kernel supplying fresh memory.
double GreyMs(int runs, const vision::Image& img, vision::Gray& g, double* first) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    g = vision::Gray{};
    const double a = NowMs();
    g = vision::FromImage(img);
    t.push_back(NowMs() - a);
  }
  *first = t[0];
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Row {
  std::string name;
  double ms = 0;
  int x = 0, y = 0;
  double score = 0;
  std::string extra;  // further JSON members, each starting with ','
};

std::vector<Row> rows;

struct Case {
  std::string name;
  vision::Gray img;
  vision::Gray tmpl;
  int want_x = 0, want_y = 0;
  vision::Match found;
  double ms = 0;
};

Case RunFind(std::string name, vision::Gray img, int tx, int ty, int tw, int th, int runs, double grey_ms,
             double grey_first_ms = -1) {
  Case c;
  c.name = std::move(name);
  c.img = std::move(img);
  c.tmpl = Crop(c.img, tx, ty, tw, th);
  c.want_x = tx;
  c.want_y = ty;
  c.ms = MedianMs(runs, [&] { c.found = vision::Find(c.img, c.tmpl, 0.9); });
  char extra[240];
  std::snprintf(extra, sizeof extra, ",\"found\":%s,\"exact\":%s,\"image\":\"%dx%d\",\"template\":\"%dx%d\"%s%s",
                c.found.found ? "true" : "false", (c.found.x == tx && c.found.y == ty) ? "true" : "false", c.img.W,
                c.img.H, tw, th, grey_ms >= 0 ? (",\"grey_ms\":" + std::to_string(grey_ms)).c_str() : "",
                grey_first_ms >= 0 ? (",\"grey_first_ms\":" + std::to_string(grey_first_ms)).c_str() : "");
  rows.push_back(Row{c.name, c.ms, c.found.x, c.found.y, c.found.score, extra});
  return c;
}

#ifdef TAPMILL_BENCH_OPENCV
void RunOpenCV(const std::string& name, const Case& c, int runs) {
  cv::setNumThreads(1);
  const cv::Mat img(c.img.H, c.img.W, CV_32F, const_cast<float*>(c.img.Pix.data()));
  const cv::Mat tmpl(c.tmpl.H, c.tmpl.W, CV_32F, const_cast<float*>(c.tmpl.Pix.data()));
  cv::Mat result;
  const double ms = MedianMs(runs, [&] { cv::matchTemplate(img, tmpl, result, cv::TM_CCOEFF_NORMED); });
  double lo, hi;
  cv::Point lo_at, hi_at;
  cv::minMaxLoc(result, &lo, &hi, &lo_at, &hi_at);
  // Our score of the window OpenCV chose, to compare the two scorings on the same window.
  const auto t = vision::internal::NewIntegral(c.img);
  const auto ts = vision::internal::NewTmpl(c.tmpl);
  const double ours = vision::internal::Score(t, ts, hi_at.x, hi_at.y);
  char extra[240];
  std::snprintf(extra, sizeof extra,
                ",\"same_position\":%s,\"score_diff\":%.3g,\"speedup\":%.2f,\"threads\":1",
                (hi_at.x == c.found.x && hi_at.y == c.found.y) ? "true" : "false", std::fabs(ours - hi), ms / c.ms);
  rows.push_back(Row{name, ms, hi_at.x, hi_at.y, hi, extra});
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;

  vision::Image grab1080 = Screen(1920, 1080, 1);
  vision::Gray g1080;
  double first1080 = 0;
  const double grey1080 = GreyMs(9, grab1080, g1080, &first1080);
  const Case c1080 = RunFind("find-1080p-64", std::move(g1080), 1201, 613, 64, 64, 15, grey1080, first1080);
  {
    // The whole path a polled image search takes per grab: grey conversion, then the search.
    vision::Match m;
    const double ms = MedianMs(15, [&] {
      const vision::Gray g = vision::FromImage(grab1080);
      m = vision::Find(g, c1080.tmpl, 0.9);
    });
    char extra[120];
    std::snprintf(extra, sizeof extra, ",\"found\":%s,\"exact\":%s,\"image\":\"1920x1080\",\"template\":\"64x64\"",
                  m.found ? "true" : "false", (m.x == 1201 && m.y == 613) ? "true" : "false");
    rows.push_back(Row{"find-1080p-64-whole", ms, m.x, m.y, m.score, extra});
  }

  // 3840 × 2160 pixels: a 1920 × 1080 point screen at scale 2.
  vision::Image grab2160 = Screen(3840, 2160, 2);
  vision::Gray g2160;
  double first2160 = 0;
  const double grey2160 = GreyMs(5, grab2160, g2160, &first2160);
  const Case c2160 = RunFind("find-2160p-128", std::move(g2160), 2403, 1227, 128, 128, 5, grey2160, first2160);

  // 32 × 32 × 312 × 312 = 99,680,256 pixel products, just under the 100,000,000 limit.
  RunFind("fallback-limit", BlockNoise(343, 343, 3), 170, 96, 32, 32, 5, -1);

  vision::Image grab_region = Screen(400, 300, 4);
  vision::Gray g_region;
  double first_region = 0;
  const double grey_region = GreyMs(21, grab_region, g_region, &first_region);
  RunFind("region-400x300", std::move(g_region), 211, 117, 64, 64, 51, grey_region);

#ifdef TAPMILL_BENCH_OPENCV
  RunOpenCV("opencv-1080p-64", c1080, 5);
  RunOpenCV("opencv-2160p-128", c2160, 3);
#else
  (void)c1080;
  (void)c2160;
  if (!json) std::printf("(built without OpenCV: no comparison cases)\n");
#endif

  for (const Row& r : rows) {
    if (json) {
      std::printf("{\"bench\":\"vision\",\"case\":\"%s\",\"ms\":%.3f,\"x\":%d,\"y\":%d,\"score\":%.6f%s}\n",
                  r.name.c_str(), r.ms, r.x, r.y, r.score, r.extra.c_str());
    } else {
      std::printf("%-18s %9.3f ms  at (%4d, %4d)  score %.6f  %s\n", r.name.c_str(), r.ms, r.x, r.y, r.score,
                  r.extra.c_str() + (r.extra.empty() ? 0 : 1));
    }
  }
  return 0;
}
