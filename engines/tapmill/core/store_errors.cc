#include "engines/tapmill/core/store_errors.h"

namespace tapmill::core {

const common::Error ErrNotFound = common::Error::New("not found");
const common::Error ErrInUse = common::Error::New("is in use");
const common::Error ErrReadOnly =
    common::Error::New("this engine does not change the data folder (it belongs to the app's engine)");

common::Error NoDataFolder() { return common::Error::New("no data folder"); }

}  // namespace tapmill::core
