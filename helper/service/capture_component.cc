#include "helper/service/capture_component.h"

#include "helper/service/ev.h"
#include "helper/service/identity.h"
#include "helper/service/injector.h"
#include "helper/service/json_text.h"

namespace tapmill::helper::service {
namespace {

class CaptureService final : public CaptureComponent {
 public:
  explicit CaptureService(ComponentContext& ctx)
      : capture_(ctx.platform, ctx.layout, CaptureHooksFor(ctx)) {}

  bool ensureTap() override { return capture_.ensureTap(); }
  bool checkTap() override { return capture_.checkTap(); }
  bool started() override { return capture_.started(); }
  void setStarted(bool on) override { capture_.setStarted(on); }
  bool captured() override { return capture_.captured(); }
  bool tapWorking() override { return capture_.tapWorking(); }
  void quietCapsLockUntil(double uptime) override { capture_.quietCapsLockUntil(uptime); }
  int64_t disabledCount() override { return capture_.disabledCount(); }
  std::string setCaptured(bool on, std::optional<platform::Point> warp) override {
    return capture_.setCaptured(on, warp);
  }
  void release(std::optional<platform::Point> warp, const std::string& reason, bool wait) override {
    capture_.release(warp, reason, wait);
  }
  void warpCursor(platform::Point p) override { capture_.warpCursor(p); }
  void setHotkeys(std::vector<HotkeyDef> keys) override { capture_.setHotkeys(std::move(keys)); }
  void setEdges(bool on) override { capture_.setEdges(on); }
  void setPrivateCursor(bool on) override { capture_.setPrivateCursor(on); }

 private:
  devices::Capture capture_;
};

}  // namespace

devices::CaptureHooks CaptureHooksFor(ComponentContext& ctx) {
  devices::CaptureHooks h;
  h.ownEventMarker = kOwnEventMarker;
  // The scheduler is built before the capture and lives as long as it.
  ComponentContext* c = &ctx;
  h.keyCheck = [c](uint16_t vk, uint16_t usage, uint16_t mods, uint64_t flags) {
    SchedulerComponent* s = c->components.scheduler.get();
    return s != nullptr && s->observeKey(vk, usage, mods, flags);
  };
  h.motionCheck = [c](double dx, double dy, platform::Point at,
                      const std::vector<platform::Rect>& rects) {
    if (SchedulerComponent* s = c->components.scheduler.get()) s->observeMotion(dx, dy, at, rects);
  };
  h.setCapsLock = [c](bool on) {
    if (!Injector::setCapsLock(c->platform, on)) {
      c->send(Ev::log("warn", "could not change the Caps Lock state"), false);
    }
  };
  h.send = ctx.send;
  h.statusChanged = ctx.statusMayHaveChanged;
  h.rects = ctx.rects;
  h.uptime = ctx.uptime;
  h.product = Identity::product();
  h.phaseToWire = &Wheel::phaseToWire;
  h.lines.key = &Ev::key;
  h.lines.media = &Ev::media;
  h.lines.hotkey = &Ev::hotkey;
  h.lines.button = &Ev::button;
  h.lines.move = &Ev::move;
  h.lines.rel = &Ev::rel;
  h.lines.wheel = &Ev::wheel;
  h.lines.gesture = &Ev::gesture;
  h.lines.edge = &Ev::edge;
  h.lines.log = &Ev::log;
  h.lines.released = [](std::string_view why) {
    JObj o;
    o.text = "{";
    o.str("ev", "released").str("why", why);
    o.text += '}';
    return o.text;
  };
  return h;
}

std::unique_ptr<CaptureComponent> NewCapture(ComponentContext& ctx) {
  return std::make_unique<CaptureService>(ctx);
}

}  // namespace tapmill::helper::service
