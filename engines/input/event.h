// The input vocabulary's records: one input event, a display, the input layer's readiness, a
// watched key, what a screen grab can do, a clipboard item and the multi-click counters.
//
// Every record here is a plain value, bound to JSON with one line per field in declaration
// order. The wire form of Event (keys `k`, `x`, ...) is what the input helper speaks; the others
// are what the engine answers the app.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace tapmill::input {

// One input event: as the helper reports it, as the engine injects it and as planners and
// macros produce it.
struct Event {
  std::string Kind;  // "key", "rel", "edge", "move", "media", "wheel", "button", "hotkey", "gesture"
  int64_t X = 0;     // global points, origin at the top left of the primary display
  int64_t Y = 0;
  double DX = 0;  // relative motion, wheel deltas, gesture amounts
  double DY = 0;
  int64_t Button = 0;  // 1 left, 2 right, 3 middle, 4 back, 5 forward, up to 32
  bool Down = false;
  int64_t Clicks = 0;   // click count of a button event; 0 lets the helper count
  uint16_t Usage = 0;   // HID usage (keyboard page for "key", consumer page for "media")
  int64_t Native = 0;   // macOS virtual key code, as reported by the helper
  uint16_t Mods = 0;    // modifier bits
  bool Repeat = false;  // automatic key repeat
  std::string Text;     // text to type ("key" events may carry text instead of a usage)
  bool Pixel = false;   // wheel deltas are pixels, not lines
  int64_t Phase = 0;    // scroll or gesture phase
  std::string Edge;     // "left", "right", "top" or "bottom" of an "edge" event
  std::string ID;       // identifier of a "hotkey" event, name of a "gesture" event
  int64_t TS = 0;       // the helper's time stamp: ns of the raw uptime clock; 0 when absent
  common::Time Time;    // when the engine received the event; never serialised

  // Equal wire forms; the receive time is not compared.
  bool operator==(const Event& o) const {
    return Kind == o.Kind && X == o.X && Y == o.Y && DX == o.DX && DY == o.DY && Button == o.Button &&
           Down == o.Down && Clicks == o.Clicks && Usage == o.Usage && Native == o.Native && Mods == o.Mods &&
           Repeat == o.Repeat && Text == o.Text && Pixel == o.Pixel && Phase == o.Phase && Edge == o.Edge &&
           ID == o.ID && TS == o.TS;
  }
};

template <class M>
void JsonFields(M& m, Event& e) {
  using common::json::kOmitEmpty;
  m("k", e.Kind);
  m("x", e.X, kOmitEmpty);
  m("y", e.Y, kOmitEmpty);
  m("dx", e.DX, kOmitEmpty);
  m("dy", e.DY, kOmitEmpty);
  m("b", e.Button, kOmitEmpty);
  m("d", e.Down, kOmitEmpty);
  m("c", e.Clicks, kOmitEmpty);
  m("u", e.Usage, kOmitEmpty);
  m("n", e.Native, kOmitEmpty);
  m("m", e.Mods, kOmitEmpty);
  m("r", e.Repeat, kOmitEmpty);
  m("t", e.Text, kOmitEmpty);
  m("p", e.Pixel, kOmitEmpty);
  m("ph", e.Phase, kOmitEmpty);
  m("e", e.Edge, kOmitEmpty);
  m("id", e.ID, kOmitEmpty);
  m("ts", e.TS, kOmitEmpty);
}

// Builders for the events the planners and the engine make.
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

// One display. Position and size in points; every member is always written.
struct Display {
  std::string ID;
  std::string Name;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t WPix = 0;
  int64_t HPix = 0;
  double Scale = 0;  // pixels per point
  int64_t WidthMM = 0;
  int64_t HeightMM = 0;
  bool Primary = false;
  int64_t Rotation = 0;  // degrees

  bool operator==(const Display&) const = default;
};

template <class M>
void JsonFields(M& m, Display& d) {
  m("id", d.ID);
  m("name", d.Name);
  m("x", d.X);
  m("y", d.Y);
  m("w", d.W);
  m("h", d.H);
  m("wpx", d.WPix);
  m("hpx", d.HPix);
  m("scale", d.Scale);
  m("widthMm", d.WidthMM);
  m("heightMm", d.HeightMM);
  m("primary", d.Primary);
  m("rotation", d.Rotation);
}

// The input layer's readiness for the user.
struct Status {
  bool CanCapture = false;                   // the backend can read the user's input
  bool CanInject = false;                    // it can post events
  std::vector<std::string> NeedsPermission;  // permission keys (see PermissionLabel)
  std::string SecureInput;                   // the application holding secure keyboard input
  std::string Session;                       // "macos" from the macOS backend
  bool Locked = false;
  std::vector<std::string> Notes;  // full sentences for the user

  bool operator==(const Status&) const = default;
};

template <class M>
void JsonFields(M& m, Status& s) {
  using common::json::kOmitEmpty;
  m("canCapture", s.CanCapture);
  m("canInject", s.CanInject);
  m("needsPermission", s.NeedsPermission, kOmitEmpty);
  m("secureInput", s.SecureInput, kOmitEmpty);
  m("session", s.Session);
  m("locked", s.Locked);
  m("notes", s.Notes, kOmitEmpty);
}

// A key the input layer watches (a global hotkey, or a stop key of a helper-timed run): an
// identifier with a HID usage (0: no key) and modifier bits.
struct Hotkey {
  std::string ID;
  uint16_t Usage = 0;
  uint16_t Mods = 0;

  bool operator==(const Hotkey&) const = default;
};

template <class M>
void JsonFields(M& m, Hotkey& h) {
  m("id", h.ID);
  m("usage", h.Usage);
  m("mods", h.Mods);
}

// Whether the screen can be read, and why not.
struct GrabSupport {
  bool OK = false;
  std::string Reason;
  std::vector<std::string> NeedsPermission;
  std::vector<std::string> Notes;

  bool operator==(const GrabSupport&) const = default;
};

template <class M>
void JsonFields(M& m, GrabSupport& g) {
  using common::json::kOmitEmpty;
  m("ok", g.OK);
  m("reason", g.Reason, kOmitEmpty);
  m("needsPermission", g.NeedsPermission, kOmitEmpty);
  m("notes", g.Notes, kOmitEmpty);
}

// One clipboard representation: a media type and its bytes (base64 text in JSON).
struct ClipItem {
  std::string Format;
  std::string Data;

  bool operator==(const ClipItem&) const = default;
};

common::Error FromJSON(common::json::Value v, ClipItem& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const ClipItem& c);

struct ClickStats {
  uint64_t Presses = 0;
  uint64_t Mismatches = 0;
  uint64_t TooFast = 0;

  bool operator==(const ClickStats&) const = default;
};

template <class M>
void JsonFields(M& m, ClickStats& c) {
  m("presses", c.Presses);
  m("mismatches", c.Mismatches);
  m("tooFast", c.TooFast);
}

struct MultiClickTiming {
  std::string Counter;
  std::string Source;
  int64_t Interval = 0;  // ns
  int64_t SlopX = 0;
  int64_t SlopY = 0;
  int64_t MinGap = 0;  // ns
  std::vector<std::string> Notes;

  bool operator==(const MultiClickTiming&) const = default;
};

template <class M>
void JsonFields(M& m, MultiClickTiming& t) {
  using common::json::kOmitEmpty;
  m("counter", t.Counter);
  m("source", t.Source);
  m("interval", t.Interval);
  m("slopX", t.SlopX);
  m("slopY", t.SlopY);
  m("minGap", t.MinGap);
  m("notes", t.Notes, kOmitEmpty);
}

}  // namespace tapmill::input
