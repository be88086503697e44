// What every planner shares: the planned action and the source interface the run loops use.
//
// Planners only compute. They never wait, inject or read a clock: the run loops call them with
// the current time and carry out what they return. A plan belongs to one run loop and is used
// from that loop's task only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/tapmill/plan/event.h"

namespace tapmill::plan {

// Stop reasons the planners give.
inline constexpr const char* kReasonFinished = "Finished";
inline constexpr const char* kReasonRepeatCount = "Repeat count reached";
inline constexpr const char* kReasonTimeLimit = "Time limit reached";
inline constexpr const char* kReasonPlaybackFinished = "Playback finished";
inline constexpr const char* kReasonNothingToDo = "Nothing to do";

// One planned step. Times are ns on the engine clock.
struct Action {
  int64_t At = 0;   // target time
  int64_t Gap = 0;  // the planned gap before it
  std::vector<Event> Events;  // injected in order
  bool AtCursor = false;      // acts where the pointer is; the local loop fills in the position
  int64_t X = 0;
  int64_t Y = 0;
  bool HasPos = false;  // X and Y are valid
  int64_t Clicks = 0;   // button presses counted in the statistics
  int64_t Cycle = 0;    // cycle (clicker, keys) or pass (playback), from 1
  bool EndOfCycle = false;
  int64_t Index = -1;  // list point (clicker) or recorded event (playback); -1 otherwise

  bool operator==(const Action&) const = default;
};

// Why a plan ended and, when above 0, the time until which the run must still wait (the end of
// a time limit).
struct DoneInfo {
  std::string Reason;
  int64_t EndTime = 0;
};

// The planner interface through which the run loops take actions.
class Source {
 public:
  virtual ~Source() = default;
  virtual DoneInfo Done() const = 0;
  // The next action, planned no earlier than `now`; false when the plan has ended (Done says
  // why). Once false, it stays false.
  virtual bool Next(int64_t now, Action& out) = 0;
  // Moves every later time of the plan by `d` (a pause is skipped, not caught up).
  virtual void Shift(int64_t d) = 0;
};

}  // namespace tapmill::plan
