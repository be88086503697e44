// Legacy recordings from users' hands: any bytes must give a recording or an error, within
// bounded memory and time, with no sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/tapmill/importer/dravle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = tapmill::importer::ConvertDravle(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.Err.ok() && c.Recording.Events) {
    // A converted recording is always one the engine's normaliser accepts.
    if (c.Recording.Normalize()) __builtin_trap();
  }
  return 0;
}
