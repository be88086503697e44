// What the stores answer on an engine without a data folder.
#pragma once

#include "common/error.h"
#include "engines/tapmill/core/errors.h"

namespace tapmill::core {

// "no data folder": an engine without one stores nothing and never falls back to the current
// directory.
common::Error NoDataFolder();

}  // namespace tapmill::core
