// Screen reading through the helper: grab and pixel requests, the checks of their replies, and
// the conversion of a region in points into an image in pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "engines/input/darwin/backend.h"

namespace tapmill::darwin {

const common::Error ErrScreenRecording = common::Error::New("darwin: the Screen Recording permission is needed");

namespace {

constexpr int64_t kGrabTimeout = 15'000'000'000;
constexpr int64_t kMaxPixels = 67'108'864;

// Width × height without overflow: values the helper sends are not trusted to be small.
bool AreaAtMost(int64_t w, int64_t h, int64_t max) {
  if (w <= 0 || h <= 0) return true;
  return w <= max / h;
}

// Go's math.Round: halves away from zero.
double RoundHalfAway(double v) { return std::round(v); }

common::Error GrabError(const Inbound* reply, const common::Error& err) {
  if (reply && reply->Need == "screen-recording") {
    const HelperError* he = common::As<HelperError>(err);
    const std::string msg = he ? he->Msg : err.Message();
    return common::Error::Wrap(fmt::format("{} ({})", ErrScreenRecording.Message(), msg), {ErrScreenRecording, err});
  }
  return err;
}

}  // namespace

common::Result<Region> Backend::GrabRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::string format,
                                           const std::vector<int64_t>& exclude) {
  if (common::Error err = NeedCap("grab", "screen grabs")) return err;
  if (format.empty()) format = "png";
  if (format != "png" && format != "gray" && format != "rgba") {
    return common::Newf("darwin: unknown grab format {}", common::Quote(format));
  }
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  // The rectangle type holds 32-bit corners: anything beyond them is out of range anyway.
  auto clamp32 = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  const vision::Rectangle r{clamp32(x0), clamp32(y0), clamp32(x1), clamp32(y1)};
  if (common::Error err = input::CheckGrabRect(r)) return err;

  Params p{{"x", JsonText(x0)}, {"y", JsonText(y0)}, {"w", JsonText(x1 - x0)}, {"h", JsonText(y1 - y0)},
           {"fmt", JsonText(format)}};
  if (!exclude.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < exclude.size(); ++i) list += (i ? "," : "") + std::to_string(exclude[i]);
    list += "]";
    p.emplace_back("exclude", list);
  }
  Inbound reply;
  if (common::Error err = CallHelper("grab", p, kGrabTimeout, &reply)) return GrabError(&reply, err);

  Region reg;
  // The helper's numbers are summed without overflow and refused, not cut, when a corner does not
  // fit: a cut corner would place the delivered pixels somewhere else on the screen.
  const common::Result<vision::Rectangle> delivered = input::RectOfSize(reply.X, reply.Y, reply.W, reply.H);
  if (!delivered.ok()) {
    return common::Newf("darwin: grab: the helper returned a rectangle out of range (x {}, y {}, w {}, h {})", reply.X,
                        reply.Y, reply.W, reply.H);
  }
  reg.Rect = delivered->Canon();
  reg.Display = reply.Display;
  reg.Scale = reply.Scale;
  reg.Width = reply.WPx;
  reg.Height = reply.HPx;
  if (reg.Width <= 0 || reg.Height <= 0 || !AreaAtMost(reg.Width, reg.Height, kMaxPixels)) {
    return common::Newf("darwin: grab: the helper returned a {}x{} image", reg.Width, reg.Height);
  }
  if (reply.Fmt != format) {
    return common::Newf("darwin: grab: asked for {}, the helper returned {}", format, common::Quote(reply.Fmt));
  }
  std::string& data = reply.Data.bytes;
  const int64_t px = reg.Width * reg.Height;  // at most 2^26: checked above
  const vision::Rectangle bounds{0, 0, static_cast<int>(reg.Width), static_cast<int>(reg.Height)};
  if (format == "gray") {
    if (static_cast<int64_t>(data.size()) != px) {
      return common::Newf("darwin: grab: {} bytes of gray for {}x{} pixels", data.size(), reg.Width, reg.Height);
    }
    reg.Gray.model = vision::ColorModel::kGray;
    reg.Gray.bounds = bounds;
    reg.Gray.stride = static_cast<int>(reg.Width);
    reg.Gray.pix.assign(data.begin(), data.end());
  } else if (format == "rgba") {
    if (static_cast<int64_t>(data.size()) != 4 * px) {
      return common::Newf("darwin: grab: {} bytes of RGBA for {}x{} pixels", data.size(), reg.Width, reg.Height);
    }
    reg.RGBA.model = vision::ColorModel::kRGBA;
    reg.RGBA.bounds = bounds;
    reg.RGBA.stride = static_cast<int>(4 * reg.Width);
    reg.RGBA.pix.assign(data.begin(), data.end());
  } else {
    reg.PNG = std::move(data);
  }
  return reg;
}

common::Result<vision::Image> Backend::Grab(const vision::Rectangle& rect) {
  const vision::Rectangle r = rect.Canon();
  common::Result<Region> got = GrabRegion(r.min_x, r.min_y, r.max_x, r.max_y, "rgba", {});
  if (!got.ok()) return got.error();
  Region& reg = *got;
  double s = reg.Scale > 0 ? reg.Scale : 1;
  // A scale the helper sends is not trusted: NaN, infinities and values that would carry the
  // rectangle outside the integer range are refused instead of converted.
  if (!std::isfinite(reg.Scale)) {
    return common::Newf("darwin: grab: the helper returned the scale {}", common::FormatFloatV(reg.Scale));
  }
  constexpr double kLimit = 2147483647.0;  // pixel corners are 32-bit
  auto scaled = [&](int v, double& out) {
    out = RoundHalfAway(static_cast<double>(v) * s);
    return std::fabs(out) <= kLimit;
  };
  double p[4], q[2];
  const bool fits = scaled(r.min_x, p[0]) && scaled(r.min_y, p[1]) && scaled(r.max_x, p[2]) && scaled(r.max_y, p[3]) &&
                    scaled(reg.Rect.min_x, q[0]) && scaled(reg.Rect.min_y, q[1]);
  auto too_large = [&] {
    return common::Newf("darwin: grab: {} at scale {} is too large", input::RectText(r), common::FormatFloatV(s));
  };
  if (!fits) return too_large();
  const vision::Rectangle P = vision::Rectangle{static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2]),
                                                static_cast<int>(p[3])}
                                  .Canon();
  const int64_t qx1 = static_cast<int64_t>(q[0]) + reg.Width, qy1 = static_cast<int64_t>(q[1]) + reg.Height;
  if (std::fabs(static_cast<double>(qx1)) > kLimit || std::fabs(static_cast<double>(qy1)) > kLimit) {
    return too_large();
  }
  const vision::Rectangle Q =
      vision::Rectangle{static_cast<int>(q[0]), static_cast<int>(q[1]), static_cast<int>(qx1), static_cast<int>(qy1)}
          .Canon();
  if (P == Q) {
    reg.RGBA.bounds = P;
    return std::move(reg.RGBA);
  }
  if (!AreaAtMost(static_cast<int64_t>(P.W()), static_cast<int64_t>(P.H()), kMaxPixels)) return too_large();
  vision::Image out = vision::Image::New(vision::ColorModel::kRGBA, P);
  for (size_t i = 3; i < out.pix.size(); i += 4) out.pix[i] = 255;
  const int ix0 = std::max(P.min_x, Q.min_x), iy0 = std::max(P.min_y, Q.min_y);
  const int ix1 = std::min(P.max_x, Q.max_x), iy1 = std::min(P.max_y, Q.max_y);
  if (ix0 < ix1 && iy0 < iy1) {
    reg.RGBA.bounds = Q;
    const size_t row = static_cast<size_t>(ix1 - ix0) * 4;
    for (int y = iy0; y < iy1; ++y) std::memcpy(&out.pix[out.Offset(ix0, y)], &reg.RGBA.pix[reg.RGBA.Offset(ix0, y)], row);
  }
  return out;
}

input::GrabSupport Backend::GrabSupport() {
  input::GrabSupport g;
  if (common::Error err = NeedCap("grab", "screen grabs")) {
    g.OK = false;
    g.Reason = err == ErrNotRunning ? "The input helper is not running; it is being restarted."
                                    : "This build's input helper cannot read the screen (it needs version 1.2 or later).";
    return g;
  }
  const std::vector<std::string> notes = {
      "A region is read from the display it overlaps most; any part on another display reads as black.",
      "Protected content (some video players) reads as black."};
  auto [granted, known] = ScreenRecording();
  if (!known || granted) {
    g.OK = true;
    g.Notes = notes;
    return g;
  }
  g.OK = false;
  g.Reason = "Screen Recording is off for " + input::ProductName() +
             ": turn it on in System Settings \u203A Privacy & Security \u203A Screen Recording.";
  g.NeedsPermission = {"screen-recording"};
  g.Notes = notes;
  return g;
}

common::Result<vision::Color> Backend::Pixel(int64_t x, int64_t y) {
  if (common::Error err = NeedCap("grab", "screen grabs")) return err;
  Inbound reply;
  if (common::Error err = CallHelper("pixel", {{"x", JsonText(x)}, {"y", JsonText(y)}}, kGrabTimeout, &reply)) {
    return GrabError(&reply, err);
  }
  if (reply.RGB.size() != 3) return common::Newf("darwin: pixel: the helper returned {} components", reply.RGB.size());
  for (int64_t v : reply.RGB) {
    if (v < 0 || v > 255) return common::Newf("darwin: pixel: component {} out of range", v);
  }
  return vision::Color{static_cast<uint8_t>(reply.RGB[0]), static_cast<uint8_t>(reply.RGB[1]),
                       static_cast<uint8_t>(reply.RGB[2]), 255};
}

std::pair<bool, bool> Backend::ScreenRecording() {
  std::lock_guard<std::mutex> lock(mu_);
  if (have_status_ && status_.Screen) return {*status_.Screen, true};
  return {false, false};
}

}  // namespace tapmill::darwin
