// Screen grabs and pixel reads: planning a region against the display list, capturing it through
// the screen capture services, converting and encoding the pixels, and the `grab` and `pixel`
// requests that tie these together on the grab queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "helper/platform/platform.h"
#include "helper/service/components.h"
#include "helper/service/displays.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {

// The outcome of planning one region: a plain value.
struct GrabPlan {
  uint32_t cg = 0;         // the chosen display's number
  std::string displayID;   // the chosen display's identifier
  platform::Rect rect;     // the region read, in global points: clipped, widened to whole points
  platform::Rect local;    // `rect` relative to the display's top-left corner
  double scale = 1.0;      // device pixels per point of the output
  int64_t wpx = 1;         // output size in pixels, each at least 1
  int64_t hpx = 1;

  // Plans `region` (global points) against `displays` in list order. On failure returns nothing
  // and stores the protocol's error text in `*err`.
  static std::optional<GrabPlan> make(const platform::Rect& region,
                                      const std::vector<DisplayInfo>& displays, std::string* err);
};

// Pixel buffers: RGBA buffers hold 4 bytes a pixel (red, green, blue, and a fourth byte), rows
// from the top without padding; grey buffers 1 byte a pixel in the same order.
namespace Pixels {

// The image drawn into an opaque `width` x `height` bitmap: colours composited over black (the
// bitmap starts zero-filled), scaled to fit exactly when the sizes differ (bilinear), the fourth
// byte of every pixel left 0 (the bitmap has no alpha). Nothing when a size is below 1, the image
// is empty or malformed, or the bitmap would not fit in memory.
std::optional<std::string> rgba(const platform::PixelImage& image, int64_t width, int64_t height);

// One byte (77 R + 150 G + 29 B + 128) >> 8 per whole group of 4 bytes; trailing bytes ignored.
std::string gray(std::string_view rgba);

// PNG data of an opaque `width` x `height` RGBA buffer (the fourth bytes are not stored);
// nothing when a size is below 1, the buffer has another length, or encoding fails.
std::optional<std::string> png(std::string_view rgba, int64_t width, int64_t height);

// A PNG decoded and drawn at its own size as `rgba` draws; nothing when any step fails.
struct Decoded {
  int64_t width = 0;
  int64_t height = 0;
  std::string rgba;
};
std::optional<Decoded> decodePNG(std::string_view data);

}  // namespace Pixels

// Captures planned regions through the screen capture services. The run-time lookup of the
// older capture call is made once and kept for the life of the object.
//
// Thread safety: capture() is called from the grab queue only; the completion handlers of the
// capture services may run on any thread and touch only their own shared holders.
class Grabber {
 public:
  struct Failure {
    std::string msg;
    std::string need;  // "screen-recording" or empty
  };
  using Result = std::variant<platform::PixelImage, Failure>;

  // `product` names the product in the permission text; `wait_s` bounds each of the two waits
  // of the capture framework (5 s in the helper).
  Grabber(platform::Platform& platform, std::string product, double wait_s = 5.0);

  Result capture(const GrabPlan& plan, const std::vector<int32_t>& excludes);
  Result captureSCK(const GrabPlan& plan, const std::vector<int32_t>& excludes);

 private:
  platform::Platform& platform_;
  const std::string product_;
  const double wait_s_;
  std::once_flag lookup_once_;
  bool legacy_found_ = false;
};

// The `grab` and `pixel` requests: checked on the thread that processes the line, then planned,
// captured, converted and answered on the grab queue, one at a time in arrival order.
class GrabService : public GrabComponent {
 public:
  // Where replies go: `send` takes a complete reply line; `fail` answers an error (or turns it
  // into a rate-limited warning for a request without id).
  struct Sinks {
    std::function<void(std::string)> send;
    std::function<void(std::optional<int64_t>, const std::string& msg, const std::string& need)>
        fail;
  };
  // `displays` copies the current display list (under the registry's lock).
  GrabService(platform::Platform& platform, std::function<std::vector<DisplayInfo>()> displays,
              Sinks sinks, std::string product, double wait_s = 5.0);

  void handle(const std::string& op, const Req& req, std::optional<int64_t> id) override;

  // The work of one request, as the grab queue runs it; public for tests that want no thread.
  struct Job {
    std::string op;
    platform::Rect region;
    std::string fmt;  // "png", "gray", "rgba", or "rgb" for pixel
    std::vector<int32_t> excludes;
    std::optional<int64_t> id;
  };
  // Checks a request; nothing (and the failure already answered) when it is refused.
  std::optional<Job> check(const std::string& op, const Req& req, std::optional<int64_t> id);
  void run(const Job& job);

 private:
  std::function<std::vector<DisplayInfo>()> displays_;
  Sinks sinks_;
  Grabber grabber_;
  TaskQueue queue_{"qv-input.grab"};
  std::once_flag started_;
};

// The grab component of this build over `ctx` (its display list, output and failures).
std::unique_ptr<GrabComponent> NewGrab(ComponentContext& ctx);

}  // namespace tapmill::helper::service
