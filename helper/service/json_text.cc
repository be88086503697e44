#include "helper/service/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/text.h"

namespace tapmill::helper::service {

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t cp = common::DecodeRune(s, i, &size);
    switch (cp) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else if (size == 1 && cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp == 0xFFFD && size == 1) {
          common::AppendRune(out, cp);
        } else {
          out.append(s.substr(i, size));
        }
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string jsonNum(double v) {
  if (!std::isfinite(v)) return "0";
  if (std::round(v) == v && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));  // -0.0 converts to 0
  }
  // The shortest text that reads back as the same double: plain from 1e-4 up to 2^53, where
  // every integer is still exact, exponent form beyond.
  char buf[400];
  const double mag = std::fabs(v);
  const auto format = mag >= 1e-4 && mag < 9007199254740992.0 ? std::chars_format::fixed
                                                               : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, res.ptr);
}

void JObj::key(std::string_view k) {
  if (first) {
    first = false;
  } else {
    text += ',';
  }
  text += '"';
  text += k;
  text += "\":";
}

JObj& JObj::str(std::string_view k, std::string_view value) {
  key(k);
  text += jsonQuote(value);
  return *this;
}

JObj& JObj::integer(std::string_view k, int64_t value) {
  key(k);
  text += std::to_string(value);
  return *this;
}

JObj& JObj::uinteger(std::string_view k, uint64_t value) {
  key(k);
  text += std::to_string(value);
  return *this;
}

JObj& JObj::num(std::string_view k, double value) {
  key(k);
  text += jsonNum(value);
  return *this;
}

JObj& JObj::boolean(std::string_view k, bool value) {
  key(k);
  text += value ? "true" : "false";
  return *this;
}

JObj& JObj::raw(std::string_view k, std::string_view json) {
  key(k);
  text += json;
  return *this;
}

JObj& JObj::strs(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  text += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += jsonQuote(values[i]);
  }
  text += ']';
  return *this;
}

}  // namespace tapmill::helper::service
