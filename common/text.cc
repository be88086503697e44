#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tapmill::common {

namespace {

struct CodeRange {
  char32_t lo, hi;
};
struct FoldRange {
  char32_t lo, hi;
  int stride;
  int delta;
};
#include "common/unicode_tables.inc"

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const CodeRange& c) { return v < c.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= std::prev(it)->hi;
}

// The representative of r's simple case folding class: two runes are equal under folding
// exactly when their representatives are.
char32_t FoldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), r,
                             [](char32_t v, const FoldRange& f) { return v < f.lo; });
  if (it == std::begin(kFoldRanges)) return r;
  const FoldRange& f = *std::prev(it);
  if (r > f.hi || (r - f.lo) % static_cast<char32_t>(f.stride) != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + f.delta);
}

// Go's unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string internal::TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      size_t size = 1;
      if (c >= 0x80) DecodeRune(s, i, &size);
      for (size_t j = 0; j < size; ++j) AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
      i += size;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

// ---- UTF-8 ---------------------------------------------------------------------------------

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  if (i >= s.size()) {
    *size = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char c0 = p[0];
  *size = 1;
  if (c0 < 0x80) return c0;
  // Go's rules: no overlong forms, no surrogates, nothing above U+10FFFF.
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kRuneError;
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2)) return kRuneError;
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kRuneError;
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return kRuneError;
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeRune(s, i, &size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the pending run of valid bytes
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    if (DecodeRune(s, i, &size) == kRuneError && size == 1) {
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + 1;
    }
    i += size;
  }
  out.append(s.substr(run));
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Only a character starting in the last three bytes before the cut can straddle it.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const size_t start = max_bytes - back;
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;
    size_t size;
    DecodeRune(s, start, &size);
    if (start + size > max_bytes) return s.substr(0, start);
    break;
  }
  return s.substr(0, max_bytes);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (ca != cb && FoldKey(ca) != FoldKey(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t sa, sb;
    const char32_t ra = DecodeRune(a, i, &sa);
    const char32_t rb = DecodeRune(b, j, &sb);
    if (ra != rb && FoldKey(ra) != FoldKey(rb)) return false;
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t first = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = DecodeRune(s, i, &size);
    if (!IsSpace(r) || (r == kRuneError && size == 1)) {
      if (first == s.size()) first = i;
      end = i + size;
    }
    i += size;
  }
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, end - first);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// ---- Quoting -------------------------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t width;
    const char32_t r = DecodeRune(s, i, &width);
    if (width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHexDigits(out, r, 4);
        } else {
          out += "\\U";
          AppendHexDigits(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// ---- Durations -----------------------------------------------------------------------------

namespace {

// Writes v / 10^prec's fraction (".125", trailing zeros and an empty fraction omitted) in front
// of position w of buf; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  char buf[40];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000'000'000) {
    int prec;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error::New("time: invalid duration " + internal::TimeQuote(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored, as Go does.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + internal::TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1'000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000;
    else if (unit_text == "m") unit = 60'000'000'000;
    else if (unit_text == "h") unit = 3'600'000'000'000;
    else {
      return Error::New("time: unknown unit " + internal::TimeQuote(unit_text) + " in duration " + internal::TimeQuote(orig));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return static_cast<int64_t>(0 - d);  // d <= 2^63: wraps to INT64_MIN at the limit
  if (d > kLimit - 1) return invalid();
  return static_cast<int64_t>(d);
}

// ---- Floats --------------------------------------------------------------------------------

namespace {

template <class F>
std::string ToChars(F v, std::chars_format cf, int prec) {
  // Fixed notation of a double needs up to 309 integer digits plus the requested fraction.
  std::string buf(static_cast<size_t>(std::max(prec, 0)) + 400, '\0');
  std::to_chars_result r = prec < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), v, cf)
                                    : std::to_chars(buf.data(), buf.data() + buf.size(), v, cf, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Fixed notation with the shortest round-trip digits, as Go's 'f' with precision -1: the digits
// are padded with zeros ("123456789012345680000"). to_chars would write the exact value of a
// number too large to have a fraction (...683968), which round-trips but is not Go's text.
template <class F>
std::string ShortestFixed(F v) {
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)dd
  std::string out;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp = 0;
  const char* exp_begin = s.data() + e + 1 + (s[e + 1] == '+');
  std::from_chars(exp_begin, s.data() + s.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

template <class F>
std::string FormatFloatT(F v, char fmt, int prec) {
  const char lower = static_cast<char>(fmt | 0x20);
  std::string out;
  if (lower == 'e') {
    out = ToChars(v, std::chars_format::scientific, prec);
  } else if (lower == 'f') {
    out = prec < 0 ? ShortestFixed(v) : ToChars(v, std::chars_format::fixed, prec);
  } else if (lower == 'g') {
    if (prec >= 0) {
      out = ToChars(v, std::chars_format::general, prec);
    } else {
      // Shortest digits; exponent form when the exponent is below -4 or at least 6 (Go's
      // rule for the shortest %g, which differs from C's).
      out = ToChars(v, std::chars_format::scientific, -1);
      const size_t e = out.find('e');
      const int exp = std::atoi(out.c_str() + e + 1);
      if (exp >= -4 && exp < 6) out = ToChars(v, std::chars_format::fixed, -1);
    }
  } else {
    return std::string("%") + fmt;  // Go's text for an unknown format
  }
  if (fmt == 'E' || fmt == 'G') std::replace(out.begin(), out.end(), 'e', 'E');
  return out;
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bit_size) {
  if (bit_size == 32) {
    const float v = static_cast<float>(f);
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // With an explicit precision the digits of the float's exact value are wanted; the double
    // holding that value gives the same digits.
    if (prec >= 0) return FormatFloatT(static_cast<double>(v), fmt, prec);
    return FormatFloatT(v, fmt, prec);
  }
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return FormatFloatT(f, fmt, prec);
}

std::string FormatFloatV(double f) { return FormatFloat(f, 'g', -1, 64); }

namespace {

// Go's encoder writes a negative exponent without its leading zero ("1e-7", "1.5e-8"), unlike
// strconv and %v ("1e-07"); positive exponents keep theirs ("1e+21").
std::string TrimExponentZero(std::string s) {
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

}  // namespace

std::string JsonFloat(double f, int bit_size) {
  if (bit_size != 32 && std::isfinite(f)) {
    // The writer's hot path: shortest digits straight into a stack buffer.
    // Below 2^53 to_chars' fixed form has the shortest digits; above it, see ShortestFixed.
    const double a = std::fabs(f);
    const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    if (exp_form || a < 9007199254740992.0) {
      char buf[64];
      const auto r =
          std::to_chars(buf, buf + sizeof buf, f, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
      if (r.ec == std::errc()) {
        std::string out(buf, r.ptr);
        return exp_form ? TrimExponentZero(std::move(out)) : out;
      }
    }
  }
  char fmt = 'f';
  if (bit_size == 32) {
    const float a = std::fabs(static_cast<float>(f));
    if (a != 0 && (a < 1e-6f || a >= 1e21f)) fmt = 'e';
  } else {
    const double a = std::fabs(f);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  }
  std::string out = FormatFloat(f, fmt, -1, bit_size);
  return fmt == 'e' ? TrimExponentZero(std::move(out)) : out;
}

// ---- Base64 and hex ------------------------------------------------------------------------

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(size_t at) { return Newf("illegal base64 data at input byte {}", at); }

// Go's decoder quantum by quantum, so that error offsets match Go's. `strict`: no line breaks
// skipped and the unused low bits of the last quantum must be zero.
Result<std::string> DecodeBase64(std::string_view src, bool strict) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  auto newline = [&](size_t i) { return !strict && (src[i] == '\n' || src[i] == '\r'); };
  size_t si = 0;
  while (si < src.size()) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    std::optional<size_t> trailing;  // offset of garbage after the padding
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return CorruptBase64(si - j);  // padding is required
      }
      const unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      const int v = Base64Value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (newline(si - 1)) {
        --j;  // the loop's ++j brings it back
        continue;
      }
      if (in != '=') return CorruptBase64(si - 1);
      if (j < 2) return CorruptBase64(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(si)) ++si;
        if (si == src.size()) return CorruptBase64(src.size());
        if (src[si] != '=') return CorruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      if (si < src.size()) trailing = si;
      dlen = j;
      break;
    }
    const uint32_t val = (uint32_t(dbuf[0]) << 18) | (uint32_t(dbuf[1]) << 12) | (uint32_t(dbuf[2]) << 6) |
                         uint32_t(dbuf[3]);
    const char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
    if (dlen == 4) {
      out += b0;
      out += b1;
      out += b2;
    } else if (dlen == 3) {
      if (strict && b2 != 0) return CorruptBase64(si - 1);
      out += b0;
      out += b1;
    } else {  // 2
      if (strict && (b1 != 0 || b2 != 0)) return CorruptBase64(si - 2);
      out += b0;
    }
    if (trailing) return CorruptBase64(*trailing);
  }
  return out;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError: "%#U" of the byte taken as a rune.
Error InvalidHexByte(unsigned char c) {
  std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (IsPrint(c)) {
    msg += " '";
    AppendRune(msg, c);
    msg += '\'';
  }
  return Error::New(std::move(msg));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) { return DecodeBase64(text, true); }
Result<std::string> Base64DecodeLenient(std::string_view text) { return DecodeBase64(text, false); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const unsigned char p = static_cast<unsigned char>(text[j - 1]);
    const unsigned char q = static_cast<unsigned char>(text[j]);
    const int a = HexValue(p), b = HexValue(q);
    if (a < 0) return InvalidHexByte(p);
    if (b < 0) return InvalidHexByte(q);
    out += static_cast<char>((a << 4) | b);
  }
  if (text.size() % 2 == 1) {
    // An invalid character is the earlier problem, reported before the odd length.
    const unsigned char last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) return InvalidHexByte(last);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace tapmill::common
