// Recording files from users' hands: any bytes must give a recording or an error, within bounded
// memory and time, with no sanitizer report. A recording that reads must also write, and what it
// writes must read back to the same recording and the same text. The reader's event scanner must
// agree with the token reader on every input: the same recording or the same error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/tapmill/model/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tapmill::model::MarshalRecording;
  using tapmill::model::ParseRecording;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = ParseRecording(input);
  auto by_tokens = tapmill::model::internal::ParseRecordingByTokens(input);
  if (r.ok() != by_tokens.ok()) __builtin_trap();
  if (!r.ok()) {
    if (r.error().Message() != by_tokens.error().Message()) __builtin_trap();
    return 0;
  }
  if (r->Events != by_tokens->Events || r->first_unknown_kind != by_tokens->first_unknown_kind) __builtin_trap();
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
