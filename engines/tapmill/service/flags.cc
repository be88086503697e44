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
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return parse;
  int base = 10;
  bool prefixed = false;
  if (t[0] == '0' && t.size() > 1) {
    char c = static_cast<char>(t[1] | 0x20);
    if (c == 'x') {
      base = 16, t.remove_prefix(2), prefixed = true;
    } else if (c == 'b') {
      base = 2, t.remove_prefix(2), prefixed = true;
    } else if (c == 'o') {
      base = 8, t.remove_prefix(2), prefixed = true;
    } else {
      base = 8, t.remove_prefix(1);
    }
  }
  // Underscores may only separate digits, and only with a base prefix or a leading 0.
  bool allow_underscore = base != 10;
  if (t.empty() && !prefixed) return parse;
  if (t.empty()) return parse;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
  bool range = false;
  char prev = prefixed ? '_' : '0';  // a prefix counts as a separator position
  if (prefixed) prev = 'p';
  for (size_t k = 0; k < t.size(); ++k) {
    char c = t[k];
    if (c == '_') {
      if (!allow_underscore || prev == '_' || k + 1 == t.size()) return parse;
      prev = '_';
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return parse;
    }
    if (d >= base) return parse;
    prev = c;
    if (!range) {
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (v > limit) range = true;
    }
  }
  if (range) return common::Error::New("value out of range");
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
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
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') return parse;
  std::string t;
  for (char c : s) {
    if (c != '_') t.push_back(c);
  }
  // Go reads "inf", "infinity" and "nan" in any case, signs on the first two; strtod agrees.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return parse;
  if (errno == ERANGE && std::isinf(v)) return common::Error::New("value out of range");
  return v;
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
