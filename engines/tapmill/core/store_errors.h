// Causes the stores report, recognisable at any depth of wrapping (common::Is).
#pragma once

#include "common/error.h"

namespace tapmill::core {

extern const common::Error ErrNotFound;  // "not found"
extern const common::Error ErrInUse;     // "is in use"
extern const common::Error ErrReadOnly;  // "this engine does not change the data folder (it belongs to the app's engine)"

// "no data folder": an engine without one stores nothing and never falls back to the current
// directory.
common::Error NoDataFolder();

}  // namespace tapmill::core
