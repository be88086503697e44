// Terse construction of steps and conditions for tests: S("click").X(1).Y(2).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engines/tapmill/macro/macro.h"

namespace tapmill::macro {

struct S {
  Step s;
  explicit S(std::string op) { s.Op = std::move(op); }
  S& X(int64_t v) { s.X = v; return *this; }
  S& Y(int64_t v) { s.Y = v; return *this; }
  S& Button(int64_t v) { s.Button = StepButton{v}; return *this; }
  S& Clicks(int64_t v) { s.Clicks = v; return *this; }
  S& HoldMs(int64_t v) { s.HoldMs = v; return *this; }
  S& DX(int64_t v) { s.DX = v; return *this; }
  S& DY(int64_t v) { s.DY = v; return *this; }
  S& Usage(uint16_t v) { s.Usage = v; return *this; }
  S& Mods(uint16_t v) { s.Mods = v; return *this; }
  S& Action(std::string v) { s.Action = std::move(v); return *this; }
  S& Ms(int64_t v) { s.Ms = v; return *this; }
  S& Count(int64_t v) { s.Count = v; return *this; }
  S& Steps(std::vector<Step> v) { s.Steps = std::move(v); return *this; }
  S& Recording(std::string v) { s.Recording = std::move(v); return *this; }
  S& Speed(double v) { s.Speed = v; return *this; }
  S& Repeat(int64_t v) { s.Repeat = v; return *this; }
  S& Label(std::string v) { s.Label = std::move(v); return *this; }
  S& Counter(std::string v) { s.Counter = std::move(v); return *this; }
  S& Value(int64_t v) { s.Value = v; return *this; }
  S& If(Cond v) { s.Cond = std::move(v); return *this; }
  S& Then(std::vector<Step> v) { s.Then = std::move(v); return *this; }
  S& Else(std::vector<Step> v) { s.Else = std::move(v); return *this; }
  S& Macro(std::string v) { s.Macro = std::move(v); return *this; }
  S& Text(std::string v) { s.Text = std::move(v); return *this; }
  S& Offset(int64_t x, int64_t y) { s.OffsetX = x; s.OffsetY = y; return *this; }
  S& Disabled() { s.Disabled = true; return *this; }
  operator Step() const { return s; }  // NOLINT: implicit by design
};

inline Cond CounterCond(std::string name, std::string cmp, int64_t value) {
  Cond c;
  c.Kind = std::string(kCondCounter);
  c.Counter = std::move(name);
  c.Cmp = std::move(cmp);
  c.Value = value;
  return c;
}

inline Cond PixelCond(int64_t x, int64_t y, std::string color, int64_t tolerance = 0) {
  Cond c;
  c.Kind = std::string(kCondPixel);
  c.X = x;
  c.Y = y;
  c.Color = std::move(color);
  c.Tolerance = tolerance;
  return c;
}

inline Cond ImageCond(std::string image, model::Rect region, double threshold = 0) {
  Cond c;
  c.Kind = std::string(kCondImage);
  c.Image = std::move(image);
  c.Region = region;
  c.Threshold = threshold;
  return c;
}

inline Cond Negated(Cond c) {
  c.Not = true;
  return c;
}

inline macro::Macro MacroOf(std::string id, std::vector<Step> steps, int64_t repeat = 0) {
  macro::Macro m;
  m.ID = std::move(id);
  m.Name = m.ID;
  m.Steps = std::move(steps);
  m.Repeat = repeat;
  return m;
}

}  // namespace tapmill::macro
