// The engine program's command-line tools: bench, run, profiles, history and import. Each takes
// the words after its verb and two streams (results, messages) and returns the exit status: 0
// success, 1 a failure after the command line was accepted, 2 a bad command line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/internal/engine/host.h"
#include "engines/internal/engine/signals.h"
#include "engines/input/input.h"
#include "engines/tapmill/model/profile.h"

namespace tapmill::core {
class Engine;
}

namespace tapmill::service {

using Words = std::vector<std::string>;

// The command table, each tool bound to standard output and standard error.
std::map<std::string, engine::Command> Commands();

int BenchCommand(const Words& args, engine::Output& out, engine::Output& err);
int RunCommand(const Words& args, engine::Output& out, engine::Output& err);
int ProfilesCommand(const Words& args, engine::Output& out, engine::Output& err);
int HistoryCommand(const Words& args, engine::Output& out, engine::Output& err);
int ImportCommand(const Words& args, engine::Output& out, engine::Output& err);

// The profile `word` names: an exact id first, else the one name equal to it without regard to
// case. Errors: "%d profiles are called %q: use the id", "no profile %q (tapmilld profiles lists them)".
common::Result<model::Profile> FindProfile(const std::vector<model::Profile>& profiles, const std::string& word);

struct OpenedEngine {
  std::unique_ptr<core::Engine> engine;
  std::shared_ptr<input::Backend> backend;
};
// A command-line engine on the data folder: read-only, no schedule ticker, hotkeys that only
// stop, input only when asked for.
common::Result<OpenedEngine> OpenEngine(bool with_input, engine::Output& err);

}  // namespace tapmill::service
