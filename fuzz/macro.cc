// Macros arrive from macros.json and over RPC: decoding, validation and a bounded run on the
// fake environment must end cleanly whatever the document holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "engines/tapmill/macro/fake_env.h"
#include "engines/tapmill/macro/runner.h"
#include "engines/tapmill/macro/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tapmill;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  macro::Macro m;
  if (common::json::DecodeText(in, m)) return 0;
  m.Normalize();
  (void)macro::Validate(nullptr, m);
  (void)common::json::EncodeText(m);
  macro::FakeEnv env;
  env.stop_at = env.now + 200'000'000;  // 200 ms of virtual time bounds every run
  env.macros[m.ID] = m;
  macro::Runner runner(env);
  (void)runner.Run(m);
  return 0;
}
