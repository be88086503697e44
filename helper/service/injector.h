// Injector: the one place where the helper posts synthetic input into the window server.
//
// It posts pointer moves and drags, buttons with click counting, wheel scrolling, keys by HID
// usage, typed text, media keys and Caps Lock, each event carrying the own-event marker, and
// remembers what it holds pressed so that releaseAll can let go of everything. Fractional pointer
// and wheel motion is carried between requests, so a stream of small deltas adds up exactly.
//
// Thread safety: inject and releaseAll hold the injector's lock for the whole call (request
// reader, posting thread, posting-finish queue, watchdog, main thread at shutdown). Inside it the
// injector takes, one at a time, the display registry's lock (through the context's rects), the
// layout's lock and the capture's lock; none of those holders calls back into the injector.
// Media keys are posted later on the main queue, after the lock was released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/devices/keys.h"
#include "helper/service/components.h"

namespace tapmill::helper::service {

// The wire's wheel phase `ph`: the scroll phase in its low byte, the momentum phase above it.
struct Wheel {
  Wheel() = delete;
  static int64_t phaseToWire(int64_t scroll, int64_t momentum);
  // (scroll, momentum) as the window server numbers them.
  static std::pair<int64_t, int64_t> phaseFromWire(int64_t ph);
};

class Injector final : public InjectorComponent {
 public:
  explicit Injector(ComponentContext& ctx);

  // An error text, empty when the event was posted or silently skipped.
  std::string inject(const Req& req) override;
  void releaseAll(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) override;
  std::pair<int64_t, int64_t> heldCounts() override;
  void refreshSystemValues() override;

  // A double as a posted delta: 0 when not finite, else limited to +-100,000 and cut toward 0.
  static int32_t clamp32(double x);
  // Sets the Caps Lock state through the HID system; touches no injector state.
  static bool setCapsLock(platform::Platform& platform, bool on);

 private:
  struct ClickCounter {
    int64_t lastButton = 0;
    double lastDown = -1e9;
    platform::Point lastPos;
    int64_t count = 0;
  };

  // All with lock_ held.
  void moveTo(platform::Point target, std::optional<double> dx, std::optional<double> dy,
              uint16_t mods);
  platform::Point currentPos();
  uint64_t currentFlags(uint16_t extra);
  uint64_t heldFlags();
  void button(int64_t b, bool down, int64_t clicks, uint16_t mods);
  void wheel(double dx, double dy, bool pixel, int64_t ph, uint16_t mods);
  std::string key(uint16_t usage, bool down, uint16_t mods, bool rep, const std::string& text);
  std::string media(uint16_t usage, bool down, bool rep);
  void postMedia(int64_t nx, bool down, bool rep);
  void toggleCapsLock();
  void post(platform::Event& ev);

  ComponentContext& ctx_;
  std::mutex lock_;
  std::unique_ptr<platform::EventSource> src_;  // set once
  devices::VkSet held_keys_;
  devices::VkSet held_mods_;
  std::map<uint16_t, uint16_t> pressed_vk_;
  std::set<int64_t> buttons_;
  std::optional<platform::Point> last_;
  double last_at_ = 0;
  ClickCounter clicks_;
  double dx_rem_ = 0, dy_rem_ = 0;
  double line_x_ = 0, line_y_ = 0;
  double pix_x_ = 0, pix_y_ = 0;
  std::set<uint16_t> unknown_;
  bool natural_ = true;
  double dbl_interval_ = 0.5;
  bool caps_on_ = false;
};

}  // namespace tapmill::helper::service
