// Recording files from users' hands: any bytes must give a recording or an error, within bounded
// memory and time, with no sanitizer report. A recording that reads must also write, and what it
// writes must read back to the same recording and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/tapmill/model/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tapmill::model::MarshalRecording;
  using tapmill::model::ParseRecording;
  auto r = ParseRecording(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  if (!r->Events) __builtin_trap();
  auto text = MarshalRecording(*r, /*indent=*/true);
  if (!text.ok()) __builtin_trap();
  auto back = ParseRecording(*text);
  if (!back.ok()) __builtin_trap();
  if (*back->Events != *r->Events || back->ID != r->ID || back->Name != r->Name || back->Source != r->Source ||
      back->OS != r->OS) {
    __builtin_trap();
  }
  auto again = MarshalRecording(*back, /*indent=*/true);
  if (!again.ok() || *again != *text) __builtin_trap();
  return 0;
}
