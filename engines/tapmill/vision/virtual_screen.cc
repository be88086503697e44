#include "engines/tapmill/vision/virtual_screen.h"

#include <algorithm>

namespace tapmill::vision {

int VirtualScreen::AddDisplay(Rectangle frame, int scale) {
  Display d;
  d.frame = frame.Canon();
  d.scale = std::max(1, scale);
  d.pixels = Image::New(ColorModel::kRGBA, Rectangle{0, 0, d.frame.W() * d.scale, d.frame.H() * d.scale});
  for (size_t i = 3; i < d.pixels.pix.size(); i += 4) d.pixels.pix[i] = 255;
  displays_.push_back(std::move(d));
  return static_cast<int>(displays_.size()) - 1;
}

void VirtualScreen::SetPixel(int d, int px, int py, Color c) {
  Image& img = displays_[static_cast<size_t>(d)].pixels;
  uint8_t* p = img.pix.data() + img.Offset(px, py);
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

common::Result<Image> VirtualScreen::Grab(const Rectangle& r) {
  ++grabs_;
  if (fail_) return fail_;
  const Rectangle rc = r.Canon();
  // The display the rectangle overlaps most (the first on a tie), else the first display.
  size_t pick = 0;
  int64_t most = -1;
  for (size_t i = 0; i < displays_.size(); ++i) {
    const Rectangle& f = displays_[i].frame;
    const int64_t w = std::max(0, std::min(f.max_x, rc.max_x) - std::max(f.min_x, rc.min_x));
    const int64_t h = std::max(0, std::min(f.max_y, rc.max_y) - std::max(f.min_y, rc.min_y));
    if (w * h > most) {
      most = w * h;
      pick = i;
    }
  }
  const int scale = displays_.empty() ? 1 : displays_[pick].scale;
  Image out = Image::New(ColorModel::kRGBA,
                         Rectangle{rc.min_x * scale, rc.min_y * scale, rc.max_x * scale, rc.max_y * scale});
  for (size_t i = 3; i < out.pix.size(); i += 4) out.pix[i] = 255;
  if (displays_.empty()) return out;
  const Display& d = displays_[pick];
  for (int y = out.bounds.min_y; y < out.bounds.max_y; ++y) {
    const int py = y - d.frame.min_y * scale;
    if (py < 0 || py >= d.pixels.H()) continue;
    for (int x = out.bounds.min_x; x < out.bounds.max_x; ++x) {
      const int px = x - d.frame.min_x * scale;
      if (px < 0 || px >= d.pixels.W()) continue;
      const uint8_t* src = d.pixels.pix.data() + d.pixels.Offset(px, py);
      std::copy(src, src + 4, out.pix.data() + out.Offset(x, y));
    }
  }
  return out;
}

}  // namespace tapmill::vision
