#include "helper/devices/text_chunks.h"

#include <unicode/ubrk.h>
#include <unicode/utypes.h>

#include <memory>

#include "common/text.h"

namespace tapmill::helper::devices {

std::u16string TextChunks::utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t size = 1;
    char32_t r = common::DecodeRune(utf8, i, &size);
    i += size;
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::vector<std::u16string> TextChunks::split(std::u16string_view text, size_t limit) {
  std::vector<std::u16string> chunks;
  if (text.empty()) return chunks;
  // Character boundaries; when ICU cannot help (it never fails for valid arguments) every code
  // unit counts as a character of its own, which is the only cut that needs no knowledge.
  std::vector<size_t> bounds;
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                 static_cast<int32_t>(text.size()), &status);
  std::unique_ptr<UBreakIterator, void (*)(UBreakIterator*)> guard(it, ubrk_close);
  if (U_SUCCESS(status) && it != nullptr) {
    for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
      bounds.push_back(static_cast<size_t>(b));
    }
  } else {
    for (size_t i = 1; i <= text.size(); ++i) bounds.push_back(i);
  }
  std::u16string current;
  size_t start = 0;
  for (size_t end : bounds) {
    std::u16string_view ch = text.substr(start, end - start);
    start = end;
    if (!current.empty() && current.size() + ch.size() > limit) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    current += ch;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace tapmill::helper::devices
