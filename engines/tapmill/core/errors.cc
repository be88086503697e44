#include "engines/tapmill/core/errors.h"

namespace tapmill::core {

const common::Error ErrBusy = common::Error::New("a run is already in progress");
const common::Error ErrNoInput = common::Error::New("input is not available on this computer");
const common::Error ErrLimitRequired = common::Error::New(
    "on Wayland without access to /dev/input a run needs a repeat count or a time limit: the Stop key cannot be "
    "read while it runs");
const common::Error ErrNotFound = common::Error::New("not found");
const common::Error ErrInUse = common::Error::New("is in use");
const common::Error ErrReadOnly =
    common::Error::New("this engine does not change the data folder (it belongs to the app's engine)");

}  // namespace tapmill::core
