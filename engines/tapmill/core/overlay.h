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

// The JSON text of one value taken from a patch, read as the merge reads it: a whole number
// written as a float (19.0, 1.9e1) becomes the integer it is, everything else stays as sent. A
// step that decodes part of a patch by itself reads it through this, so that the patch gives one
// result whatever way the client writes its whole numbers.
common::Result<std::string> PatchValueText(common::json::Value v);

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
