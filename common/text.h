// Text formats shared by both programs: Go-compatible quoting, durations and float text,
// base64, hex and UTF-8 helpers.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tapmill::common {

// Go's %q / strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, other control characters
// and invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN / \UNNNNNNNN (U+2028 -> \u2028),
// printable Unicode left raw.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "1h0m5s", "2m3.5s", "250ms", "1.5µs", "42ns", "0s", "-1.5s".
std::string FormatDuration(int64_t ns);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs μs ms s m h.
// Errors read as Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`.
Result<int64_t> ParseDuration(std::string_view s);

// Go's strconv.FormatFloat(f, fmt, prec, bitSize) for fmt in 'e', 'E', 'f', 'g', 'G';
// prec -1 means the shortest text that round-trips at that bit size (32 or 64).
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

// Go's %v of a float64 (strconv 'g', shortest): 1e+21, 1e-07, 0.5, 100, -0, NaN, +Inf, -Inf.
std::string FormatFloatV(double f);

// The JSON text of a finite float as Go's encoder writes it: shortest round trip at `bit_size`,
// plain notation from 1e-6 up to 1e21, exponent form outside it with no leading zero in a
// negative exponent ("1e-7", "1.5e-8", "1e-10") and at least two digits in a positive one
// ("1e+21").
// -0.0 gives "-0". The caller refuses NaN and infinities.
std::string JsonFloat(double f, int bit_size = 64);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Strict: padding required, no whitespace, canonical trailing bits.
// Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// Go-lenient (Go's StdEncoding.DecodeString): as strict, but '\r' and '\n' anywhere are skipped
// and the unused low bits of the last quantum may be non-zero.
Result<std::string> Base64DecodeLenient(std::string_view text);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Accepts either case; errors "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// UTF-8 helpers.
bool ValidUTF8(std::string_view s);
// Every byte that does not begin a valid UTF-8 sequence becomes one U+FFFD, as Go's JSON
// decoder does (unlike strings.ToValidUTF8, runs of bad bytes are not merged).
std::string ToValidUTF8(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a
// multi-byte character (cuts back to the last whole character).
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// Decodes one rune at s[i]; returns the rune (U+FFFD for an invalid byte) and sets `size`
// (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Go's strings.EqualFold (Unicode simple folding; ASCII fast path).
bool EqualFold(std::string_view a, std::string_view b);

// Splits on a separator; an empty input gives one empty field, as Go's strings.Split.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Trims ASCII and Unicode white space from both ends (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// Lexical cleaning of a slash-separated path (Go's path.Clean): repeated slashes, "." and a
// ".." with a name before it go; a rooted path stays rooted ("/.." is "/"); an empty result is ".".
std::string CleanPath(std::string_view path);

namespace internal {
// Go's time-package quoting for its error texts: '"' and '\\' get a backslash, control and
// non-ASCII bytes are written as \xNN. Shared by ParseDuration and ParseRFC3339.
std::string TimeQuote(std::string_view s);
}  // namespace internal

}  // namespace tapmill::common
