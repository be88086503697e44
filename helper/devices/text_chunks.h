// TextChunks: typed text cut into pieces a single key event can carry, never splitting a
// character (an extended grapheme cluster, as ICU's character break iterator finds them).
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tapmill::helper::devices {

struct TextChunks {
  TextChunks() = delete;
  // The UTF-16 form of UTF-8 text (each invalid byte becomes U+FFFD).
  static std::u16string utf16(std::string_view utf8);
  // Chunks of at most `limit` UTF-16 units, characters in order; a character longer than the
  // limit forms a chunk of its own. An empty text gives no chunks.
  static std::vector<std::u16string> split(std::u16string_view text, size_t limit);
};

}  // namespace tapmill::helper::devices
