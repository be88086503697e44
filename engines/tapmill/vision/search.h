// Template matching: where a small grey image appears in a screen grab.
//
// The score is the zero-mean normalised cross-correlation (-1..1). Find searches coarse to fine
// over an image pyramid of up to three levels, with summed-area tables for the window statistics,
// and falls back to an exhaustive search at full resolution when the pyramid's best is below the
// threshold and that search is at most 100,000,000 pixel products. Every function is pure (apart
// from the grab) and safe to call from any thread.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "engines/tapmill/vision/gray.h"
#include "engines/tapmill/vision/image.h"

namespace tapmill::vision {

// The most pixels a template may have (bounds memory and time of one search).
inline constexpr int64_t kMaxTemplatePixels = 1048576;

// "vision: a search region is required": a search region without width or height.
extern const common::Error ErrNoRegion;

// The best position of a template in an image, in the image's pixels.
struct Match {
  bool found = false;  // score >= threshold
  int x = 0;           // top-left corner of the best position
  int y = 0;
  double score = 0;    // -1..1
  bool operator==(const Match&) const = default;
};

template <class M>
void JsonFields(M& m, Match& v) {
  m("found", v.found);
  m("x", v.x);
  m("y", v.y);
  m("score", v.score);
}

// A match on the screen: position and centre in screen points.
struct Found {
  bool found = false;
  int x = 0;
  int y = 0;
  double score = 0;
  int center_x = 0;
  int center_y = 0;
  bool operator==(const Found&) const = default;
};

template <class M>
void JsonFields(M& m, Found& v) {
  m("found", v.found);
  m("x", v.x);
  m("y", v.y);
  m("score", v.score);
  m("centerX", v.center_x);
  m("centerY", v.center_y);
}

// Finds `tmpl` in `img`. A threshold of 0 or less (or NaN) means 0.9. Never fails: a template
// that is empty or larger than the image gives found false at 0, 0 with score 0. The position and
// score of the best match are returned even when it is not found.
Match Find(const Gray& img, const Gray& tmpl, double threshold);

// The screen reader image search grabs through. Implementations state their own thread safety.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // An opaque image of the screen rectangle `r` (global points, corners in any order) in device
  // pixels: its bounds are r's corners multiplied by the scale of the display that was read.
  virtual common::Result<Image> Grab(const Rectangle& r) = 0;
};

// Grabs `r` (screen points) and finds `tmpl` in it; the result is in screen points. Fails with
// ErrNoRegion for a rectangle without width or height, with "vision: the image is larger than
// 1048576 pixels" for a template over kMaxTemplatePixels (both before grabbing), or with the
// grab's error unchanged. The template must have the pixel density of the screen it is searched on.
common::Result<Found> FindOnScreen(Grabber& reader, const Rectangle& r, const Gray& tmpl, double threshold);

}  // namespace tapmill::vision
