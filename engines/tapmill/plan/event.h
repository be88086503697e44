// Input events as the planners produce them and the executors inject them, and watched keys.
//
// These are records of the engine's input vocabulary; they live here until the input package
// carries them. Their wire forms (keys `k`, `x`, ...) are in action_json.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/time.h"

namespace tapmill::plan {

struct Event {
  std::string Kind;  // "key", "rel", "edge", "move", "media", "wheel", "button", "hotkey", "gesture"
  int64_t X = 0;     // global points, origin at the top left of the primary display
  int64_t Y = 0;
  double DX = 0;  // relative motion, wheel deltas, gesture amounts
  double DY = 0;
  int64_t Button = 0;  // 1 left, 2 right, 3 middle, 4 back, 5 forward
  bool Down = false;
  int64_t Clicks = 0;   // click count of a button event; 0 lets the helper count
  uint16_t Usage = 0;   // HID usage (keyboard page for "key", consumer page for "media")
  int64_t Native = 0;   // native key code, as reported by the helper
  uint16_t Mods = 0;    // modifier bits
  bool Repeat = false;  // automatic key repeat
  std::string Text;     // text to type ("key" events may carry text instead of a usage)
  bool Pixel = false;   // wheel deltas are pixels, not lines
  int64_t Phase = 0;
  std::string Edge;
  std::string ID;
  int64_t TS = 0;       // the helper's time stamp
  common::Time Time;    // when the engine received the event; never serialised

  bool operator==(const Event& o) const {
    return Kind == o.Kind && X == o.X && Y == o.Y && DX == o.DX && DY == o.DY && Button == o.Button &&
           Down == o.Down && Clicks == o.Clicks && Usage == o.Usage && Native == o.Native && Mods == o.Mods &&
           Repeat == o.Repeat && Text == o.Text && Pixel == o.Pixel && Phase == o.Phase && Edge == o.Edge &&
           ID == o.ID && TS == o.TS;
  }
};

// A key the input layer watches: an identifier with a HID usage (0: no key) and modifier bits.
// Like Event, it lives here until the input package carries it.
struct Hotkey {
  std::string ID;
  uint16_t Usage = 0;
  uint16_t Mods = 0;

  bool operator==(const Hotkey&) const = default;
};

// Builders for the events the planners make.
inline Event MoveEvent(int64_t x, int64_t y) {
  Event e;
  e.Kind = "move";
  e.X = x;
  e.Y = y;
  return e;
}

inline Event ButtonEvent(int64_t button, bool down, int64_t clicks, int64_t x, int64_t y) {
  Event e;
  e.Kind = "button";
  e.X = x;
  e.Y = y;
  e.Button = button;
  e.Down = down;
  e.Clicks = clicks;
  return e;
}

inline Event KeyEvent(uint16_t usage, uint16_t mods, bool down) {
  Event e;
  e.Kind = "key";
  e.Usage = usage;
  e.Mods = mods;
  e.Down = down;
  return e;
}

}  // namespace tapmill::plan
