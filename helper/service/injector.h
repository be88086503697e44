// Injector: the one place where the helper posts synthetic input into the window server.
//
// It posts pointer moves and drags, buttons with click counting, wheel scrolling, keys by HID
// usage, typed text, media keys and Caps Lock, each event carrying the own-event marker, and
// remembers what it holds pressed so that releaseAll can let go of everything. Fractional pointer
// and wheel motion is carried between requests, so a stream of small deltas adds up exactly.
//
// Thread safety: inject and releaseAll hold the injector's lock while they post (request reader,
// posting thread, posting-finish queue, watchdog, main thread at shutdown). Inside it the
// injector takes, one at a time, the display registry's lock (through the context's rects), the
// layout's lock and the capture's lock; none of those holders calls back into the injector.
// A media key is posted on the main queue after the lock was released, and inject returns only
// once it has been posted (or given up), so it keeps its place among the events the same caller
// posts before and after it. The main thread itself takes the lock (status tick, shutdown, the
// media keys' own bookkeeping), which is why nobody waits for the main queue while holding it.
//
// Media keys are held as keys are: the main thread notes each one it presses and forgets each
// one it releases, in the order the desktop sees them. releaseAll lets go of the media keys held
// when it is called by a release it queues on the main thread, which reads them when it runs, so
// nothing is released twice or before its press. (A press still on its way to the main thread is
// let go of by the caller's next release: a posting session's end releases after the post in
// progress has returned.) A release of a media key that is not held (its press was given up, or
// it was let go of already) posts nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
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
  // The amounts a wire wheel request posts, (horizontal, vertical) in wire units (120 a line for
  // line-based requests): the wire follows the device's direction, so under natural scrolling
  // both are turned; the horizontal one is also turned, as the second scroll axis counts the
  // other way.
  static std::pair<double, double> postedAxes(double dx, double dy, bool natural);

  // Line-based wheel motion between requests: posted amounts in wire units (120 a line) become
  // whole lines, and what is left of a line waits for the next request.
  struct Lines {
    double x = 0, y = 0;  // the fractions of a line carried over
    // The whole lines to post now, (horizontal, vertical), for (h, v) from postedAxes.
    std::pair<double, double> add(double h, double v);
  };
};

// The click counter of posted presses without a count of their own: a press of the same button
// within the double-click interval and 4 points of the previous press counts one more.
struct ClickCounter {
  int64_t lastButton = 0;
  double lastDown = -1e9;
  platform::Point lastPos;
  int64_t count = 0;

  // The click count of a press at `now` (seconds) and `pos`, which becomes the previous press.
  int64_t press(int64_t button, double now, platform::Point pos, double interval);
  // The click count of a release: the last press's count for its button, else 1.
  int64_t release(int64_t button) const;
};

class Injector final : public InjectorComponent {
 public:
  explicit Injector(ComponentContext& ctx);

  using InjectorComponent::inject;
  // An error text, empty when the event was posted or silently skipped.
  std::string inject(const Req& req, std::stop_token give_up) override;
  void releaseAll(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons) override;
  std::pair<int64_t, int64_t> heldCounts() override;
  void refreshSystemValues() override;

  // A double as a posted delta: 0 when not finite, else limited to +-100,000 and cut toward 0.
  static int32_t clamp32(double x);
  // Sets the Caps Lock state through the HID system; touches no injector state.
  static bool setCapsLock(platform::Platform& platform, bool on);

 private:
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
  // Notes the media key for inject to post once the lock is released; a release of a media key
  // that is not held is not noted.
  void noteMedia(int64_t nx, bool down, bool rep);
  void toggleCapsLock();
  void post(platform::Event& ev);
  std::string dispatch(const std::string& ev, const Req& req);

  // A media key: its key type and whether it is a press, an auto-repeat.
  struct MediaKey {
    int64_t nx = 0;
    bool down = false;
    bool rep = false;
  };
  // Without lock_: posts the key on the main queue and waits until it was posted; an error text
  // when it was given up (the main queue did not take it in time, or `give_up` came first).
  std::string postMedia(const MediaKey& key, std::stop_token give_up);
  // Main thread, without lock_: notes the key as held or let go of and posts it; a release of a
  // key no longer held posts nothing.
  void postMediaNow(const MediaKey& key);
  // Main thread, without lock_: posts the system-defined event of the key.
  void postMediaEvent(const MediaKey& key);
  // Without lock_: lets go of every held media key on the main thread and waits for it, a
  // bounded time.
  void releaseHeldMedia();
  // releaseAll's keys, buttons and modifiers, under lock_; true when media keys are held too.
  bool releaseHeldInput(const std::vector<int64_t>& usages, const std::vector<int64_t>& buttons);

  ComponentContext& ctx_;
  std::mutex lock_;
  std::unique_ptr<platform::EventSource> src_;  // set once
  devices::VkSet held_keys_;
  devices::VkSet held_mods_;
  std::map<uint16_t, uint16_t> pressed_vk_;
  std::set<int64_t> buttons_;
  std::optional<platform::Point> last_;  // where the last move or button was posted
  double last_at_ = 0;                    // the uptime of the last posted move only
  ClickCounter clicks_;
  double dx_rem_ = 0, dy_rem_ = 0;
  Wheel::Lines lines_;
  double pix_x_ = 0, pix_y_ = 0;
  std::set<uint16_t> unknown_;
  bool natural_ = true;
  double dbl_interval_ = 0.5;
  bool caps_on_ = false;
  std::optional<MediaKey> media_due_;  // noted by the request in hand, posted after the lock
  // Key types of the media keys pressed and not released; changed only on the main thread.
  std::set<int64_t> held_media_;
};

}  // namespace tapmill::helper::service
