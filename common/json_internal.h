// Pieces shared by the JSON reader and writer; not part of the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tapmill::common::json::internal {

// JSON white space.
inline constexpr auto kSpace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80, p < e), or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF included), as Go's decoder judges it.
inline size_t Utf8Len(const unsigned char* p, const unsigned char* e) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (e - p >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace tapmill::common::json::internal
