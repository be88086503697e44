// This product's wiring of serve mode and of the command-line tools: the data folder, finding
// the input helper, the input backend with its timed-posting adapter, and the clicker engine on
// the RPC server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "engines/input/input.h"
#include "engines/internal/engine/host.h"
#include "engines/internal/rpc/server.h"
#include "engines/tapmill/sched/remote.h"

namespace tapmill::service {

inline constexpr std::string_view kProduct = "QV Tapmill";
inline constexpr std::string_view kHelperName = "qv-tapmill-input";

// The data folder: CLICKER_DATA when set and not empty; else the user's configuration folder
// ($HOME/Library/Application Support) with "QV Tapmill/engine"; else $TMPDIR (or /tmp) with the
// same. Creates nothing.
std::string DataDir();

// The input helper: CLICKER_INPUT_HELPER when set and not empty, else beside the engine or in its
// app bundle, else below the engine's folder in resources/bin, ../resources/bin or
// ../Resources/bin.
common::Result<std::string> HelperPath();

struct BackendPair {
  std::shared_ptr<input::Backend> backend;
  std::shared_ptr<sched::Remote> remote;
};

// Finds the helper, creates the macOS input backend over it (which starts the helper) and wraps
// it in the timed-posting adapter.
common::Result<BackendPair> NewBackend(common::LogFunc log);

// The backend factory that serve mode and the tools use; tests replace it.
extern std::function<common::Result<BackendPair>(common::LogFunc)> BackendFactory;

// The product's Setup: in child mode, the clicker engine on the data folder wired to `server`.
common::Result<engine::Shutdown> Setup(const common::StopSignal& ctx, rpc::Server& server, engine::Mode mode);

// The child-mode wiring over a given data folder and log callback.
common::Result<engine::Shutdown> SetupChild(rpc::Server& server, const std::string& dir, common::LogFunc logf);

// The product record handed to the host.
engine::App ProductApp();

}  // namespace tapmill::service
