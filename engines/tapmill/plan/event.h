// The planners speak the engine's input vocabulary: the events they produce are the events the
// executors inject, and a watched key is the input layer's hotkey record.
#pragma once

#include "engines/input/event.h"

namespace tapmill::plan {

using input::ButtonEvent;
using input::Event;
using input::Hotkey;
using input::KeyEvent;
using input::MoveEvent;

}  // namespace tapmill::plan
