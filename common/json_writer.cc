// The Go-compatible JSON writer.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/text.h"

namespace tapmill::common::json {
namespace {

using internal::kSpace;
using internal::Utf8Len;

// 0: written as is; 1: escaped; 2: non-ASCII (checked for validity, U+2028 and U+2029).
template <bool kHtml>
constexpr auto kEscClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' ? 1 : c >= 0x80 ? 2 : 0;
  }
  if (kHtml) t['<'] = t['>'] = t['&'] = 1;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Appends the bytes of s[i] .. at a byte that needs escaping, as Go's encoder escapes it.
// Returns the number of input bytes consumed.
size_t AppendEscape(std::string& out, const unsigned char* p, const unsigned char* e) {
  const unsigned char c = *p;
  if (c < 0x80) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;  // \b and \f short forms as Go 1.22 and later write them
      case '\f': out += "\\f"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
    return 1;
  }
  const size_t n = Utf8Len(p, e);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    return 3;
  }
  out.append(reinterpret_cast<const char*>(p), n);
  return n;
}

template <bool kHtml>
void AppendQuotedT(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  out += '"';
  while (p < e) {
    const auto* q = p;
    while (q < e && kEscClass<kHtml>[*q] == 0) ++q;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    if (q == e) break;
    p = q + AppendEscape(out, q, e);
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view s, bool html) {
  if (html) {
    AppendQuotedT<true>(out, s);
  } else {
    AppendQuotedT<false>(out, s);
  }
}

void Newline(std::string& out, size_t depth, int indent) {
  out += '\n';
  out.append(depth * static_cast<size_t>(indent), ' ');
}

}  // namespace

Writer::Writer(std::string& out, WriteOptions opts) : out_(out), opts_(opts) {}

// Every public method first calls Room with the most it may append before it returns (or calls
// Room again), so nothing working on the text's room outlives it.
void Writer::RoomSlow(size_t n) {
  if (room_user_ == nullptr) return;
  if (out_.capacity() - out_.size() < Lead() + n) {
    for (internal::RoomUser* u = room_user_; u != nullptr; u = u->outer_) u->TextMoves();
  }
  limit_ = RoomLimit();  // the old capacity's when the text is about to move: looked at again
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.first) out_ += ',';
  f.first = false;
  if (opts_.indent > 0) Newline(out_, stack_.size(), opts_.indent);
}

void Writer::BeginObject() {
  Room(1);
  BeforeValue();
  out_ += '{';
  stack_.push_back(Frame{true, true});
  limit_ -= opts_.indent;
}

void Writer::EndObject() {
  Room(0);
  const Frame f = stack_.back();
  stack_.pop_back();
  limit_ += opts_.indent;
  if (!f.first && opts_.indent > 0) Newline(out_, stack_.size(), opts_.indent);
  out_ += '}';
}

void Writer::BeginArray() {
  Room(1);
  BeforeValue();
  out_ += '[';
  stack_.push_back(Frame{false, true});
  limit_ -= opts_.indent;
}

void Writer::EndArray() {
  Room(0);
  const Frame f = stack_.back();
  stack_.pop_back();
  limit_ += opts_.indent;
  if (!f.first && opts_.indent > 0) Newline(out_, stack_.size(), opts_.indent);
  out_ += ']';
}

namespace {

// Short texts that need no escaping are written with one append (member names, enum texts).
constexpr size_t kShort = 64;

bool NeedsNoEscape(std::string_view s, bool html) {
  const auto& cls = html ? kEscClass<true> : kEscClass<false>;
  for (const char c : s) {
    if (cls[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
}

}  // namespace

// A quoted text takes at most six bytes per byte (\u00XX, \ufffd) and its quotes.
void Writer::Key(std::string_view name) {
  Room(6 * name.size() + 4);
  if (opts_.indent == 0 && !after_key_ && !stack_.empty() && name.size() <= kShort &&
      NeedsNoEscape(name, opts_.escape_html)) {
    char buf[kShort + 4];
    char* p = buf;
    Frame& f = stack_.back();
    if (!f.first) *p++ = ',';
    f.first = false;
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, static_cast<size_t>(p - buf));
    after_key_ = true;
    return;
  }
  BeforeValue();
  AppendQuoted(out_, name, opts_.escape_html);
  if (opts_.indent > 0) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Room(6 * s.size() + 2);
  BeforeValue();
  if (s.size() <= kShort && NeedsNoEscape(s, opts_.escape_html)) {
    char buf[kShort + 2];
    buf[0] = '"';
    std::memcpy(buf + 1, s.data(), s.size());
    buf[s.size() + 1] = '"';
    out_.append(buf, s.size() + 2);
    return;
  }
  AppendQuoted(out_, s, opts_.escape_html);
}

void Writer::Int(int64_t v) {
  Room(24);
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  Room(24);
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::Double(double v, int bit_size) {
  Room(32);  // a number takes at most 25 bytes ("-0.0000012345678901234567")
  BeforeValue();
  const bool bad = bit_size == 32 ? !std::isfinite(static_cast<float>(v)) : !std::isfinite(v);
  if (bad) {
    if (!err_) {
      err_ = Error::New(std::string("json: unsupported value: ") +
                        (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
    return;
  }
  // Whole numbers below 2^53 (2^24 for a float32, whose shortest digits of a larger whole number
  // may end in padding zeros) print as their digits in every form; skip the general path.
  const double exact_limit = bit_size == 32 ? 16777216.0 : 9007199254740992.0;
  if (v == std::trunc(v) && std::fabs(v) < exact_limit && !(v == 0 && std::signbit(v))) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  out_ += JsonFloat(v, bit_size);
}

void Writer::Bool(bool v) {
  Room(5);
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Room(4);
  BeforeValue();
  out_ += "null";
}

void Writer::Unsupported(Error err) {
  Room(4);
  BeforeValue();
  if (!err_) err_ = std::move(err);
  out_ += "null";
}

void Writer::RawValue(Value v) {
  struct Open {
    Value v;
    size_t next;
    size_t size;
    bool object;
  };
  std::vector<Open> open;
  auto emit = [&](Value x) {
    switch (x.kind()) {
      case Kind::kNull: Null(); break;
      case Kind::kBool: Bool(x.Bool()); break;
      case Kind::kNumber:
        Room(x.NumberText().size());
        BeforeValue();
        out_ += x.NumberText();
        break;
      case Kind::kString: String(x.Str()); break;
      case Kind::kArray:
        BeginArray();
        open.push_back(Open{x, 0, x.Size(), false});
        break;
      case Kind::kObject:
        BeginObject();
        open.push_back(Open{x, 0, x.Size(), true});
        break;
    }
  };
  emit(v);
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.size) {
      const bool object = o.object;
      open.pop_back();
      if (object) {
        EndObject();
      } else {
        EndArray();
      }
      continue;
    }
    const size_t i = o.next++;
    if (o.object) {
      const Value::Member m = o.v.MemberAt(i);
      Key(m.name);
      emit(m.value);
    } else {
      emit(o.v.At(i));
    }
  }
}

void Writer::RawText(std::string_view json) {
  // Each byte becomes at most six, but for the line breaks and indentation, which make room for
  // themselves and the rest.
  Room(6 * json.size());
  BeforeValue();
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* e = p + json.size();
  const int indent = opts_.indent;
  size_t depth = stack_.size();
  auto newline = [&](size_t d) {
    Room(d * static_cast<size_t>(indent) + 6 * static_cast<size_t>(e - p));
    Newline(out_, d, indent);
  };
  auto skip_space = [&](const unsigned char* q) {
    while (q < e && kSpace[*q]) ++q;
    return q;
  };
  while (p < e) {
    const unsigned char c = *p;
    if (kSpace[c]) {
      ++p;
      continue;
    }
    if (c == '"') {
      // Copy the string byte for byte, escapes and invalid UTF-8 included, as Go compacts a
      // RawMessage: only with HTML escaping on are "<" ">" "&" U+2028 U+2029 escaped.
      out_ += '"';
      ++p;
      while (p < e && *p != '"') {
        if (*p == '\\' && p + 1 < e) {
          out_.append(reinterpret_cast<const char*>(p), 2);
          p += 2;
        } else if (opts_.escape_html && (*p == '<' || *p == '>' || *p == '&')) {
          p += AppendEscape(out_, p, e);
        } else if (opts_.escape_html && *p == 0xE2 && e - p >= 3 && p[1] == 0x80 &&
                   (p[2] == 0xA8 || p[2] == 0xA9)) {
          p += AppendEscape(out_, p, e);
        } else {
          out_ += static_cast<char>(*p++);
        }
      }
      if (p < e) {
        out_ += '"';
        ++p;
      }
      continue;
    }
    if (indent == 0) {
      out_ += static_cast<char>(c);
      ++p;
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const unsigned char close = c == '{' ? '}' : ']';
        const auto* q = skip_space(p + 1);
        if (q < e && *q == close) {
          out_ += static_cast<char>(c);
          out_ += static_cast<char>(close);
          p = q + 1;
          continue;
        }
        out_ += static_cast<char>(c);
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out_ += static_cast<char>(c);
        break;
      case ',':
        out_ += ',';
        newline(depth);
        break;
      case ':':
        out_ += ": ";
        break;
      default:
        out_ += static_cast<char>(c);
    }
    ++p;
  }
}

}  // namespace tapmill::common::json
