// The engine's error causes, compared by identity anywhere in a chain of wrapped errors; the
// RPC layer picks its error code from them.
#pragma once

#include "common/error.h"
#include "engines/input/input.h"
#include "engines/tapmill/core/datadir.h"

namespace tapmill::core {

extern const common::Error ErrBusy;           // "a run is already in progress"
extern const common::Error ErrNoInput;        // "input is not available on this computer"
extern const common::Error ErrLimitRequired;  // a run needs a limit where the Stop key cannot be read
extern const common::Error ErrNotFound;       // "not found"
extern const common::Error ErrInUse;          // "is in use"
extern const common::Error ErrReadOnly;       // a read-only engine refuses to change the data folder
using input::ErrUnsupported;
// ErrFolderBusy: datadir.h.

}  // namespace tapmill::core
