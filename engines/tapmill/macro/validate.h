// The macro validator: every problem of a macro as a message, without touching any screen, clock
// or file. The engine refuses to start a macro that does not validate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "engines/tapmill/macro/macro.h"

namespace tapmill::macro {

inline constexpr int kMaxNesting = 16;       // step lists nested deeper are refused
inline constexpr int64_t kMaxSteps = 10000;  // steps in one macro, at every depth
inline constexpr int64_t kMaxLoopCount = 1'000'000;
inline constexpr int64_t kMaxWaitMs = 86'400'000;

struct Validation {
  bool OK = false;                  // no message
  std::vector<std::string> Errors;  // in the order of the walk; left out when empty
  int64_t Steps = 0;                // steps walked, at every depth, disabled ones too
};

template <class M>
void JsonFields(M& m, Validation& v) {
  m("ok", v.OK);
  m("errors", v.Errors, common::json::kOmitEmpty);
  m("steps", v.Steps);
}

// Checks `m`. `stored` (may be null) maps identifiers to the stored macros; when given, call
// targets must be among them or be m's own identifier, and when null they are not looked up.
// Never fails: every problem is a message ("step 3.then.1: no key", "goto \"a\": no such label").
Validation Validate(const std::map<std::string, Macro>* stored, const Macro& m);

}  // namespace tapmill::macro
