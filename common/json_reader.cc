// The JSON reader: one pass over the text with an explicit stack into a compact document, and
// the pull reader that applies the same rules token by token.
//
// Document layout. Every value is one 32-bit word. A word without the top bit is the byte offset
// of a scalar in the source (its kind follows from its first byte; its end is found again by
// scanning, which is cheap for numbers, literals and strings without escapes). A word with the
// top bit indexes an Ext record: containers (source span, first child, count) and strings that
// needed decoding (source span, decoded text in the pool). The children of a container sit next
// to each other in `nodes` (members as name, value pairs), so At(i) and MemberAt(i) are O(1);
// they are gathered on a scratch stack while the container is open and moved into place when it
// closes. A typical object of small members costs about 4 bytes per member plus 16 per object.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_internal.h"
#include "common/page_faulter.h"
#include "common/text.h"

namespace tapmill::common::json {
namespace {

using internal::kSpace;
using internal::Utf8Len;

constexpr uint32_t kExtBit = 0x80000000u;
constexpr size_t kMaxText = 0x7fffffffu;

struct Ext {
  uint32_t begin;  // source span [begin, end)
  uint32_t end;
  uint32_t a;  // container: index of the first child in nodes; string: pool offset
  uint32_t b;  // container: element or member count; string: decoded length
};

// Append-only array of trivially copyable entries. Small documents grow it with realloc. For
// large ones the whole worst case is reserved up front as address space only (pages are
// committed as they are written, in huge pages where the kernel offers them), so the array
// never moves or holds two copies, and the page faults of a 100 MB document stay few.
template <class T>
class Buf {
 public:
  static_assert(std::is_trivially_copyable_v<T>);
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { Release(); }

  // Reserves room for `max_entries` without committing memory; falls back to growing on demand
  // when the address space cannot be had.
  void Reserve(size_t max_entries) {
    const size_t bytes = (max_entries * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, bytes, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
    cap_ = bytes / sizeof(T);
    mapped_ = bytes;
    faulter_ = std::make_unique<PageFaulter>(p, static_cast<char*>(p) + bytes);
    next_report_ = kReportEvery;
  }

  size_t size() const { return size_; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& v) {
    if (size_ == cap_) Grow(size_ + 1);
    if (size_ >= next_report_) Report();
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (cap_ - size_ < n) Grow(size_ + n);
    if (size_ + n >= next_report_) Report(n);
    if (n > 0) std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  void shrink(size_t n) { size_ = n; }

  // Returns the reserved pages past the end to the system.
  void Trim() {
    StopFaulting();
    if (mapped_ == 0) return;
    const size_t used = (size_ * sizeof(T) + kPage - 1) / kPage * kPage;
    if (used < mapped_) {
      munmap(reinterpret_cast<char*>(data_) + used, mapped_ - used);
      mapped_ = used;
      cap_ = used / sizeof(T);
      if (used == 0) data_ = nullptr;
    }
  }

 private:
  static constexpr size_t kHuge = 2u << 20;
  static constexpr size_t kPage = 4096;

  // Entries between reports to the page faulter (about 1 MB).
  static constexpr size_t kReportEvery = (1u << 20) / sizeof(T);

  // Tells the page faulter that `ahead` more entries are about to be written.
  void Report(size_t ahead = 1) {
    if (faulter_) faulter_->Reached(data_ + size_ + ahead);
    next_report_ = size_ + ahead + kReportEvery;
  }
  void StopFaulting() {
    faulter_.reset();
    next_report_ = SIZE_MAX;
  }

  void Grow(size_t need) {
    StopFaulting();
    if (mapped_ != 0) {
      // Cannot happen within the reserved worst case; stay correct regardless.
      T* p = static_cast<T*>(std::malloc(std::max(need, 2 * cap_) * sizeof(T)));
      if (p == nullptr) throw std::bad_alloc();
      std::memcpy(p, data_, size_ * sizeof(T));
      munmap(data_, mapped_);
      mapped_ = 0;
      data_ = p;
      cap_ = std::max(need, 2 * cap_);
      return;
    }
    const size_t cap = std::max<size_t>({need, 2 * cap_, 16});
    T* p = static_cast<T*>(std::realloc(data_, cap * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }
  void Release() {
    StopFaulting();
    if (mapped_ != 0) {
      munmap(data_, mapped_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t mapped_ = 0;  // bytes mapped when reserved with mmap
  // While a large reservation fills: faults its pages in ahead of the writes.
  std::unique_ptr<PageFaulter> faulter_;
  size_t next_report_ = SIZE_MAX;  // size at which to report progress next
};

// Inputs from this size on reserve their worst case as address space.
constexpr size_t kReserveFrom = 1u << 20;

struct DocData {
  std::string owned;
  std::string_view src;
  Buf<uint32_t> nodes;  // nodes[0] is the root
  Buf<Ext> ext;
  std::string pool;  // decoded text of strings with escapes or invalid UTF-8
};

// ---- Character classes and small scanners ----------------------------------------------------

// 0 plain string byte, 1 '"', 2 '\\', 3 control, 4 non-ASCII.
constexpr auto kStrClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 ? 3 : c >= 0x80 ? 4 : c == '"' ? 1 : c == '\\' ? 2 : 0;
  }
  return t;
}();

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the byte as a rune in single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  AppendRune(r, c);
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error SyntaxErr(std::string msg, size_t offset) {
  return Error::New(std::move(msg)).WithPayload(SyntaxError{offset});
}
Error Unexpected(size_t offset) { return SyntaxErr("unexpected end of JSON input", offset); }
Error BadChar(unsigned char c, std::string_view context, size_t offset) {
  return SyntaxErr("invalid character " + QuoteChar(c) + " " + std::string(context), offset);
}
// Where the text ends inside a token, Go's scanner reports what a blank would break there (it
// steps a ' ' at the end of the input), at the text's length.
Error EndsInToken(std::string_view context, size_t size) { return BadChar(' ', context, size); }

// Scanners over src starting at i. Each returns the index just past the token, or npos after
// setting *err.
constexpr size_t npos = std::string_view::npos;

// A string starting at the quote at s[i]. *plain stays true when the text between the quotes is
// its own decoded form (no escapes, valid UTF-8).
size_t ScanString(std::string_view s, size_t i, bool* plain, Error* err) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  const auto* p = b + i + 1;
  *plain = true;
  for (;;) {
    while (p < e && kStrClass[*p] == 0) ++p;
    if (p == e) {
      *err = Unexpected(s.size());
      return npos;
    }
    switch (kStrClass[*p]) {
      case 1:
        return static_cast<size_t>(p + 1 - b);
      case 2: {
        *plain = false;
        if (++p == e) {
          *err = EndsInToken("in string escape code", s.size());
          return npos;
        }
        const unsigned char c = *p;
        if (c == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++p == e) {
              *err = EndsInToken("in \\u hexadecimal character escape", s.size());
              return npos;
            }
            if (HexVal(static_cast<char>(*p)) < 0) {
              *err = BadChar(*p, "in \\u hexadecimal character escape", static_cast<size_t>(p - b));
              return npos;
            }
          }
        } else if (!(c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                     c == 'r' || c == 't')) {
          *err = BadChar(c, "in string escape code", static_cast<size_t>(p - b));
          return npos;
        }
        ++p;
        break;
      }
      case 3:
        *err = BadChar(*p, "in string literal", static_cast<size_t>(p - b));
        return npos;
      default: {
        const size_t n = Utf8Len(p, e);
        if (n == 0) {
          *plain = false;
          ++p;
        } else {
          p += n;
        }
      }
    }
  }
}

int ReadU4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexVal(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Decodes the body of a string already checked by ScanString (without its quotes), as Go's
// decoder does: lone or broken surrogates and each invalid byte become U+FFFD.
void DecodeBody(std::string_view s, std::string& out) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = b[i];
    if (c == '\\') {
      const char k = s[i + 1];
      switch (k) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': break;
        default: out += k; i += 2; continue;
      }
      char32_t r = static_cast<char32_t>(ReadU4(s, i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        const int r2 = ReadU4(s, i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;
        }
      }
      AppendRune(out, r);
    } else if (c < 0x80) {
      size_t j = i + 1;
      while (j < s.size() && b[j] < 0x80 && b[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
    } else {
      const size_t n = Utf8Len(b + i, e);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
    }
  }
}

size_t ScanNumber(std::string_view s, size_t i, Error* err) {
  const size_t n = s.size();
  if (s[i] == '-') {
    if (++i == n) {
      *err = EndsInToken("in numeric literal", n);
      return npos;
    }
  }
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    *err = BadChar(static_cast<unsigned char>(s[i]), "in numeric literal", i);
    return npos;
  }
  if (i < n && s[i] == '.') {
    if (++i == n) {
      *err = EndsInToken("after decimal point in numeric literal", n);
      return npos;
    }
    if (!IsDigit(s[i])) {
      *err = BadChar(static_cast<unsigned char>(s[i]), "after decimal point in numeric literal", i);
      return npos;
    }
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    if (++i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n) {
      *err = EndsInToken("in exponent of numeric literal", n);
      return npos;
    }
    if (!IsDigit(s[i])) {
      *err = BadChar(static_cast<unsigned char>(s[i]), "in exponent of numeric literal", i);
      return npos;
    }
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

// true, false or null at s[i] (whose first letter is already known to be t, f or n).
size_t ScanLiteral(std::string_view s, size_t i, Error* err) {
  const std::string_view word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
  for (size_t k = 1; k < word.size(); ++k) {
    const bool end = i + k == s.size();
    if (end || s[i + k] != word[k]) {
      *err = BadChar(end ? ' ' : static_cast<unsigned char>(s[i + k]),
                     "in literal " + std::string(word) + " (expecting " +
                         QuoteChar(static_cast<unsigned char>(word[k])) + ")",
                     i + k);
      return npos;
    }
  }
  return i + word.size();
}

size_t NumberEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (!(IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
    ++i;
  }
  return i;
}

// ---- Document parser ----------------------------------------------------------------------

class Parser {
 public:
  Parser(DocData& d, std::string_view src, size_t max_depth)
      : d_(d), s_(src), n_(src.size()), max_depth_(max_depth) {}

  // Parses one value. With `whole`, only white space may follow it; otherwise *consumed says
  // where it ended.
  Error Run(bool whole, size_t* consumed) {
    if (n_ >= kReserveFrom) {
      // Every child takes at least two bytes with its separator; every container or decoded
      // string at least two.
      d_.nodes.Reserve(n_ / 2 + 2);
      d_.ext.Reserve(n_ / 2 + 1);
      scratch_.Reserve(n_ / 2 + 2);
    }
    Error err = Scan(whole, consumed);
    d_.nodes.Trim();
    d_.ext.Trim();
    return err;
  }

 private:
  Error Scan(bool whole, size_t* consumed) {
    d_.nodes.push_back(0);  // the root's slot
    size_t i = 0;
    const char* s = s_.data();
    Error err;

  value:
    while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n_) return Unexpected(n_);
    switch (s[i]) {
      case '{': {
        if (Open(i, true, &err)) return err;
        ++i;
        while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
        if (i == n_) return Unexpected(n_);
        if (s[i] == '}') {
          Close(i);
          ++i;
          goto after;
        }
        if (s[i] != '"') return BadChar(static_cast<unsigned char>(s[i]), "looking for beginning of object key string", i);
        goto key;
      }
      case '[':
        if (Open(i, false, &err)) return err;
        ++i;
        while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
        if (i < n_ && s[i] == ']') {
          Close(i);
          ++i;
          goto after;
        }
        goto value;
      case '"':
        if ((i = String(i, &err)) == npos) return err;
        goto after;
      case 't':
      case 'f':
      case 'n': {
        const size_t at = i;
        if ((i = ScanLiteral(s_, i, &err)) == npos) return err;
        Emit(static_cast<uint32_t>(at));
        goto after;
      }
      default: {
        const char c = s[i];
        if (c == '-' || IsDigit(c)) {
          const size_t at = i;
          // Inline fast path for plain integers, the common case.
          size_t j = i + (c == '-');
          if (j < n_ && s[j] >= '1' && s[j] <= '9') {
            ++j;
            while (j < n_ && IsDigit(s[j])) ++j;
            if (j < n_ && (s[j] == '.' || s[j] == 'e' || s[j] == 'E')) j = ScanNumber(s_, i, &err);
          } else {
            j = ScanNumber(s_, i, &err);
          }
          if (j == npos) return err;
          i = j;
          Emit(static_cast<uint32_t>(at));
          goto after;
        }
        return BadChar(static_cast<unsigned char>(c), "looking for beginning of value", i);
      }
    }

  key:
    // s[i] == '"'
    if ((i = String(i, &err)) == npos) return err;
    while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n_) return Unexpected(n_);
    if (s[i] != ':') return BadChar(static_cast<unsigned char>(s[i]), "after object key", i);
    ++i;
    goto value;

  after:
    if (stack_.empty()) {
      if (whole) {
        while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
        if (i != n_) return BadChar(static_cast<unsigned char>(s[i]), "after top-level value", i);
      }
      if (consumed != nullptr) *consumed = i;
      return Error();
    }
    while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n_) return Unexpected(n_);
    if (stack_.back().object) {
      if (s[i] == ',') {
        ++i;
        while (i < n_ && kSpace[static_cast<unsigned char>(s[i])]) ++i;
        if (i == n_) return Unexpected(n_);
        if (s[i] != '"') return BadChar(static_cast<unsigned char>(s[i]), "looking for beginning of object key string", i);
        goto key;
      }
      if (s[i] == '}') {
        Close(i);
        ++i;
        goto after;
      }
      return BadChar(static_cast<unsigned char>(s[i]), "after object key:value pair", i);
    }
    if (s[i] == ',') {
      ++i;
      goto value;
    }
    if (s[i] == ']') {
      Close(i);
      ++i;
      goto after;
    }
    return BadChar(static_cast<unsigned char>(s[i]), "after array element", i);
  }

  struct Frame {
    uint32_t ext;
    uint32_t base;  // scratch size when the container opened
    bool object;
  };

  void Emit(uint32_t word) {
    if (stack_.empty()) {
      d_.nodes[0] = word;
    } else {
      scratch_.push_back(word);
    }
  }

  // Returns true (with *err) when the nesting would go too deep.
  bool Open(size_t i, bool object, Error* err) {
    if (stack_.size() >= max_depth_) {
      *err = BadChar(static_cast<unsigned char>(s_[i]), "exceeded max depth", i);
      return true;
    }
    const auto x = static_cast<uint32_t>(d_.ext.size());
    d_.ext.push_back(Ext{static_cast<uint32_t>(i), 0, 0, 0});
    stack_.push_back(Frame{x, static_cast<uint32_t>(scratch_.size()), object});
    return false;
  }

  void Close(size_t i) {
    const Frame f = stack_.back();
    stack_.pop_back();
    Ext& x = d_.ext[f.ext];
    const size_t count = scratch_.size() - f.base;
    x.end = static_cast<uint32_t>(i + 1);
    x.a = static_cast<uint32_t>(d_.nodes.size());
    x.b = static_cast<uint32_t>(f.object ? count / 2 : count);
    d_.nodes.append(scratch_.data() + f.base, count);
    scratch_.shrink(f.base);
    Emit(f.ext | kExtBit);
  }

  // Scans the string at s_[i] and emits it; returns the index after it or npos.
  size_t String(size_t i, Error* err) {
    const auto* b = reinterpret_cast<const unsigned char*>(s_.data());
    // Fast path: short plain ASCII strings (member names, enum texts).
    size_t j = i + 1;
    while (j < n_ && kStrClass[b[j]] == 0) ++j;
    if (j < n_ && b[j] == '"') {
      Emit(static_cast<uint32_t>(i));
      return j + 1;
    }
    bool plain;
    const size_t end = ScanString(s_, i, &plain, err);
    if (end == npos) return npos;
    if (plain) {
      Emit(static_cast<uint32_t>(i));
      return end;
    }
    const size_t off = d_.pool.size();
    DecodeBody(s_.substr(i + 1, end - i - 2), d_.pool);
    if (d_.pool.size() > 0xffffffffu) {
      *err = Error::New("json: text too large");
      return npos;
    }
    const auto x = static_cast<uint32_t>(d_.ext.size());
    d_.ext.push_back(Ext{static_cast<uint32_t>(i), static_cast<uint32_t>(end), static_cast<uint32_t>(off),
                         static_cast<uint32_t>(d_.pool.size() - off)});
    Emit(x | kExtBit);
    return end;
  }

  DocData& d_;
  std::string_view s_;
  size_t n_;
  size_t max_depth_;
  std::vector<Frame> stack_;
  Buf<uint32_t> scratch_;
};

Error TooLarge() { return Error::New("json: text too large"); }

}  // namespace

struct Document::Impl : DocData {};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::Root() const { return Value(this, 0); }

Result<Document> Document::Parse(std::string text, ParseOptions opts) {
  if (text.size() > kMaxText) return TooLarge();
  Document doc;
  doc.impl_->owned = std::move(text);
  doc.impl_->src = doc.impl_->owned;
  Parser p(*doc.impl_, doc.impl_->src, opts.max_depth);
  if (Error err = p.Run(true, nullptr)) return err;
  return doc;
}

Result<Document> Document::ParseView(std::string_view text, ParseOptions opts) {
  if (text.size() > kMaxText) return TooLarge();
  Document doc;
  doc.impl_->src = text;
  Parser p(*doc.impl_, text, opts.max_depth);
  if (Error err = p.Run(true, nullptr)) return err;
  return doc;
}

// ---- Value -----------------------------------------------------------------------------------

namespace {

struct Ref {
  const DocData* d;
  uint32_t word;
  uint32_t Begin() const { return word & kExtBit ? d->ext[word & ~kExtBit].begin : word; }
  const Ext& X() const { return d->ext[word & ~kExtBit]; }
  bool IsExt() const { return (word & kExtBit) != 0; }
};

Kind KindOf(char c) {
  switch (c) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

// Compares a JSON member name with `name` without regard to case (Go's folding).
bool NameMatches(std::string_view key, std::string_view name) {
  if (key.size() == name.size()) {
    size_t i = 0;
    for (; i < key.size(); ++i) {
      const auto a = static_cast<unsigned char>(key[i]);
      const auto b = static_cast<unsigned char>(name[i]);
      if (a == b) continue;
      if ((a | b) >= 0x80) break;
      if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
    }
    if (i == key.size()) return true;
    return EqualFold(key.substr(i), name.substr(i));
  }
  // Folding can change the byte length only through non-ASCII runes.
  auto ascii = [](std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  };
  if (!ascii(key) && !ascii(name)) return false;
  return EqualFold(key, name);
}

}  // namespace

#define TM_REF Ref{doc_->impl_.get(), doc_->impl_->nodes[index_]}

Kind Value::kind() const {
  if (doc_ == nullptr) return Kind::kNull;
  const Ref r = TM_REF;
  return KindOf(r.d->src[r.Begin()]);
}

bool Value::Bool() const {
  if (doc_ == nullptr) return false;
  const Ref r = TM_REF;
  return !r.IsExt() && r.d->src[r.word] == 't';
}

std::string_view Value::NumberText() const {
  if (kind() != Kind::kNumber) return {};
  const Ref r = TM_REF;
  return r.d->src.substr(r.word, NumberEnd(r.d->src, r.word) - r.word);
}

std::optional<int64_t> Value::Int64() const {
  const std::string_view t = NumberText();
  if (t.empty()) return std::nullopt;
  int64_t v;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::Uint64() const {
  const std::string_view t = NumberText();
  if (t.empty()) return std::nullopt;
  uint64_t v;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::Double() const {
  const std::string_view t = NumberText();
  if (t.empty()) return std::nullopt;
  double v;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow rounds towards zero (Go's ParseFloat accepts it); only overflow is refused.
    const std::string copy(t);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

std::string_view Value::Str() const {
  if (kind() != Kind::kString) return {};
  const Ref r = TM_REF;
  if (r.IsExt()) {
    const Ext& x = r.X();
    return std::string_view(r.d->pool).substr(x.a, x.b);
  }
  const char* p = r.d->src.data() + r.word + 1;
  const char* q = static_cast<const char*>(std::memchr(p, '"', r.d->src.size() - r.word - 1));
  return std::string_view(p, static_cast<size_t>(q - p));
}

size_t Value::Size() const {
  const Kind k = kind();
  if (k != Kind::kArray && k != Kind::kObject) return 0;
  return TM_REF.X().b;
}

Value Value::At(size_t i) const {
  if (kind() != Kind::kArray) return Value();
  const Ext& x = TM_REF.X();
  if (i >= x.b) return Value();
  return Value(doc_, static_cast<uint32_t>(x.a + i));
}

Value::Member Value::MemberAt(size_t i) const {
  if (kind() != Kind::kObject) return Member{};
  const Ext& x = TM_REF.X();
  if (i >= x.b) return Member{};
  const auto k = static_cast<uint32_t>(x.a + 2 * i);
  return Member{Value(doc_, k).Str(), Value(doc_, k + 1)};
}

Value Value::Find(std::string_view name) const {
  if (kind() != Kind::kObject) return Value();
  const DocData* d = doc_->impl_.get();
  const Ext& x = TM_REF.X();
  for (size_t i = x.b; i-- > 0;) {
    const auto k = static_cast<uint32_t>(x.a + 2 * i);
    const uint32_t w = d->nodes[k];
    if (!(w & kExtBit)) {
      // A plain name: compare against the source directly. Its closing quote ends it.
      const char* p = d->src.data() + w + 1;
      size_t j = 0;
      while (j < name.size() && p[j] == name[j] && p[j] != '"') ++j;
      if (j == name.size() && p[j] == '"') return Value(doc_, k + 1);
    }
    if (NameMatches(Value(doc_, k).Str(), name)) return Value(doc_, k + 1);
  }
  return Value();
}

std::string_view Value::Raw() const {
  if (doc_ == nullptr) return {};
  const Ref r = TM_REF;
  const std::string_view s = r.d->src;
  if (r.IsExt()) {
    const Ext& x = r.X();
    return s.substr(x.begin, x.end - x.begin);
  }
  size_t end;
  switch (s[r.word]) {
    case '"': end = static_cast<size_t>(static_cast<const char*>(std::memchr(s.data() + r.word + 1, '"', s.size() - r.word - 1)) - s.data()) + 1; break;
    case 't':
    case 'n': end = r.word + 4; break;
    case 'f': end = r.word + 5; break;
    default: end = NumberEnd(s, r.word);
  }
  return s.substr(r.word, end - r.word);
}

// ---- The binding's direct view ------------------------------------------------------------

internal::Access::Scalar internal::Access::Of(Value v) {
  const DocData* d = v.doc_->impl_.get();
  const uint32_t w = d->nodes[v.index_];
  const char* src = d->src.data();
  if (w & kExtBit) {
    const Ext& x = d->ext[w & ~kExtBit];
    const Kind k = KindOf(src[x.begin]);
    if (k == Kind::kString) return Scalar{k, d->pool.data() + x.a, x.b};
    return Scalar{k, nullptr, 0};
  }
  const Kind k = KindOf(src[w]);
  switch (k) {
    case Kind::kString: {
      // A plain string: its text runs to the next quote.
      const char* p = src + w + 1;
      const auto* q = static_cast<const char*>(std::memchr(p, '"', d->src.size() - w - 1));
      return Scalar{k, p, static_cast<size_t>(q - p)};
    }
    case Kind::kNumber: return Scalar{k, src + w, d->src.size() - w};
    case Kind::kBool: return Scalar{k, src + w, src[w] == 't' ? 4u : 5u};
    default: return Scalar{k, nullptr, 0};
  }
}

uint32_t internal::Access::FirstChild(Value container) {
  const DocData* d = container.doc_->impl_.get();
  return d->ext[d->nodes[container.index_] & ~kExtBit].a;
}

void internal::Access::MatchInOrder(Value object, uint32_t first, size_t members, const std::vector<std::string>& names,
                                    uint32_t* field_of) {
  const DocData* d = object.doc_->impl_.get();
  const char* src = d->src.data();
  const size_t n = d->src.size();
  size_t guess = 0;
  for (size_t i = 0; i < members; ++i) {
    field_of[i] = kUnmatched;
    if (guess >= names.size()) guess = 0;
    const std::string_view name = names[guess];
    const uint32_t w = d->nodes[first + 2 * i];
    bool same;
    if (w & kExtBit) {
      same = Value(object.doc_, first + 2 * static_cast<uint32_t>(i)).Str() == name;
    } else {
      // A plain name: its closing quote ends it, and the text goes on past it.
      const char* p = src + w + 1;
      same = n - w - 1 > name.size() && p[name.size()] == '"';
      for (size_t j = 0; same && j < name.size(); ++j) same = p[j] == name[j];
    }
    if (same) {
      field_of[i] = static_cast<uint32_t>(guess);
      ++guess;
    }
  }
}

#undef TM_REF

// ---- PullReader ------------------------------------------------------------------------------

struct PullReader::Impl {
  enum State : uint8_t { kValue, kArrayFirst, kObjectFirst, kObjectKey, kAfterValue, kDone, kFailed };

  std::string_view src;
  size_t pos = 0;
  ParseOptions opts;
  std::vector<uint8_t> stack;  // 1: object
  State state = kValue;
  std::string_view text;
  std::string scratch;
  Error err;

  Token Fail(Error e) {
    err = std::move(e);
    state = kFailed;
    text = {};
    return Token::kError;
  }
  void SkipSpace() {
    const char* s = src.data();
    pos = static_cast<size_t>(json::SkipSpace(s + pos, s + src.size()) - s);
  }
  // Reads a string at pos into text.
  bool ReadString() {
    // Fast path: plain ASCII up to the closing quote (names, enum texts).
    const auto* b = reinterpret_cast<const unsigned char*>(src.data());
    size_t j = pos + 1;
    while (j < src.size() && kStrClass[b[j]] == 0) ++j;
    if (j < src.size() && b[j] == '"') {
      text = src.substr(pos + 1, j - pos - 1);
      pos = j + 1;
      return true;
    }
    bool plain;
    Error e;
    const size_t end = ScanString(src, pos, &plain, &e);
    if (end == npos) {
      Fail(std::move(e));
      return false;
    }
    if (plain) {
      text = src.substr(pos + 1, end - pos - 2);
    } else {
      scratch.clear();
      DecodeBody(src.substr(pos + 1, end - pos - 2), scratch);
      text = scratch;
    }
    pos = end;
    return true;
  }

  Token Value() {
    SkipSpace();
    if (pos == src.size()) return Fail(Unexpected(pos));
    const char c = src[pos];
    Error e;
    switch (c) {
      case '{':
      case '[':
        if (stack.size() >= opts.max_depth) return Fail(BadChar(static_cast<unsigned char>(c), "exceeded max depth", pos));
        stack.push_back(c == '{');
        ++pos;
        state = c == '{' ? kObjectFirst : kArrayFirst;
        text = {};
        return c == '{' ? Token::kBeginObject : Token::kBeginArray;
      case '"':
        if (!ReadString()) return Token::kError;
        state = kAfterValue;
        return Token::kString;
      case 't':
      case 'f':
      case 'n': {
        const size_t end = ScanLiteral(src, pos, &e);
        if (end == npos) return Fail(std::move(e));
        text = src.substr(pos, end - pos);
        pos = end;
        state = kAfterValue;
        return c == 't' ? Token::kTrue : c == 'f' ? Token::kFalse : Token::kNull;
      }
      default:
        if (c == '-' || IsDigit(c)) {
          // Inline fast path for plain integers, the common case.
          const size_t n = src.size();
          size_t end = pos + (c == '-');
          if (end < n && src[end] >= '1' && src[end] <= '9') {
            ++end;
            while (end < n && IsDigit(src[end])) ++end;
            if (end < n && (src[end] == '.' || src[end] == 'e' || src[end] == 'E')) end = ScanNumber(src, pos, &e);
          } else {
            end = ScanNumber(src, pos, &e);
          }
          if (end == npos) return Fail(std::move(e));
          text = src.substr(pos, end - pos);
          pos = end;
          state = kAfterValue;
          return Token::kNumber;
        }
        return Fail(BadChar(static_cast<unsigned char>(c), "looking for beginning of value", pos));
    }
  }

  Token Name() {
    if (!ReadString()) return Token::kError;
    SkipSpace();
    if (pos == src.size()) return Fail(Unexpected(pos));
    if (src[pos] != ':') return Fail(BadChar(static_cast<unsigned char>(src[pos]), "after object key", pos));
    ++pos;
    state = kValue;
    return Token::kName;
  }

  Token End() {
    stack.pop_back();
    ++pos;
    state = kAfterValue;
    text = {};
    return src[pos - 1] == '}' ? Token::kEndObject : Token::kEndArray;
  }

  Token Next() {
    switch (state) {
      case kFailed: return Token::kError;
      case kDone: return Token::kEnd;
      case kValue: return Value();
      case kArrayFirst:
        SkipSpace();
        if (pos < src.size() && src[pos] == ']') return End();
        return Value();
      case kObjectFirst:
      case kObjectKey:
        SkipSpace();
        if (pos == src.size()) return Fail(Unexpected(pos));
        if (state == kObjectFirst && src[pos] == '}') return End();
        if (src[pos] != '"') return Fail(BadChar(static_cast<unsigned char>(src[pos]), "looking for beginning of object key string", pos));
        return Name();
      case kAfterValue:
        SkipSpace();
        if (stack.empty()) {
          if (pos != src.size()) return Fail(BadChar(static_cast<unsigned char>(src[pos]), "after top-level value", pos));
          state = kDone;
          text = {};
          return Token::kEnd;
        }
        if (pos == src.size()) return Fail(Unexpected(pos));
        if (stack.back()) {
          if (src[pos] == ',') {
            ++pos;
            state = kObjectKey;
            SkipSpace();
            if (pos == src.size()) return Fail(Unexpected(pos));
            if (src[pos] != '"') return Fail(BadChar(static_cast<unsigned char>(src[pos]), "looking for beginning of object key string", pos));
            return Name();
          }
          if (src[pos] == '}') return End();
          return Fail(BadChar(static_cast<unsigned char>(src[pos]), "after object key:value pair", pos));
        }
        if (src[pos] == ',') {
          ++pos;
          return Value();
        }
        if (src[pos] == ']') return End();
        return Fail(BadChar(static_cast<unsigned char>(src[pos]), "after array element", pos));
    }
    return Token::kError;
  }

  // Whether the next token starts a value (not an end, a name or the end of the text). Between
  // array elements it consumes the comma, so values can be read one after another.
  bool AtValue() {
    if (state == kValue) return true;
    if (state == kArrayFirst) {
      SkipSpace();
      return !(pos < src.size() && src[pos] == ']');
    }
    if (state == kAfterValue && !stack.empty() && !stack.back()) {
      SkipSpace();
      if (pos < src.size() && src[pos] == ',') {
        ++pos;
        state = kValue;
        return true;
      }
    }
    return false;
  }
};

PullReader::PullReader(std::string_view text, ParseOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->src = text;
  impl_->opts = opts;
}

PullReader::~PullReader() = default;

PullReader::Token PullReader::Next() { return impl_->Next(); }
std::string_view PullReader::Text() const { return impl_->text; }
size_t PullReader::Offset() const { return impl_->pos; }

void PullReader::SkipCheckedElements(size_t offset) {
  Impl& r = *impl_;
  assert((r.state == Impl::kArrayFirst || r.state == Impl::kAfterValue) && !r.stack.empty() && !r.stack.back());
  assert(offset >= r.pos && offset <= r.src.size());
  r.pos = offset;
  r.state = Impl::kAfterValue;
  r.text = {};
}
const Error& PullReader::error() const { return impl_->err; }

namespace {
Error NoValue(size_t pos) { return Newf("json: no value to read at offset {}", pos); }
}  // namespace

bool PullReader::SkipValue() {
  Impl& r = *impl_;
  if (r.state == Impl::kFailed) return false;
  if (!r.AtValue()) {
    r.err = NoValue(r.pos);
    return false;
  }
  switch (r.Next()) {
    case Token::kBeginObject:
    case Token::kBeginArray: return SkipRest();
    case Token::kError: return false;
    default: return true;
  }
}

bool PullReader::SkipRest() {
  Impl& r = *impl_;
  size_t depth = 1;
  while (depth > 0) {
    switch (r.Next()) {
      case Token::kBeginObject:
      case Token::kBeginArray: ++depth; break;
      case Token::kEndObject:
      case Token::kEndArray: --depth; break;
      case Token::kError: return false;
      // Only reached when no container was open: the caller's misuse, not a syntax error.
      case Token::kEnd: return false;
      default: break;
    }
  }
  return true;
}

Result<Document> PullReader::ReadValue() {
  Impl& r = *impl_;
  if (r.state == Impl::kFailed) return r.err;
  if (!r.AtValue()) {
    r.err = NoValue(r.pos);
    return r.err;
  }
  r.SkipSpace();
  if (r.src.size() - r.pos > kMaxText) {
    r.Fail(TooLarge());
    return r.err;
  }
  Document doc;
  const std::string_view rest = r.src.substr(r.pos);
  Parser p(*doc.impl_, rest, r.opts.max_depth - std::min(r.opts.max_depth, r.stack.size()));
  size_t consumed = 0;
  if (Error err = p.Run(false, &consumed)) {
    // Report offsets in the reader's text.
    if (const SyntaxError* se = As<SyntaxError>(err)) {
      err = Error::New(err.Message()).WithPayload(SyntaxError{se->offset + r.pos});
    }
    r.Fail(err);
    return err;
  }
  doc.impl_->src = rest.substr(0, consumed);
  r.pos += consumed;
  r.state = Impl::kAfterValue;
  r.text = {};
  return doc;
}

}  // namespace tapmill::common::json
