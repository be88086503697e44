#include "helper/service/grab.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>

#include "common/text.h"
#include "helper/platform/png_codec.h"
#include "helper/service/identity.h"
#include "helper/service/json_text.h"

namespace tapmill::helper::service {
namespace {

constexpr double kMaxRegionPoints = 16384;
constexpr int64_t kMaxOutputPixels = 67108864;  // 8192 x 8192
constexpr const char* kNeedScreen = "screen-recording";

using platform::Rect;

// The rectangle with a non-negative size covering the same area (CoreGraphics' standardising).
Rect Standardized(Rect r) {
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

// The intersection of two standardised rectangles; nothing when they do not overlap with a
// positive area (a null or empty intersection counts for nothing).
std::optional<Rect> Overlap(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x);
  const double y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle with whole-number origin and size that contains `r`.
Rect Integral(const Rect& r) {
  const double x0 = std::floor(r.x);
  const double y0 = std::floor(r.y);
  return Rect{x0, y0, std::ceil(r.x + r.width) - x0, std::ceil(r.y + r.height) - y0};
}

int64_t PixelsFor(double points, double scale) {
  const int64_t v = RoundAway(points * scale);
  return v < 1 ? 1 : v;
}

// One channel composited over black: c * a / 255, rounded.
inline uint8_t OverBlack(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>((static_cast<uint32_t>(c) * a + 127) / 255);
}

// The two source samples of one output pixel along an axis and the weight of the second, for a
// bilinear scale from `from` to `to` pixels, at pixel centres with the edges clamped.
struct SampleTap {
  int64_t i0 = 0;
  int64_t i1 = 0;
  double w = 0;

  static SampleTap at(int64_t i, int64_t from, int64_t to) {
    const double f = static_cast<double>(from) / static_cast<double>(to);
    const double s = std::clamp((static_cast<double>(i) + 0.5) * f - 0.5, 0.0,
                                static_cast<double>(from - 1));
    const auto i0 = static_cast<int64_t>(s);
    return SampleTap{i0, std::min(i0 + 1, from - 1), s - static_cast<double>(i0)};
  }
};

}  // namespace

// ---- Planning ---------------------------------------------------------------------------------------

std::optional<GrabPlan> GrabPlan::make(const Rect& region, const std::vector<DisplayInfo>& displays,
                                       std::string* err) {
  const Rect r = Standardized(region);
  // Written so that NaN sizes fail too.
  if (!(r.width >= 1 && r.width <= kMaxRegionPoints && r.height >= 1 &&
        r.height <= kMaxRegionPoints) ||
      !std::isfinite(region.x) || !std::isfinite(region.y)) {
    *err = "grab region must be 1\u201316384 points wide and high";
    return std::nullopt;
  }
  const DisplayInfo* best = nullptr;
  Rect best_part;
  double best_area = 0;
  for (const DisplayInfo& d : displays) {
    const Rect bounds = Standardized(Rect{static_cast<double>(d.x), static_cast<double>(d.y),
                                          static_cast<double>(d.w), static_cast<double>(d.h)});
    std::optional<Rect> part = Overlap(r, bounds);
    if (!part) continue;
    const double area = part->width * part->height;
    if (best == nullptr || area > best_area) {  // ties go to the display listed first
      best = &d;
      best_part = *part;
      best_area = area;
    }
  }
  if (best == nullptr) {
    *err = "the grab region is not on any display";
    return std::nullopt;
  }
  GrabPlan p;
  p.cg = best->cg;
  p.displayID = best->id;
  p.rect = Integral(best_part);
  p.local = Rect{p.rect.x - static_cast<double>(best->x), p.rect.y - static_cast<double>(best->y),
                 p.rect.width, p.rect.height};
  p.scale = best->scale > 0 ? best->scale : 1.0;
  p.wpx = PixelsFor(p.rect.width, p.scale);
  p.hpx = PixelsFor(p.rect.height, p.scale);
  // Both sides are at most 16384 points, so the product cannot overflow before this check.
  if (p.wpx > kMaxOutputPixels || p.hpx > kMaxOutputPixels || p.wpx * p.hpx > kMaxOutputPixels) {
    *err = "the grab region is too large";
    return std::nullopt;
  }
  return p;
}

// ---- Pixels ------------------------------------------------------------------------------------------

namespace Pixels {

std::optional<std::string> rgba(const platform::PixelImage& image, int64_t width, int64_t height) {
  if (width < 1 || height < 1 || image.width < 1 || image.height < 1) return std::nullopt;
  // Refuse sizes whose byte count would not fit (and malformed images) before allocating.
  constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();
  if (width > kMaxBytes / 4 / height) return std::nullopt;
  if (image.width > kMaxBytes / 4 / image.height ||
      static_cast<int64_t>(image.rgba.size()) != image.width * image.height * 4) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(width * height * 4), '\0');
  const auto* src = reinterpret_cast<const uint8_t*>(image.rgba.data());
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (image.width == width && image.height == height) {
    const size_t n = static_cast<size_t>(width * height);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t a = src[4 * i + 3];
      if (a == 255) {
        dst[4 * i] = src[4 * i];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i + 2];
      } else {
        dst[4 * i] = OverBlack(src[4 * i], a);
        dst[4 * i + 1] = OverBlack(src[4 * i + 1], a);
        dst[4 * i + 2] = OverBlack(src[4 * i + 2], a);
      }
    }
    return out;
  }
  // Bilinear resampling at pixel centres, edges clamped; colours composited over black first so
  // that transparent pixels do not bleed their colour into their neighbours.
  auto texel = [&](int64_t x, int64_t y, int c) -> double {
    const uint8_t* p = src + 4 * (y * image.width + x);
    return static_cast<double>(p[c]) * p[3] / 255.0;
  };
  for (int64_t y = 0; y < height; ++y) {
    const SampleTap row = SampleTap::at(y, image.height, height);
    for (int64_t x = 0; x < width; ++x) {
      const SampleTap col = SampleTap::at(x, image.width, width);
      uint8_t* d = dst + 4 * (y * width + x);
      for (int c = 0; c < 3; ++c) {
        const double top =
            texel(col.i0, row.i0, c) * (1 - col.w) + texel(col.i1, row.i0, c) * col.w;
        const double bottom =
            texel(col.i0, row.i1, c) * (1 - col.w) + texel(col.i1, row.i1, c) * col.w;
        const double v = top * (1 - row.w) + bottom * row.w;
        d[c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

std::string gray(std::string_view rgba) {
  const size_t n = rgba.size() / 4;
  std::string out(n, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.data());
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = (77u * p[4 * i] + 150u * p[4 * i + 1] + 29u * p[4 * i + 2] + 128u) >> 8;
    out[i] = static_cast<char>(v);
  }
  return out;
}

std::optional<std::string> png(std::string_view rgba, int64_t width, int64_t height) {
  return platform::EncodePNG(rgba, width, height, false);
}

std::optional<Decoded> decodePNG(std::string_view data) {
  std::optional<platform::PixelImage> img = platform::DecodePNG(data);
  if (!img) return std::nullopt;
  std::optional<std::string> buf = rgba(*img, img->width, img->height);
  if (!buf) return std::nullopt;
  return Decoded{img->width, img->height, std::move(*buf)};
}

}  // namespace Pixels

// ---- Capture -----------------------------------------------------------------------------------------

namespace {

// The semaphore and result of one asynchronous answer. Shared with the completion handler, so a
// result that arrives after its time-out is stored into a holder nobody reads any more.
template <class T>
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> error;

  void set(std::optional<T> v, std::optional<std::string> e) {
    std::lock_guard l(mu);
    value = std::move(v);
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
  // False when the time ran out.
  bool wait(double seconds) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

}  // namespace

Grabber::Grabber(platform::Platform& platform, std::string product, double wait_s)
    : platform_(platform), product_(std::move(product)), wait_s_(wait_s) {}

Grabber::Result Grabber::capture(const GrabPlan& plan, const std::vector<int32_t>& excludes) {
  // Preflight only: no capture is attempted and no permission prompt is shown.
  if (!platform_.permissions.PreflightScreenCaptureAccess()) {
    return Failure{"Screen Recording is not allowed for " + product_ +
                       ": grant it in System Settings \u203a Privacy & Security \u203a Screen "
                       "Recording",
                   kNeedScreen};
  }
  if (platform_.system.OperatingSystemVersion().major >= 14) return captureSCK(plan, excludes);
  std::call_once(lookup_once_,
                 [this] { legacy_found_ = platform_.capture.LookupDisplayCreateImageForRect(); });
  if (!legacy_found_) return Failure{"CGDisplayCreateImageForRect is not available on this macOS", ""};
  std::optional<platform::PixelImage> img =
      platform_.capture.DisplayCreateImageForRect(plan.cg, plan.local);
  if (!img) return Failure{"screen capture returned no image", kNeedScreen};
  return std::move(*img);
}

Grabber::Result Grabber::captureSCK(const GrabPlan& plan, const std::vector<int32_t>& excludes) {
  auto content = std::make_shared<Holder<platform::ShareableContent>>();
  platform_.capture.GetShareableContent(
      false, true,
      [content](std::optional<platform::ShareableContent> c, std::optional<std::string> e) {
        content->set(std::move(c), std::move(e));
      });
  if (!content->wait(wait_s_)) return Failure{"ScreenCaptureKit did not list the displays in time", ""};
  std::optional<platform::ShareableContent> listed;
  std::optional<std::string> list_error;
  {
    std::lock_guard l(content->mu);
    listed = content->value;
    list_error = content->error;
  }
  if (!listed) {
    return Failure{"ScreenCaptureKit: " + list_error.value_or("no shareable content"), kNeedScreen};
  }
  bool found = false;
  for (uint32_t d : listed->displays) found = found || d == plan.cg;
  if (!found) return Failure{"the display " + plan.displayID + " is not available for capture", ""};

  platform::ScreenshotRequest req;
  req.display = plan.cg;
  for (const platform::ShareableApp& app : listed->applications) {
    for (int32_t pid : excludes) {
      if (app.pid == pid) {
        req.excluded_pids.push_back(app.pid);
        break;
      }
    }
  }
  req.source_rect = plan.local;
  req.width = plan.wpx;
  req.height = plan.hpx;
  req.shows_cursor = false;

  auto shot = std::make_shared<Holder<platform::PixelImage>>();
  platform_.capture.CaptureImage(
      req, [shot](std::optional<platform::PixelImage> img, std::optional<std::string> e) {
        shot->set(std::move(img), std::move(e));
      });
  if (!shot->wait(wait_s_)) return Failure{"the screen capture did not finish in time", ""};
  std::lock_guard l(shot->mu);
  if (!shot->value) return Failure{"screen capture failed: " + shot->error.value_or("no image"), ""};
  return std::move(*shot->value);
}

// ---- Requests ------------------------------------------------------------------------------------------

GrabService::GrabService(platform::Platform& platform,
                         std::function<std::vector<DisplayInfo>()> displays, Sinks sinks,
                         std::string product, double wait_s)
    : displays_(std::move(displays)),
      sinks_(std::move(sinks)),
      grabber_(platform, std::move(product), wait_s) {}

std::optional<GrabService::Job> GrabService::check(const std::string& op, const Req& req,
                                                   std::optional<int64_t> id) {
  std::optional<double> x = req.dbl("x");
  std::optional<double> y = req.dbl("y");
  if (!x || !y) {
    sinks_.fail(id, op + " needs x and y", "");
    return std::nullopt;
  }
  Job job;
  job.op = op;
  job.id = id;
  if (op == "pixel") {
    job.region = Rect{std::floor(*x), std::floor(*y), 1, 1};
    job.fmt = "rgb";
  } else {
    job.region = Rect{*x, *y, req.dbl("w").value_or(0), req.dbl("h").value_or(0)};
    job.fmt = req.str("fmt").value_or("png");
  }
  const bool allowed = job.fmt == "png" || job.fmt == "gray" || job.fmt == "rgba" ||
                       (job.fmt == "rgb" && op == "pixel");
  if (!allowed) {
    sinks_.fail(id, "unknown grab format " + job.fmt + " (png, gray or rgba)", "");
    return std::nullopt;
  }
  for (int64_t pid : req.ints("exclude")) {
    job.excludes.push_back(static_cast<int32_t>(static_cast<uint32_t>(pid)));  // the low 32 bits
  }
  return job;
}

void GrabService::handle(const std::string& op, const Req& req, std::optional<int64_t> id) {
  std::optional<Job> job = check(op, req, id);
  if (!job) return;
  std::call_once(started_, [this] { queue_.startThread(); });
  queue_.async([this, job = std::move(*job)] { run(job); });
}

void GrabService::run(const Job& job) {
  std::string err;
  std::optional<GrabPlan> plan = GrabPlan::make(job.region, displays_(), &err);
  if (!plan) return sinks_.fail(job.id, err, "");
  Grabber::Result shot = grabber_.capture(*plan, job.excludes);
  if (auto* f = std::get_if<Grabber::Failure>(&shot)) return sinks_.fail(job.id, f->msg, f->need);
  std::optional<std::string> buf =
      Pixels::rgba(std::get<platform::PixelImage>(shot), plan->wpx, plan->hpx);
  if (!buf) return sinks_.fail(job.id, "could not convert the captured image", "");
  if (!job.id) return;  // nothing to answer
  JObj o;
  o.text = "{\"id\":" + std::to_string(*job.id);
  o.first = false;
  if (job.fmt == "rgb") {
    const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
    o.integer("x", Req::saturate(job.region.x)).integer("y", Req::saturate(job.region.y));
    o.text += ",\"rgb\":[" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
              std::to_string(p[2]) + "]";
    o.str("display", plan->displayID);
    o.text += '}';
    return sinks_.send(std::move(o.text));
  }
  std::string data;
  if (job.fmt == "gray") {
    data = Pixels::gray(*buf);
  } else if (job.fmt == "rgba") {
    for (size_t i = 3; i < buf->size(); i += 4) (*buf)[i] = static_cast<char>(0xff);
    data = std::move(*buf);
  } else {
    std::optional<std::string> encoded = Pixels::png(*buf, plan->wpx, plan->hpx);
    if (!encoded) return sinks_.fail(job.id, "could not encode the captured image", "");
    data = std::move(*encoded);
  }
  o.integer("x", static_cast<int64_t>(plan->rect.x))
      .integer("y", static_cast<int64_t>(plan->rect.y))
      .integer("w", static_cast<int64_t>(plan->rect.width))
      .integer("h", static_cast<int64_t>(plan->rect.height))
      .integer("wpx", plan->wpx)
      .integer("hpx", plan->hpx)
      .num("scale", plan->scale)
      .str("display", plan->displayID)
      .str("fmt", job.fmt);
  o.text.reserve(o.text.size() + data.size() / 3 * 4 + 16);
  o.text += ",\"data\":\"";
  o.text += common::Base64Encode(data);
  o.text += "\"}";
  sinks_.send(std::move(o.text));
}

std::unique_ptr<GrabComponent> NewGrab(ComponentContext& ctx) {
  return std::make_unique<GrabService>(
      ctx.platform, ctx.displayList,
      GrabService::Sinks{[&ctx](std::string line) { ctx.send(std::move(line), false); }, ctx.fail},
      Identity::product());
}

}  // namespace tapmill::helper::service
