// Router and Edges: the pure decisions the event tap and the injector make about keys, buttons
// and screen positions.
//
// Router decides, for each key and button event the tap sees, whether it goes on to the system,
// to the engine, both or neither, and remembers on which side each key and button went down so
// that its release follows it even when captured mode changed in between. It is a plain value:
// its owner (the capture) calls it under its own lock.
//
// Edges works on display rectangles in global points (origin at the top left of the main
// display, y downwards); a point lies in a rectangle when minX <= x < maxX and minY <= y < maxY.
// Stateless; callers pass a copy of the rectangle list.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/platform/platform.h"

namespace tapmill::helper::devices {

struct Route {
  bool toSystem = false;
  bool toEngine = false;
  bool operator==(const Route&) const = default;
};

class Router {
 public:
  Route key(uint16_t vk, bool down, bool rep, bool captured);
  Route button(int64_t button, bool down, bool captured);
  // The members of localKeys that are modifier keys.
  std::set<uint16_t> localModifiers() const;

  std::set<uint16_t> localKeys;
  std::set<uint16_t> remoteKeys;
  std::set<int64_t> localButtons;
  std::set<int64_t> remoteButtons;
};

struct Edges {
  Edges() = delete;
  // Whether `p` lies in `r` (left and top edges inside, right and bottom outside).
  static bool contains(const platform::Rect& r, platform::Point p);
  // The display side ("left", "right", "top", "bottom") a motion by (dx, dy) at `at` pushes
  // against when no display lies beyond it; nothing otherwise.
  static std::optional<std::string> edge(platform::Point at, double dx, double dy,
                                         const std::vector<platform::Rect>& rects);
  // The point itself when a display holds it (or there are none), else the nearest point of the
  // nearest display (the earlier display on a tie).
  static platform::Point clamp(platform::Point p, const std::vector<platform::Rect>& rects);
  // The clamped point kept `margin` inside its display when the display is large enough.
  static platform::Point inset(platform::Point p, const std::vector<platform::Rect>& rects,
                               double margin);
};

}  // namespace tapmill::helper::devices
