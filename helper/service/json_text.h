// The helper's own JSON text: every line it writes is built field by field as text, never through
// a general serializer, so the bytes on the wire are exactly the ones the protocol fixes.
//
// All functions are pure and safe for concurrent use; a JObj belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tapmill::helper::service {

// A text as a JSON string literal, quotes included: \t \n \r \" \\ as short escapes, every other
// control character, U+007F, U+2028 and U+2029 as \u%04x (lower-case hex), every other scalar
// itself in UTF-8. The slash is not escaped. Each invalid UTF-8 byte becomes U+FFFD.
std::string jsonQuote(std::string_view s);

// A double as JSON number text: "0" for NaN and infinities; an integral value below 1e15 in
// magnitude as a plain integer (negative zero gives "0"); otherwise the shortest text that reads
// back as the same double, in plain notation from 1e-4 up to 2^53 (1e15 gives 1000000000000000)
// and in exponent form with at least two exponent digits outside it (1e-05, -2.5e-07, 1e+16).
std::string jsonNum(double v);

// An object under construction. The owner writes "{" (and any leading fields) into `text`,
// adds fields through the writers, then appends "}" itself. Keys are fixed ASCII protocol names
// and are not escaped.
struct JObj {
  std::string text;
  bool first = true;

  JObj& str(std::string_view key, std::string_view value);
  JObj& integer(std::string_view key, int64_t value);
  JObj& uinteger(std::string_view key, uint64_t value);
  JObj& num(std::string_view key, double value);
  JObj& boolean(std::string_view key, bool value);
  // Inserts JSON text (an object or array) unchanged.
  JObj& raw(std::string_view key, std::string_view json);
  // An array of strings, "[]" when empty.
  JObj& strs(std::string_view key, const std::vector<std::string>& values);

 private:
  void key(std::string_view k);
};

}  // namespace tapmill::helper::service
