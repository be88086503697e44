// An in-memory screen for tests and benchmarks: displays with frames in global points, a scale
// each, and RGBA pixels in device pixels. Grab follows the real screen reader's contract: the
// region is read from the display it overlaps most, the image's bounds are the rectangle's
// corners times that display's scale, and parts the display does not cover read as opaque black.
//
// Not safe for concurrent use; a test owns it.
#pragma once

#include <vector>

#include "common/error.h"
#include "engines/tapmill/vision/image.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::vision {

class VirtualScreen : public Grabber {
 public:
  // Adds a display covering `frame` (global points) at `scale` device pixels per point, filled
  // with opaque black. Returns its index.
  int AddDisplay(Rectangle frame, int scale);

  // Sets the colour of device pixel (px, py) of display `d`, counted from its top-left corner.
  void SetPixel(int d, int px, int py, Color c);
  // Fills the whole display with colours from fn(px, py) in device pixels.
  template <class F>
  void Fill(int d, F fn) {
    Display& disp = displays_[static_cast<size_t>(d)];
    for (int y = 0; y < disp.pixels.H(); ++y)
      for (int x = 0; x < disp.pixels.W(); ++x) SetPixel(d, x, y, fn(x, y));
  }
  // The display's pixels (bounds from 0, 0 in device pixels).
  const Image& Pixels(int d) const { return displays_[static_cast<size_t>(d)].pixels; }

  // Every later Grab fails with `err` (none: grabs work again).
  void FailWith(common::Error err) { fail_ = std::move(err); }
  int Grabs() const { return grabs_; }

  common::Result<Image> Grab(const Rectangle& r) override;

 private:
  struct Display {
    Rectangle frame;
    int scale = 1;
    Image pixels;
  };
  std::vector<Display> displays_;
  common::Error fail_;
  int grabs_ = 0;
};

}  // namespace tapmill::vision
