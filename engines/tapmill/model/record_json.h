// Helpers shared by the model's hand-written JSON readers (settings enumerations and the streaming
// recording reader). Internal to the model package.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"

namespace tapmill::model::internal {

// The enumeration reader's two halves: a JSON string's text, and a number literal (an integer
// that fits 64 bits, else "want a name or a number: %s").
common::Result<int> EnumFromText(std::string_view s, const std::vector<std::string_view>& table);
common::Result<int> EnumFromNumber(std::string_view literal, const std::vector<std::string_view>& table);
const std::vector<std::string_view>& ButtonNameTable();

}  // namespace tapmill::model::internal
