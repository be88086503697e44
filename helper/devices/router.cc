#include "helper/devices/router.h"

#include <algorithm>
#include <cmath>

#include "helper/devices/keys.h"

namespace tapmill::helper::devices {

Route Router::key(uint16_t vk, bool down, bool rep, bool captured) {
  if (captured) {
    if (down) {
      if (localKeys.count(vk)) {
        if (rep) return {false, false};
        localKeys.erase(vk);
        remoteKeys.insert(vk);
        return {false, true};
      }
      remoteKeys.insert(vk);
      return {false, true};
    }
    if (localKeys.erase(vk)) return {true, true};
    remoteKeys.erase(vk);
    return {false, true};
  }
  if (down) {
    if (remoteKeys.count(vk)) {
      if (rep) return {false, false};
      remoteKeys.erase(vk);
      localKeys.insert(vk);
      return {true, true};
    }
    localKeys.insert(vk);
    return {true, true};
  }
  if (remoteKeys.erase(vk)) return {false, true};
  localKeys.erase(vk);
  return {true, true};
}

Route Router::button(int64_t button, bool down, bool captured) {
  if (captured) {
    if (down) {
      localButtons.erase(button);
      remoteButtons.insert(button);
      return {false, true};
    }
    if (localButtons.erase(button)) return {true, true};
    remoteButtons.erase(button);
    return {false, true};
  }
  if (down) {
    remoteButtons.erase(button);
    localButtons.insert(button);
    return {true, true};
  }
  if (remoteButtons.erase(button)) return {false, true};
  localButtons.erase(button);
  return {true, true};
}

std::set<uint16_t> Router::localModifiers() const {
  std::set<uint16_t> out;
  for (uint16_t vk : localKeys) {
    if (Keymap::IsModifier(vk)) out.insert(vk);
  }
  return out;
}

bool Edges::contains(const platform::Rect& r, platform::Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

namespace {

bool AnyContains(const std::vector<platform::Rect>& rects, platform::Point p) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const platform::Rect& r) { return Edges::contains(r, p); });
}

}  // namespace

std::optional<std::string> Edges::edge(platform::Point at, double dx, double dy,
                                       const std::vector<platform::Rect>& rects) {
  const platform::Rect* home = nullptr;
  for (const platform::Rect& r : rects) {
    if (contains(r, at)) {
      home = &r;
      break;
    }
  }
  if (home == nullptr) {
    for (const platform::Rect& r : rects) {
      if (contains(platform::Rect{r.x - 1, r.y - 1, r.width + 2, r.height + 2}, at)) {
        home = &r;
        break;
      }
    }
  }
  if (home == nullptr) return std::nullopt;
  const platform::Rect& r = *home;
  const double min_x = r.x, max_x = r.x + r.width, min_y = r.y, max_y = r.y + r.height;
  std::optional<std::string> horizontal, vertical;
  if (dx < 0 && at.x < min_x + 1) {
    if (!AnyContains(rects, {min_x - 0.5, at.y})) horizontal = "left";
  } else if (dx > 0 && at.x >= max_x - 1) {
    if (!AnyContains(rects, {max_x + 0.5, at.y})) horizontal = "right";
  }
  if (dy < 0 && at.y < min_y + 1) {
    if (!AnyContains(rects, {at.x, min_y - 0.5})) vertical = "top";
  } else if (dy > 0 && at.y >= max_y - 1) {
    if (!AnyContains(rects, {at.x, max_y + 0.5})) vertical = "bottom";
  }
  if (horizontal && vertical) return std::fabs(dx) >= std::fabs(dy) ? horizontal : vertical;
  return horizontal ? horizontal : vertical;
}

platform::Point Edges::clamp(platform::Point p, const std::vector<platform::Rect>& rects) {
  if (rects.empty() || AnyContains(rects, p)) return p;
  platform::Point best = p;
  double best_dist = INFINITY;
  for (const platform::Rect& r : rects) {
    const platform::Point c{std::min(std::max(p.x, r.x), r.x + r.width - 1),
                            std::min(std::max(p.y, r.y), r.y + r.height - 1)};
    const double dist = std::hypot(c.x - p.x, c.y - p.y);
    if (dist < best_dist) {
      best_dist = dist;
      best = c;
    }
  }
  return best;
}

platform::Point Edges::inset(platform::Point p, const std::vector<platform::Rect>& rects,
                             double margin) {
  const platform::Point c = clamp(p, rects);
  for (const platform::Rect& r : rects) {
    if (!contains(r, c)) continue;
    if (r.width > 2 * margin + 1 && r.height > 2 * margin + 1) {
      return {std::min(std::max(c.x, r.x + margin), r.x + r.width - 1 - margin),
              std::min(std::max(c.y, r.y + margin), r.y + r.height - 1 - margin)};
    }
    return c;
  }
  return c;
}

}  // namespace tapmill::helper::devices
