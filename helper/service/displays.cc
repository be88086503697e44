#include "helper/service/displays.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "helper/service/ev.h"
#include "helper/service/json_text.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {

std::string DisplayIdEDID(uint32_t vendor, uint32_t model, uint32_t serial) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x-%04x-%08x", vendor, model, serial);
  return buf;
}

std::string DisplayIdUUID(std::string_view uuid) {
  std::string id = "uuid-";
  for (char c : uuid) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string DisplayIdFallback(uint32_t vendor, uint32_t model, uint32_t cg) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x-%04x-cg%u", vendor, model, cg);
  return buf;
}

int64_t RoundAway(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string DisplayInfo::json() const {
  JObj o;
  o.text = "{";
  o.str("id", id)
      .str("name", name)
      .integer("x", x)
      .integer("y", y)
      .integer("w", w)
      .integer("h", h)
      .integer("wpx", wpx)
      .integer("hpx", hpx)
      .num("scale", scale)
      .integer("widthMm", widthMm)
      .integer("heightMm", heightMm)
      .boolean("primary", primary)
      .integer("rotation", rotation)
      .uinteger("cg", cg);
  o.text += '}';
  return o.text;
}

Displays::Displays(platform::Platform& platform, TaskQueue* main,
                   std::function<void(std::string)> send, std::function<void()> changed)
    : platform_(platform), main_(main), send_(std::move(send)), changed_(std::move(changed)) {}

std::vector<DisplayInfo> Displays::enumerate() {
  platform::DisplayServices& ds = platform_.displays;
  std::vector<DisplayInfo> out;
  uint32_t first = 0;
  if (ds.GetActiveDisplayList(0, nullptr, &first) != 0 || first == 0) return out;
  std::vector<uint32_t> ids(first, 0);
  uint32_t second = 0;
  if (ds.GetActiveDisplayList(first, ids.data(), &second) != 0) return out;
  const uint32_t n = std::min(first, second);
  const std::vector<platform::ScreenInfo> screens = platform_.screens.List();

  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t cg = ids[i];
    if (ds.MirrorsDisplay(cg) != 0) continue;  // the mirror master stands for both
    DisplayInfo d;
    d.cg = cg;
    const platform::Rect b = ds.Bounds(cg);
    d.x = RoundAway(b.x);
    d.y = RoundAway(b.y);
    d.w = RoundAway(b.width);
    d.h = RoundAway(b.height);

    const platform::ScreenInfo* screen = nullptr;
    for (const platform::ScreenInfo& s : screens) {
      if (s.screen_number && static_cast<uint32_t>(*s.screen_number) == cg) {
        screen = &s;
        break;
      }
    }
    if (auto mode = ds.CopyDisplayMode(cg)) {
      d.wpx = static_cast<int64_t>(std::min<uint64_t>(mode->pixel_width, INT64_MAX));
      d.hpx = static_cast<int64_t>(std::min<uint64_t>(mode->pixel_height, INT64_MAX));
      d.scale = mode->width >= 1 ? static_cast<double>(mode->pixel_width) /
                                       static_cast<double>(mode->width)
                                 : 1.0;
    } else {
      d.scale = screen != nullptr ? screen->backing_scale_factor : 1.0;
    }
    int64_t rot = RoundAway(ds.Rotation(cg)) % 360;
    if (rot < 0) rot += 360;
    d.rotation = rot;
    if (d.wpx == 0) d.wpx = RoundAway(static_cast<double>(d.w) * d.scale);
    if (d.hpx == 0) d.hpx = RoundAway(static_cast<double>(d.h) * d.scale);
    const platform::Size mm = ds.ScreenSize(cg);
    d.widthMm = RoundAway(mm.width);
    d.heightMm = RoundAway(mm.height);
    d.primary = ds.IsMain(cg);

    const uint32_t vendor = ds.VendorNumber(cg);
    const uint32_t model = ds.ModelNumber(cg);
    const uint32_t serial = ds.SerialNumber(cg);
    char buf[96];
    if (serial != 0) {
      d.id = DisplayIdEDID(vendor, model, serial);
    } else if (auto uuid = ds.UUIDText(cg); uuid && !uuid->empty()) {
      d.id = DisplayIdUUID(*uuid);
    } else {
      d.id = DisplayIdFallback(vendor, model, cg);
    }
    if (screen != nullptr) {
      d.name = screen->localized_name;
    } else if (ds.IsBuiltin(cg)) {
      d.name = "Built-in Display";
    } else {
      std::snprintf(buf, sizeof buf, "Display %04X-%04X", vendor, model);
      d.name = buf;
    }
    out.push_back(std::move(d));
  }

  // Same identifiers get "-2", "-3", ... in list order, counted by the identifier as enumerated.
  std::map<std::string, int> seen;
  for (DisplayInfo& d : out) {
    int& count = seen[d.id];
    ++count;
    if (count > 1) d.id += "-" + std::to_string(count);
  }
  return out;
}

bool Displays::refresh() {
  std::vector<DisplayInfo> fresh = enumerate();
  std::vector<platform::Rect> rects;
  rects.reserve(fresh.size());
  for (const DisplayInfo& d : fresh) {
    rects.push_back(platform::Rect{static_cast<double>(d.x), static_cast<double>(d.y),
                                   static_cast<double>(d.w), static_cast<double>(d.h)});
  }
  std::lock_guard l(lock_);
  const bool changed = fresh != list_;
  list_ = std::move(fresh);
  rect_cache_ = std::move(rects);
  return changed;
}

std::string Displays::json() {
  std::vector<DisplayInfo> copy = list();
  std::string out = "[";
  for (size_t i = 0; i < copy.size(); ++i) {
    if (i > 0) out += ',';
    out += copy[i].json();
  }
  out += ']';
  return out;
}

std::vector<DisplayInfo> Displays::list() {
  std::lock_guard l(lock_);
  return list_;
}

std::vector<platform::Rect> Displays::rects() {
  std::lock_guard l(lock_);
  return rect_cache_;
}

void Displays::registerCallback() {
  const int32_t err = platform_.displays.RegisterReconfigurationCallback(&displayReconfigured, this);
  if (err != 0 && send_) {
    send_(Ev::log("warn", "display change callback not registered (error " + std::to_string(err) +
                              "); polling only"));
  }
}

void Displays::displayReconfigured(uint32_t /*display*/, uint32_t flags, void* user_info) {
  if ((flags & platform::kDisplayBeginConfigurationFlag) != 0) return;
  auto* self = static_cast<Displays*>(user_info);
  if (self->main_ == nullptr) return;
  self->main_->async([self] { self->scheduleRefresh(); });
}

void Displays::scheduleRefresh() {
  if (refresh_pending_ || main_ == nullptr) return;
  refresh_pending_ = true;
  main_->asyncAfter(0.25, [this] {
    refresh_pending_ = false;
    if (refresh() && changed_) changed_();
  });
}

}  // namespace tapmill::helper::service
