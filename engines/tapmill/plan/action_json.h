// JSON forms of the planners' records: an event with its wire keys (all but the kind left out
// when empty; the receive time is never written), a hotkey and an action.
#pragma once

#include "common/json.h"
#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/plan/event.h"

namespace tapmill::plan {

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

template <class M>
void JsonFields(M& m, Hotkey& h) {
  m("id", h.ID);
  m("usage", h.Usage);
  m("mods", h.Mods);
}

template <class M>
void JsonFields(M& m, Action& a) {
  using common::json::kOmitEmpty;
  m("at", a.At);
  m("gap", a.Gap);
  m("events", a.Events);
  m("atCursor", a.AtCursor, kOmitEmpty);
  m("x", a.X, kOmitEmpty);
  m("y", a.Y, kOmitEmpty);
  m("hasPos", a.HasPos, kOmitEmpty);
  m("clicks", a.Clicks, kOmitEmpty);
  m("cycle", a.Cycle);
  m("endOfCycle", a.EndOfCycle, kOmitEmpty);
  m("index", a.Index);
}

}  // namespace tapmill::plan
