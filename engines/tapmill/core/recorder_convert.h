// The recorder's conversion of the user's input events into recorded events, with the state of
// one recording in progress. The engine holds the state under its lock and calls ConvertInput for
// every input event while it records; nothing here locks, emits or reads the pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/model/recording.h"
#include "engines/tapmill/model/settings.h"
#include "engines/input/event.h"

namespace tapmill::core {

// The recorder's state as the app sees it ("recorder.state", the recorder operations, the status).
struct RecorderState {
  bool Recording = false;
  int64_t Events = 0;   // of the recording in progress, else of the working recording
  std::string Reason;   // why recording stopped; left out when empty
  bool operator==(const RecorderState&) const = default;
};

template <class M>
void JsonFields(M& m, RecorderState& r) {
  m("recording", r.Recording);
  m("events", r.Events);
  m("reason", r.Reason, common::json::kOmitEmpty);
}

// A recording in progress.
struct RecState {
  model::RecorderSettings s;            // copy taken at start
  std::vector<model::RecEvent> events;  // the recording so far
  int64_t lastTS = 0;                   // helper time stamp of the last kept event (0: none)
  common::Time lastTime;                // receipt time of the last kept event (zero: none)
  int64_t lastNs = 0;                   // engine clock when the last event was kept
  int64_t carry = 0;                    // part of a delay below 1 ms, carried into the next delay
  bool first = true;                    // no event kept yet
  uint8_t held = 0;                     // bit b-1 set while the user holds button b (1..5)
  int64_t x = 0, y = 0;                 // last known pointer position, global points
  bool posKnown = false;                // an event has set x, y (the start's pointer read must not)
  std::vector<model::Combo> hotkeys;    // combinations that are never recorded
  bool appendTo = false;                // continues the working recording
};

// A new recording in progress over `settings`: `hotkeys` are the settings' bindings, to which the
// fixed failsafe combination is added.
RecState NewRecState(const model::RecorderSettings& settings, const model::HotkeyMap& bindings, bool append);

// Converts one input event (`now_ns`: the engine clock). Answers the recorded event when it is
// kept, with its delay since the previous kept event; dropped events change neither delays nor
// time stamps. `own` are the app's window rectangles: clicks on them are not recorded.
std::optional<model::RecEvent> ConvertInput(RecState& r, const input::Event& ev, int64_t now_ns,
                                            const std::vector<model::Rect>& own);

}  // namespace tapmill::core
