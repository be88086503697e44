// JSON form of the planners' action record; its events bind as the input vocabulary's events.
#pragma once

#include "common/json.h"
#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/plan/event.h"

namespace tapmill::plan {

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
