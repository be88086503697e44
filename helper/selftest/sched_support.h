// Test items of the posting cases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helper/service/sched_items.h"

namespace tapmill::helper::selftest::SelfTest {

// An item with `seq` and `at` whose request holds exactly `ev` (the kind), `seq` and `at`.
service::SchedItem Item(uint64_t seq, uint64_t at, std::string_view kind);

}  // namespace tapmill::helper::selftest::SelfTest
