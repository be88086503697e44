// Turning a recording into a macro the user can edit and save.
#pragma once

#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/model/recording.h"

namespace tapmill::core {

// The macro of a recording: each delay becomes a wait, key events key steps, a press released at
// the same place by the very next event one click step (held for that release's delay), moves
// and drags move steps, scrolls scroll steps, and a press or release that cannot be paired a
// comment at the place it happened. The result has no identifier, no hotkey and a zero
// updatedAt, and is normalised. It has no step limit: the validator reports a recording that is
// too long. Pure; safe for concurrent use.
macro::Macro RecordingToMacro(const model::Recording& rec);

}  // namespace tapmill::core
