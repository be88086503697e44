#include "engines/tapmill/service/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.h"

namespace tapmill::service {

const common::Error ErrHelp = common::Error::New("flag: help requested");

namespace {

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` equals the lower-case `word` in any letter case.
bool FoldedEquals(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != word[i]) return false;
  }
  return true;
}

// Go's rule for digit separators in number literals: an underscore stands only between two
// digits, or between a base prefix (0b, 0o, 0x) and a digit. `s` may start with a sign.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // What came last: '^' the start, '0' a digit or base prefix, '_' an underscore, '!' other.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Whether all of `s` is a floating-point number as Go reads one: an optional sign, then decimal
// digits with an optional point and an optional exponent (e), or 0x and hexadecimal digits with
// an optional point and a required binary exponent (p); at least one digit; the exponent has at
// least one decimal digit after its optional sign; separators as UnderscoresOK allows. No blank
// or other character before or after.
bool FloatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool dot = false, digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (dot) break;
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return s.find('_') == std::string_view::npos || UnderscoresOK(s);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> complain)
    : name_(std::move(name)), complain_(std::move(complain)) {}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  bools_.push_back(std::make_unique<bool>(def));
  flags_[name] = Flag{Kind::kBool, usage, def ? "true" : "", bools_.back().get()};
  return bools_.back().get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  flags_[name] = Flag{Kind::kInt, usage, def ? std::to_string(def) : "", ints_.back().get()};
  return ints_.back().get();
}

double* FlagSet::Float(const std::string& name, double def, const std::string& usage) {
  floats_.push_back(std::make_unique<double>(def));
  flags_[name] = Flag{Kind::kFloat, usage, def != 0 ? common::FormatFloatV(def) : "", floats_.back().get()};
  return floats_.back().get();
}

int64_t* FlagSet::Duration(const std::string& name, int64_t def_ns, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>(def_ns));
  flags_[name] = Flag{Kind::kDuration, usage, def_ns ? common::FormatDuration(def_ns) : "", ints_.back().get()};
  return ints_.back().get();
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  flags_[name] = Flag{Kind::kString, usage, def.empty() ? "" : common::Quote(def), strings_.back().get()};
  return strings_.back().get();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* type = "";
    switch (f.kind) {
      case Kind::kBool: type = ""; break;
      case Kind::kInt: type = "int"; break;
      case Kind::kFloat: type = "float"; break;
      case Kind::kDuration: type = "duration"; break;
      case Kind::kString: type = "string"; break;
    }
    if (*type) line += std::string(" ") + type;
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f.usage;
    for (size_t i = 0; (i = usage.find('\n', i)) != std::string::npos; i += 6) usage.replace(i, 1, "\n    \t");
    line += usage;
    if (!f.def_text.empty()) line += fmt::format(" (default {})", f.def_text);
    out += line + "\n";
  }
  return out;
}

common::Error FlagSet::Fail(std::string message) {
  if (complain_) complain_(message + "\n" + Usage());
  return common::Error::New(std::move(message));
}

common::Error FlagSet::Set(Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::kBool: {
      auto v = ParseBoolText(text);
      if (!v.ok()) return v.error();
      *static_cast<bool*>(f.value) = *v;
      return {};
    }
    case Kind::kInt: {
      auto v = ParseIntBase0(text);
      if (!v.ok()) return v.error();
      *static_cast<int64_t*>(f.value) = *v;
      return {};
    }
    case Kind::kFloat: {
      auto v = ParseFloatText(text);
      if (!v.ok()) return v.error();
      *static_cast<double*>(f.value) = *v;
      return {};
    }
    case Kind::kDuration: {
      auto v = common::ParseDuration(text);
      if (!v.ok()) return v.error();
      *static_cast<int64_t*>(f.value) = *v;
      return {};
    }
    case Kind::kString:
      *static_cast<std::string*>(f.value) = std::string(text);
      return {};
  }
  return {};
}

common::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (complain_) complain_(Usage());
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (has_value) {
        if (common::Error e = Set(f, value)) {
          return Fail(fmt::format("invalid boolean value {} for -{}: {}", common::Quote(value), name, e));
        }
      } else {
        *static_cast<bool*>(f.value) = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    if (common::Error e = Set(f, value)) {
      return Fail(fmt::format("invalid value {} for flag -{}: {}", common::Quote(value), name, e));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

common::Result<std::vector<std::string>> ParseInterleaved(FlagSet& fs, std::vector<std::string> words) {
  std::vector<std::string> positional;
  for (;;) {
    if (common::Error e = fs.Parse(words)) return e;
    const std::vector<std::string>& rest = fs.Args();
    if (rest.empty()) return positional;
    positional.push_back(rest.front());
    words.assign(rest.begin() + 1, rest.end());
  }
}

common::Result<int64_t> ParseIntBase0(std::string_view s) {
  const common::Error parse = common::Error::New("parse error");
  const common::Error range = common::Error::New("value out of range");
  std::string_view u = s;
  bool neg = false;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
    neg = u[0] == '-';
    u.remove_prefix(1);
  }
  if (u.empty()) return parse;
  // The base from the prefix: 0b, 0o, 0x (each needs a digit place behind it), else a leading 0
  // means octal.
  unsigned base = 10;
  std::string_view digits = u;
  if (u[0] == '0') {
    const char c = Lower(u.size() >= 3 ? u[1] : '\0');
    if (c == 'b' || c == 'o' || c == 'x') {
      base = c == 'b' ? 2 : c == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return parse;
    }
    if (d >= base) return parse;
    // Go gives up at the first digit that takes the value past 64 bits, before looking further.
    if (__builtin_mul_overflow(n, base, &n) || __builtin_add_overflow(n, d, &n)) return range;
  }
  if (underscores && !UnderscoresOK(u)) return parse;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg ? n > kLimit : n >= kLimit) return range;
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

common::Result<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return common::Error::New("parse error");
}

common::Result<double> ParseFloatText(std::string_view s) {
  const common::Error parse = common::Error::New("parse error");
  // "inf", "infinity" (either with a sign) and "nan" (without one), in any letter case, and
  // nothing after them.
  if (!s.empty()) {
    std::string_view t = s;
    double sign = 1;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    if (FoldedEquals(t, "inf") || FoldedEquals(t, "infinity")) return sign * HUGE_VAL;
    if (t.size() == s.size() && FoldedEquals(t, "nan")) return std::nan("");
  }
  if (!FloatSyntaxOK(s)) return parse;
  // The syntax is Go's; the value is the C library's correctly rounded reading of the same
  // digits (hexadecimal ones included) without the separators.
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return parse;
  if (errno == ERANGE && std::isinf(v)) return common::Error::New("value out of range");
  return v;
}

std::string Cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Table::Flush() {
  std::vector<std::vector<std::string_view>> cells(lines_.size());
  std::vector<std::string_view> tails(lines_.size());
  std::vector<size_t> widths;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view l = lines_[i];
    size_t tab;
    while ((tab = l.find('\t')) != std::string_view::npos) {
      cells[i].push_back(l.substr(0, tab));
      l.remove_prefix(tab + 1);
    }
    tails[i] = l;
    for (size_t c = 0; c < cells[i].size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], CodePoints(cells[i][c]));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    for (size_t c = 0; c < cells[i].size(); ++c) {
      out += cells[i][c];
      out.append(widths[c] + 2 - CodePoints(cells[i][c]), ' ');
    }
    out += tails[i];
    out += '\n';
  }
  lines_.clear();
  return out;
}

}  // namespace tapmill::service
