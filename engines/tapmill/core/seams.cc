// The engine's places for what the recorder, the stores of macros and recordings, the schedule
// ticker and the hotkeys add. Until they are built, each does nothing that could be mistaken for
// their work: lookups answer "not found", loading a recording fails, and no hotkey is
// registered.
#include "engines/tapmill/core/engine.h"

namespace tapmill::core {

void Engine::onInput(const input::Event&) {}

void Engine::startScheduler() {}

void Engine::applyHotkeys() {}

std::vector<input::Hotkey> Engine::remoteStopKeys() { return {}; }

void Engine::StopRecording(const std::string&) {}

void Engine::flushCurrent() {}

common::Result<model::Recording> Engine::LoadRecording(const std::string& id) {
  return common::Errorf("recording {}: {}", id, ErrNotFound);
}

common::Result<RunInfo> Engine::startMacroTarget(const std::string& target, const std::string&, const std::string&,
                                                 bool, bool) {
  return common::Errorf("{}: {}", target, ErrNotFound);
}

}  // namespace tapmill::core
