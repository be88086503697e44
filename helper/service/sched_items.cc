#include "helper/service/sched_items.h"

#include <cmath>

#include "helper/devices/keys.h"

namespace tapmill::helper::service {
namespace {

constexpr int64_t kAtLimit = int64_t{1} << 62;
constexpr size_t kCompactAt = 4096;

bool IsPostable(const std::string& ev) {
  return ev == "move" || ev == "rel" || ev == "button" || ev == "wheel" || ev == "key" ||
         ev == "media";
}

}  // namespace

std::optional<SchedItem> SchedItem::parse(const Req& req, std::string& err) {
  const std::string ev = req.str("ev").value_or("");
  if (!IsPostable(ev)) {
    err = ev.empty() ? "sched item without ev" : "a schedule cannot post " + ev + " events";
    return std::nullopt;
  }
  std::optional<int64_t> seq = req.integer("seq");
  std::optional<int64_t> at = req.integer("at");
  if (!seq || !at) {
    err = "sched item without seq or at";
    return std::nullopt;
  }
  if (*seq < 0 || *at < 0 || *at >= kAtLimit) {
    err = "sched item seq or at out of range";
    return std::nullopt;
  }
  if (ev == "button") {
    std::optional<int64_t> b = req.integer("b");
    if (!b || *b < 1 || *b > 32) {
      err = "sched item: button number out of range";
      return std::nullopt;
    }
  }
  return SchedItem{static_cast<uint64_t>(*seq), static_cast<uint64_t>(*at), req};
}

bool SchedQueue::insert(SchedItem item) {
  if (head_ >= items_.size()) {
    items_.clear();
    head_ = 0;
    items_.push_back(std::move(item));
    return true;
  }
  if (!item.earlierThan(items_.back())) {
    items_.push_back(std::move(item));
    return false;
  }
  size_t lo = head_, hi = items_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (item.earlierThan(items_[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(lo), std::move(item));
  return lo == head_;
}

std::optional<SchedItem> SchedQueue::popFirst() {
  if (head_ >= items_.size()) return std::nullopt;
  SchedItem item = std::move(items_[head_]);
  ++head_;
  if (head_ >= items_.size()) {
    items_.clear();
    head_ = 0;
  } else if (head_ >= kCompactAt && head_ >= items_.size() / 2 + items_.size() % 2) {
    items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return item;
}

size_t SchedQueue::clear() {
  const size_t n = waiting();
  items_.clear();
  head_ = 0;
  return n;
}

std::optional<StopOn> StopOn::parse(const Req& req, std::string& err) {
  StopOn s;
  s.move = req.dbl("move").value_or(0);
  s.corner = req.dbl("corner").value_or(0);
  if (!std::isfinite(s.move) || !std::isfinite(s.corner) || s.move < 0 || s.corner < 0 ||
      s.move > 100000 || s.corner > 10000) {
    err = "stopOn move or corner out of range";
    return std::nullopt;
  }
  for (const Req& k : req.objs("keys")) {
    std::optional<int64_t> usage = k.integer("usage");
    if (!usage || *usage < 1 || *usage > 65535) {
      err = "stopOn key without a valid usage";
      return std::nullopt;
    }
    const int64_t mods = k.integer("mods").value_or(0);
    s.keys.push_back(HotkeyDef{k.str("id").value_or(""), static_cast<uint16_t>(*usage),
                               devices::Keymap::Kinds(static_cast<uint16_t>(mods & 0xff))});
  }
  return s;
}

bool StopOn::inCorner(platform::Point p, const std::vector<platform::Rect>& rects, double size) {
  if (!(size > 0)) return false;
  for (const platform::Rect& r : rects) {
    const double max_x = r.x + r.width, max_y = r.y + r.height;
    if (!(p.x >= r.x && p.x < max_x && p.y >= r.y && p.y < max_y)) continue;
    const bool vertical = p.x < r.x + size || p.x >= max_x - size;
    const bool horizontal = p.y < r.y + size || p.y >= max_y - size;
    if (vertical && horizontal) return true;
  }
  return false;
}

std::optional<std::string> StopWatch::motion(double dx, double dy, platform::Point at,
                                             const std::vector<platform::Rect>& rects) {
  if (cfg.move > 0) {
    sumX += dx;
    sumY += dy;
    if (std::hypot(sumX, sumY) >= cfg.move) return "move";
  }
  if (cfg.corner > 0 && StopOn::inCorner(at, rects, cfg.corner)) return "corner";
  return std::nullopt;
}

std::optional<std::string> StopWatch::key(uint16_t vk, uint16_t usage, uint16_t mods,
                                          uint64_t flags) const {
  constexpr uint64_t kFailsafeFlags = 0x40000 | 0x80000 | 0x100000;
  if (vk == 53 && (flags & kFailsafeFlags) == kFailsafeFlags) return "failsafe";
  if (usage == 0) return std::nullopt;
  for (const HotkeyDef& k : cfg.keys) {
    if (devices::HotkeyMatches(k, usage, mods)) return "key";
  }
  return std::nullopt;
}

}  // namespace tapmill::helper::service
