// The XML form of property lists, read by a small lenient tokenizer.
//
// Why our own tokenizer: the files come from an older app and from users' hands, and the reader
// must accept what that app accepted: an element whose end tag is missing is closed as needed,
// unknown or malformed entity references stay in the text as written. A strict parser refuses
// such files. The tokenizer never expands a DTD or fetches anything: a <!DOCTYPE ...> is skipped
// as an opaque directive, and only the five standard entities and numeric character references
// are decoded.
//
// Nothing here recurses over the input except element decoding, which the depth limit bounds; the
// tokenizer keeps open elements as views into the input.

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <locale.h>

#include "common/text.h"
#include "common/time.h"
#include "engines/tapmill/importer/plist_internal.h"

namespace tapmill::importer::internal {
namespace {

using common::Error;
using common::Result;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct XmlToken {
  enum class Kind : uint8_t { kStart, kEnd, kText, kOther };  // kOther: comment, PI, directive
  Kind kind = Kind::kOther;
  std::string_view name;  // local name of a start or end element
  std::string text;       // decoded character data
};

class XmlTokenizer {
 public:
  explicit XmlTokenizer(std::string_view data) : data_(data) {}

  // The next token, or false with error() set: "EOF" at the clean end of the input, otherwise a
  // syntax error. After a false every later call returns false.
  bool Next(XmlToken& tok) {
    if (err_) return false;
    if (self_closing_ || closing_) {
      tok.kind = XmlToken::Kind::kEnd;
      tok.name = open_.back();
      open_.pop_back();
      self_closing_ = false;
      if (closing_ && open_.size() <= close_to_) closing_ = false;
      return true;
    }
    if (pos_ >= data_.size()) {
      err_ = open_.empty() ? Error::New("EOF") : Syntax("unexpected EOF");
      return false;
    }
    if (data_[pos_] != '<') return Text(tok);
    if (StartsWith("<!--")) return Skip(tok, pos_ + 4, "-->");
    if (StartsWith("<![CDATA[")) {
      size_t end = data_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return Fail("unexpected EOF in CDATA section");
      tok.kind = XmlToken::Kind::kText;
      tok.name = {};
      tok.text = NormalizeNewlines(data_.substr(pos_ + 9, end - pos_ - 9));
      pos_ = end + 3;
      return true;
    }
    if (StartsWith("<!")) return Directive(tok);
    if (StartsWith("<?")) return Skip(tok, pos_ + 2, "?>");
    if (StartsWith("</")) return EndTag(tok);
    return StartTag(tok);
  }

  const Error& error() const { return err_; }

 private:
  bool StartsWith(std::string_view s) const { return data_.substr(pos_, s.size()) == s; }

  Error Syntax(std::string_view what) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < data_.size(); ++i) line += data_[i] == '\n';
    return common::Newf("XML syntax error on line {}: {}", line, what);
  }
  bool Fail(std::string_view what) {
    err_ = Syntax(what);
    return false;
  }

  bool Skip(XmlToken& tok, size_t from, std::string_view terminator) {
    size_t end = data_.find(terminator, from);
    if (end == std::string_view::npos) return Fail("unexpected EOF");
    pos_ = end + terminator.size();
    tok.kind = XmlToken::Kind::kOther;
    tok.name = {};
    tok.text.clear();
    return true;
  }

  // <!DOCTYPE ...> and other declarations: skipped whole, brackets and quotes respected, nothing
  // inside them is ever interpreted.
  bool Directive(XmlToken& tok) {
    size_t depth = 0;
    char quote = 0;
    for (size_t i = pos_ + 2; i < data_.size(); ++i) {
      const char c = data_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) {
          pos_ = i + 1;
          tok.kind = XmlToken::Kind::kOther;
          tok.name = {};
          tok.text.clear();
          return true;
        }
        --depth;
      }
    }
    return Fail("unexpected EOF");
  }

  static bool IsNameEnd(char c) {
    return IsSpace(c) || c == '/' || c == '>' || c == '=' || c == '<' || c == '"' || c == '\'';
  }

  std::string_view Name() {
    size_t start = pos_;
    while (pos_ < data_.size() && !IsNameEnd(data_[pos_])) ++pos_;
    return data_.substr(start, pos_ - start);
  }

  // Namespaces are ignored: only the part after the prefix counts.
  static std::string_view Local(std::string_view name) {
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
    return name.substr(colon + 1);
  }

  void SkipSpace() {
    while (pos_ < data_.size() && IsSpace(data_[pos_])) ++pos_;
  }

  bool StartTag(XmlToken& tok) {
    ++pos_;  // '<'
    std::string_view name = Name();
    if (name.empty()) return Fail("expected element name after <");
    // Attributes are read only to find the tag's end; values may be quoted or, leniently, bare.
    for (;;) {
      SkipSpace();
      if (pos_ >= data_.size()) return Fail("unexpected EOF");
      const char c = data_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '/') {
        if (pos_ + 1 >= data_.size() || data_[pos_ + 1] != '>') return Fail("expected /> in element");
        pos_ += 2;
        self_closing_ = true;
        break;
      }
      if (Name().empty()) return Fail("expected attribute name in element");
      SkipSpace();
      if (pos_ < data_.size() && data_[pos_] == '=') {
        ++pos_;
        SkipSpace();
        if (pos_ >= data_.size()) return Fail("unexpected EOF");
        const char q = data_[pos_];
        if (q == '"' || q == '\'') {
          size_t end = data_.find(q, pos_ + 1);
          if (end == std::string_view::npos) return Fail("unexpected EOF");
          pos_ = end + 1;
        } else {
          while (pos_ < data_.size() && !IsSpace(data_[pos_]) && data_[pos_] != '>') ++pos_;
        }
      }
    }
    tok.kind = XmlToken::Kind::kStart;
    tok.name = Local(name);
    tok.text.clear();
    open_.push_back(tok.name);
    return true;
  }

  bool EndTag(XmlToken& tok) {
    pos_ += 2;  // "</"
    std::string_view name = Local(Name());
    SkipSpace();
    if (pos_ >= data_.size()) return Fail("unexpected EOF");
    if (data_[pos_] != '>') return Fail("invalid characters between </" + std::string(name) + " and >");
    ++pos_;
    // Close every element opened inside the one this tag names.
    size_t j = open_.size();
    while (j > 0 && open_[j - 1] != name) --j;
    if (j == 0) return Fail("unexpected end element </" + std::string(name) + ">");
    tok.kind = XmlToken::Kind::kEnd;
    tok.name = open_.back();
    tok.text.clear();
    open_.pop_back();
    if (open_.size() > j - 1) {
      closing_ = true;
      close_to_ = j - 1;
    }
    return true;
  }

  static std::string NormalizeNewlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // A character reference's code point, or -1 when it is malformed or names no character.
  static long CharRef(std::string_view body) {
    bool hex = !body.empty() && (body[0] == 'x' || body[0] == 'X');
    if (hex) body.remove_prefix(1);
    if (body.empty() || body.size() > 8) return -1;
    long v = 0;
    for (char c : body) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * (hex ? 16 : 10) + d;
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
    return v;
  }

  bool Text(XmlToken& tok) {
    size_t end = data_.find('<', pos_);
    if (end == std::string_view::npos) end = data_.size();
    std::string_view raw = data_.substr(pos_, end - pos_);
    pos_ = end;
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (c == '\r') {
        out += '\n';
        i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      if (c != '&') {
        out += c;
        ++i;
        continue;
      }
      // Unknown or malformed references are kept as written. Only a short window is searched for
      // the ';', so text full of '&' costs linear time.
      size_t semi = raw.substr(0, i + 13).find(';', i + 1);
      if (semi != std::string_view::npos) {
        std::string_view ref = raw.substr(i + 1, semi - i - 1);
        const char* rep = nullptr;
        if (ref == "lt") rep = "<";
        else if (ref == "gt") rep = ">";
        else if (ref == "amp") rep = "&";
        else if (ref == "apos") rep = "'";
        else if (ref == "quot") rep = "\"";
        if (rep) {
          out += rep;
          i = semi + 1;
          continue;
        }
        if (!ref.empty() && ref[0] == '#') {
          long cp = CharRef(ref.substr(1));
          if (cp >= 0) {
            common::AppendRune(out, static_cast<char32_t>(cp));
            i = semi + 1;
            continue;
          }
        }
      }
      out += '&';
      ++i;
    }
    tok.kind = XmlToken::Kind::kText;
    tok.name = {};
    tok.text = std::move(out);
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;  // open elements, innermost last
  bool self_closing_ = false;           // the start just returned was <x/>: its end comes next
  bool closing_ = false;                // closing elements down to close_to_ open ones
  size_t close_to_ = 0;
  Error err_;
};

Error Wrapped(const Error& tokenizer_error) { return common::Errorf("plist: {}", tokenizer_error); }

class XmlPlist {
 public:
  explicit XmlPlist(std::string_view data) : tz_(data) {}

  Result<PlistValue> Parse() {
    XmlToken tok;
    for (;;) {
      if (!tz_.Next(tok)) return Wrapped(tz_.error());
      if (tok.kind == XmlToken::Kind::kStart && tok.name != "plist") break;
    }
    return Value(std::string(tok.name), 0);
  }

 private:
  Result<PlistValue> Value(const std::string& name, int depth) {
    if (depth > kMaxPlistDepth) return Error::New("plist: nested too deeply");
    XmlToken tok;
    if (name == "dict") {
      PlistDict entries;
      std::string key;  // kept after use: a second value after one key replaces the first
      for (;;) {
        if (!tz_.Next(tok)) return Wrapped(tz_.error());
        if (tok.kind == XmlToken::Kind::kEnd) break;
        if (tok.kind != XmlToken::Kind::kStart) continue;
        if (tok.name == "key") {
          Result<std::string> text = Text();
          if (!text.ok()) return text.error();
          key = std::move(text).value();
          continue;
        }
        Result<PlistValue> v = Value(std::string(tok.name), depth + 1);
        if (!v.ok()) return v.error();
        entries.insert_or_assign(PlistKey(key), std::move(v).value());
      }
      return PlistValue::Dict(std::move(entries));
    }
    if (name == "true" || name == "false") {
      // Skipped by counting, not by recursion: whatever nests inside costs no stack.
      size_t nested = 0;
      for (;;) {
        if (!tz_.Next(tok)) return tz_.error();
        if (tok.kind == XmlToken::Kind::kStart) ++nested;
        if (tok.kind == XmlToken::Kind::kEnd) {
          if (nested == 0) break;
          --nested;
        }
      }
      return PlistValue::Bool(name == "true");
    }
    if (name == "array") {
      PlistArray items;
      for (;;) {
        if (!tz_.Next(tok)) return Wrapped(tz_.error());
        if (tok.kind == XmlToken::Kind::kEnd) break;
        if (tok.kind != XmlToken::Kind::kStart) continue;
        Result<PlistValue> v = Value(std::string(tok.name), depth + 1);
        if (!v.ok()) return v.error();
        items.push_back(std::move(v).value());
      }
      return PlistValue::Array(std::move(items));
    }

    Result<std::string> text = Text();
    if (!text.ok()) return text.error();
    std::string& s = text.value();
    if (name == "key" || name == "string") return PlistValue::String(std::move(s));
    if (name == "data") {
      std::string packed;
      packed.reserve(s.size());
      for (char c : s) {
        if (!IsSpace(c)) packed += c;
      }
      Result<std::string> bytes = common::Base64DecodeLenient(packed);
      if (!bytes.ok()) return bytes.error();
      return PlistValue::Data(std::move(bytes).value());
    }
    if (name == "date") {
      Result<common::Time> t = common::ParseRFC3339(common::TrimSpace(s));
      if (!t.ok()) return t.error();
      return PlistValue::Date(*t);
    }
    if (name == "real") {
      Result<double> d = ParseFloat64(common::TrimSpace(s));
      if (!d.ok()) return d.error();
      return PlistValue::Real(*d);
    }
    if (name == "integer") {
      Result<int64_t> i = ParseDecimalInt64(common::TrimSpace(s));
      if (!i.ok()) return i.error();
      return PlistValue::Integer(*i);
    }
    return common::Newf("plist: unknown element <{}>", name);
  }

  // The character data up to the current element's end, comments and instructions ignored.
  Result<std::string> Text() {
    std::string out;
    XmlToken tok;
    for (;;) {
      if (!tz_.Next(tok)) return Wrapped(tz_.error());
      switch (tok.kind) {
        case XmlToken::Kind::kEnd: return out;
        case XmlToken::Kind::kStart: return common::Newf("plist: unexpected <{}>", tok.name);
        case XmlToken::Kind::kText: out += tok.text; break;
        case XmlToken::Kind::kOther: break;
      }
    }
  }

  XmlTokenizer tz_;
};

Error NumError(std::string_view fn, std::string_view s, std::string_view why) {
  return common::Newf("strconv.{}: parsing {}: {}", fn, common::Quote(s), why);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether s (after an optional sign) is a decimal or hexadecimal floating-point literal in Go's
// grammar without underscores: digits with an optional point, then an exponent (required for
// hexadecimal mantissas).
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() >= i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto digit = hex ? IsHexDigit : IsDigit;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  const char e = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] == e || s[i] == e - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

Result<PlistValue> ParseXmlPlist(std::string_view data) {
  if (data.size() > kMaxPlistBytes) return Error::New("plist: file too large");
  return XmlPlist(data).Parse();
}

Result<int64_t> ParseDecimalInt64(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError("ParseInt", orig, "invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (!IsDigit(c)) return NumError("ParseInt", orig, "invalid syntax");
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return NumError("ParseInt", orig, "value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<double> ParseFloat64(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (common::EqualFold(body, "inf") || common::EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (body.size() == s.size() && common::EqualFold(body, "nan")) return std::nan("");
  if (!FloatSyntax(s)) return NumError("ParseFloat", s, "invalid syntax");
  // strtod in the C locale, so a process locale with a decimal comma cannot change the result.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text(s);
  errno = 0;
  double v = strtod_l(text.c_str(), nullptr, c_locale);
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  return v;
}

}  // namespace tapmill::importer::internal
