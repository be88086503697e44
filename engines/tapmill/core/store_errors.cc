#include "engines/tapmill/core/store_errors.h"

namespace tapmill::core {

common::Error NoDataFolder() { return common::Error::New("no data folder"); }

}  // namespace tapmill::core
