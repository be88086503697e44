// Merging a JSON patch over a settings record, key by key: nested objects change member by
// member, while lists, numbers, texts, truth values and null replace what was there whole.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tapmill::core {

// The JSON text of `base` with `patch` merged over it. Both must be objects; a patch that is not
// JSON or not an object gives Go's decoding error.
common::Result<std::string> MergeJSON(std::string_view base, std::string_view patch);

// The record `current` with `patch` merged over it, decoded into a fresh zero record (not
// normalised). An empty patch or "null" answers `current`. Errors read "invalid parameters: %w".
template <class T>
common::Result<T> Overlay(std::string_view patch, const T& current) {
  if (patch.empty() || patch == "null") return current;
  auto base = common::json::EncodeText(current);
  if (!base.ok()) return base.error();
  auto merged = MergeJSON(*base, patch);
  if (!merged.ok()) return common::Errorf("invalid parameters: {}", merged.error());
  T fresh{};
  if (common::Error e = common::json::DecodeText(*merged, fresh)) return common::Errorf("invalid parameters: {}", e);
  return fresh;
}

}  // namespace tapmill::core
