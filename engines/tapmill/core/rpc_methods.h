// The shared pieces between the engine's RPC method bodies and the RPC server: the parameter
// decoder and the mapping from the engine's error causes to the codes the app sees.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engines/internal/rpc/message.h"

namespace tapmill::core {

// Nothing for nothing; an error that is or wraps an rpc::Error unchanged; else a new rpc::Error
// whose message is the error's whole text and whose code is the first cause found in its chain,
// in this order: BUSY, NO_INPUT, LIMIT_REQUIRED, NOT_FOUND (also a missing file), IN_USE,
// UNSUPPORTED, BAD_PARAMS (a search without a region); FAILED otherwise.
common::Error RPCError(const common::Error& err);

// Decodes a method's raw params into `out` with the engine's JSON rules. Empty params and "null"
// leave `out` as it is; a failure is BAD_PARAMS "invalid parameters: <decoder's text>".
template <class T>
common::Error DecodeParams(std::string_view params, T& out) {
  if (params.empty() || params == "null") return {};
  if (common::Error e = common::json::DecodeText(params, out)) {
    return rpc::Errorf("BAD_PARAMS", "invalid parameters: {}", e);
  }
  return {};
}

}  // namespace tapmill::core
