// JSON as the engine and its peers exchange it: a non-recursive reader into a compact arena
// document, a pull reader for streaming large inputs, a Go-compatible writer, and declarative
// record binding (one line per field, shared by decoding and encoding).
//
// Reading follows Go's encoding/json: member names match without regard to case, unknown members
// are ignored, a missing member or null leaves a field as it was (null clears lists, maps and
// optionals), the last duplicate wins, a number must fit its field exactly, invalid UTF-8 in
// strings becomes U+FFFD, and nesting deeper than ParseOptions::max_depth (10,000) is refused.
//
// Writing follows Go's encoder: record members in declaration order, map keys sorted, "<" ">" "&"
// U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, floats as JsonFloat (common/text.h),
// NaN and infinities refused with an error, compact or indented by two spaces (no final newline).
//
// Documents are immutable after parsing and may be read from several threads; a Writer and a
// PullReader belong to one thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tapmill::common::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct ParseOptions {
  size_t max_depth = 10000;
};

// Attached as a payload to every syntax error (As<json::SyntaxError>(err)); the message itself
// is Go's text ("invalid character 'x' looking for beginning of value", "unexpected end of JSON
// input", "invalid character '[' exceeded max depth").
struct SyntaxError {
  size_t offset = 0;  // byte offset of the offending byte (the text's length at its end)
};

class Document;
class Writer;
namespace internal {
struct Access;
class RoomUser;
}  // namespace internal

// A view of one value inside a Document; cheap to copy; valid while its Document lives.
// A default-constructed Value is "missing" (what Find returns for an absent member).
class Value {
 public:
  Value() = default;

  bool IsMissing() const { return doc_ == nullptr; }
  Kind kind() const;  // kNull for a missing value
  bool IsNull() const { return kind() == Kind::kNull; }  // true for missing too
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  bool Bool() const;  // false unless a true literal

  // Numbers keep their literal text. Int64/Uint64 succeed only for an integer literal (no
  // fraction, no exponent) that fits; Double only when the value is within float64's range.
  std::string_view NumberText() const;
  std::optional<int64_t> Int64() const;
  std::optional<uint64_t> Uint64() const;
  std::optional<double> Double() const;

  // A string's decoded text (escapes resolved, valid UTF-8).
  std::string_view Str() const;

  // Elements of an array or members of an object (0 otherwise), in document order.
  size_t Size() const;
  Value At(size_t i) const;  // array element; missing when out of range
  struct Member;                    // {name, value}: defined below
  Member MemberAt(size_t i) const;  // object member
  // The last member whose name equals `name` without regard to case (Go's folding); missing when
  // none does. Each JSON member maps to the field it names, so the last one written wins.
  Value Find(std::string_view name) const;

  // The value's exact source text.
  std::string_view Raw() const;

 private:
  friend class Document;
  friend struct internal::Access;
  Value(const Document* d, uint32_t i) : doc_(d), index_(i) {}
  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
};

struct Value::Member {
  std::string_view name;  // decoded
  Value value;
};

// A parsed JSON text. Move-only.
class Document {
 public:
  // Parses text it owns (no copy of the input is made beyond it).
  static Result<Document> Parse(std::string text, ParseOptions opts = {});
  // Parses text the caller keeps alive for the Document's lifetime.
  static Result<Document> ParseView(std::string_view text, ParseOptions opts = {});
  // Texts of 2 GiB and more are refused ("json: text too large").

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value Root() const;

 private:
  friend class Value;
  friend class PullReader;
  friend struct internal::Access;
  Document();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming reader over text the caller keeps alive: one token at a time, no tree. Used for very
// large inputs (recordings) so no second full copy of the data is built. Applies the same syntax,
// depth and UTF-8 rules as Document.
class PullReader {
 public:
  enum class Token : uint8_t {
    kBeginObject, kEndObject, kBeginArray, kEndArray,
    kName,    // an object member's name; Text() holds it
    kString,  // Text() holds the decoded string
    kNumber,  // Text() holds the literal
    kTrue, kFalse, kNull,
    kEnd,     // the whole text was one valid value followed only by white space
    kError,   // error() says why; every later Next() returns kError
  };

  explicit PullReader(std::string_view text, ParseOptions opts = {});
  ~PullReader();

  Token Next();
  // Decoded name/string or number literal of the current token; valid until the next call.
  std::string_view Text() const;
  // Skips the value starting at the next token (after kName: the member's value). Returns
  // false (and sets error()) on a syntax error.
  //
  // SkipValue and ReadValue also work between array elements (they pass the comma), so a loop of
  // ReadValue walks an array. Where no value follows (the array's or object's end, a member
  // name, the end of the text) they consume nothing, set error() to "json: no value to read at
  // offset N" and leave the reader usable: Next() then returns the end token. Syntax errors are
  // final (every later Next() returns kError).
  bool SkipValue();
  // Skips the rest of the object or array whose opening token Next() just returned, through its
  // closing token. Returns false (and sets error()) on a syntax error.
  bool SkipRest();
  // Parses the value starting at the next token into a standalone Document. The Document views
  // the reader's text (no copy), so that text must outlive it; the reader does not.
  Result<Document> ReadValue();
  // For a caller that reads a run of array elements itself (a specialised scanner): continues
  // at `offset` as after an element's last token. Only between elements of the array being
  // read (after kBeginArray or an element's last token, before the array's end), and only over
  // text the caller has checked to be whole elements, each after its separating comma, valid
  // under the rules Next() applies (nesting depth included).
  void SkipCheckedElements(size_t offset);
  size_t Offset() const;  // byte offset of the reader in the text
  const Error& error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first byte at or after p that is not JSON white space (e when there is none). For a
// specialised scanner that reads text beside a PullReader.
inline const char* SkipSpace(const char* p, const char* e) {
  for (;;) {
    if (p == e || static_cast<unsigned char>(*p) > ' ') return p;
    const char c = *p;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return p;
    ++p;
    if constexpr (std::endian::native == std::endian::little) {
      // Indentation: the spaces that follow go up to eight at a time.
      while (e - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t other = w ^ 0x2020202020202020ull;  // nonzero bytes: not a space
        if (other != 0) {
          p += std::countr_zero(other) / 8;
          break;
        }
        p += 8;
      }
    }
  }
}

struct WriteOptions {
  int indent = 0;           // 0 compact; 2 for data files (Go's MarshalIndent(v, "", "  "))
  bool escape_html = true;  // Go's default
};

// Appends JSON text to `out`. Misuse (a key outside an object, unbalanced ends) is a programming
// error; values that cannot be written (NaN, infinities) set error() and write null.
class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions opts = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);  // each invalid UTF-8 byte is written as \ufffd (as Go does)
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v, int bit_size = 64);  // error "json: unsupported value: NaN" (or +Inf, -Inf)
  void Bool(bool v);
  void Null();
  // Writes a parsed value anew in this writer's form: member names and strings written as
  // Key and String write them (decoded, then escaped again: invalid UTF-8 comes out as U+FFFD),
  // number literals kept as written ("2.50"), duplicate members kept. This is not Go's
  // json.RawMessage text; to echo a value byte for byte use RawText(v.Raw()).
  void RawValue(Value v);
  // Inserts text that is already valid JSON, as Go writes a json.RawMessage: white space
  // dropped (re-indented when indenting), string contents copied byte for byte (escapes and
  // invalid UTF-8 included) except that, with escape_html, "<" ">" "&" U+2028 and U+2029 are
  // escaped as \u003c \u003e \u0026 \u2028 \u2029.
  void RawText(std::string_view json);

  // For a ToJSON of a value that cannot be written (Go's Marshal error): writes null in its
  // place and keeps `err` unless an earlier error is kept already.
  void Unsupported(Error err);

  const Error& error() const { return err_; }

 private:
  friend struct internal::Access;
  friend class internal::RoomUser;
  void BeforeValue();
  // The most BeforeValue writes.
  size_t Lead() const { return 2 + stack_.size() * static_cast<size_t>(opts_.indent); }
  // Called before appending at most Lead() + n bytes (or reserving that much more): when they
  // may not fit in the text's capacity, the text is about to move, and what works on its room
  // (see internal::RoomUser) is stopped first. One comparison while there is room.
  void Room(size_t n) {
    if (static_cast<std::ptrdiff_t>(out_.size() + n) > limit_) [[unlikely]] RoomSlow(n);
  }
  void RoomSlow(size_t n);
  std::ptrdiff_t RoomLimit() const {
    return static_cast<std::ptrdiff_t>(out_.capacity()) - static_cast<std::ptrdiff_t>(Lead());
  }
  static constexpr std::ptrdiff_t kNoLimit = PTRDIFF_MAX / 2;
  std::string& out_;
  WriteOptions opts_;
  struct Frame {
    bool object;
    bool first;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  Error err_;
  internal::RoomUser* room_user_ = nullptr;  // the innermost; see internal::RoomUser
  // While a room user is registered, RoomLimit() as of the last look at the capacity (kept
  // in step with the depth); kNoLimit otherwise.
  std::ptrdiff_t limit_ = kNoLimit;
};

// ---- Record binding --------------------------------------------------------------------------

// Where a decoding error happened: "params.settings.button", "events[3].x".
class Path {
 public:
  Path() = default;
  explicit Path(std::string root) : text_(std::move(root)) {}
  Path Field(std::string_view name) const;  // appends ".name" (or "name" at an empty root)
  Path Index(size_t i) const;               // appends "[i]"
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;  // Go's omitempty: false, 0, "", empty or unset list/map, nullopt

// Attached as a payload to an error that ends decoding at once, as Go's decoder stops at an
// error from an UnmarshalJSON method (common::Time's FromJSON attaches it): the members,
// elements and map entries after it are left as they were, and it is the error returned even
// when an earlier member had a type error. Other errors (wrong kinds, numbers out of range) are
// kept while decoding goes on.
struct StopsDecoding {};

// A captured raw JSON value (Go's json.RawMessage): decoding stores the value's compacted text;
// encoding writes it back as is (an empty RawJSON encodes as null).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// How a type is bound, in order of preference:
//  1. ADL functions in the type's namespace:
//       Error FromJSON(json::Value v, T& out, const json::Path& path);
//       void ToJSON(json::Writer& w, const T& v);
//  2. A record: ADL function listing its fields in declaration order, used by both directions
//     (encoding passes a const_cast reference and never modifies it):
//       template <class M> void JsonFields(M& m, ClickSettings& s) {
//         m("button", s.button);
//         m("interval", s.interval);
//         m("note", s.note, json::kOmitEmpty);
//       }
//  3. Built in: bool; every integer type (an integer literal that fits, else an error naming the
//     path: "json: cannot unmarshal number 70000 into params.settings.button of type uint16");
//     float and double; std::string; std::vector<T> (null clears; always written as a list);
//     std::optional<T> (null resets; nullopt written as null) -- use
//     std::optional<std::vector<T>> (or of a map) for Go's nil-able slice (or map), which a value
//     of the wrong kind leaves unset; std::map<std::string, T> (merged into; null clears; keys
//     sorted on writing); RawJSON.
// A type may also give the value decoding starts from when it brings one into being (an unset
// optional that a member fills, a list element or map entry beyond those present), found by ADL:
//       ClickSettings JsonDefault(std::type_identity<ClickSettings>);
// without it that value is value-initialised, as Go's decoder starts from the zero value.
// A record may also settle what depends on which of its members the text gave, found by ADL and
// called after it decoded from `object` without an error (never for null, which leaves it as it
// was):
//       void JsonDecoded(Profile& p, json::Value object);
// Decoding goes over the existing value: absent members keep their fields. A record's members are
// decoded in document order, each into the field it names (the field named exactly so, else the
// first field, in declaration order, equal to it without regard to case), so a later duplicate
// decodes over an earlier one as Go's decoder does: {"BUTTON":1,"button":null} leaves 1. The
// field list is collected once per type: JsonFields must list the same fields for every value.
template <class T>
Error Decode(Value v, T& out, const Path& path = Path());
template <class T>
Error DecodeText(std::string_view text, T& out, const Path& path = Path());

template <class T>
void Encode(Writer& w, const T& v);
// The whole value as text; the error is the writer's (NaN, infinities).
template <class T>
Result<std::string> EncodeText(const T& v, WriteOptions opts = {});

// Helper for enum FromJSON/ToJSON written as names.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// The error text for a value of the wrong kind or range:
// "json: cannot unmarshal <what> into <path> of type <type>", where <what> is "number 1.5",
// "string", "bool", "array", "object".
Error TypeError(Value v, const Path& path, std::string_view type_name);

}  // namespace tapmill::common::json

namespace tapmill::common {

// Times bind as Go's time.Time does: RFC 3339 text with as many fraction digits as needed and the
// time's own zone offset ("2024-01-01T12:00:00.5+02:00"; the zero time is
// "0001-01-01T00:00:00Z"). Reading keeps the offset written; null leaves the time as it was; any
// other kind is refused with "Time.UnmarshalJSON: input is not a JSON string". The text between
// the quotes is read as it stands (an escape in it is not resolved, so it fails), and a text
// that does not read sets the time to the zero time and stops the decoding with ParseRFC3339's
// error (see StopsDecoding). Writing refuses, as Go's MarshalJSON does, what RFC 3339 cannot
// hold and so could not be read back: a year outside 0..9999 ("json: error calling MarshalJSON
// for type time.Time: Time.MarshalJSON: year outside of range [0,9999]") and an offset of 24
// hours or more ("... timezone hour outside of range [0,23]").
Error FromJSON(json::Value v, Time& out, const json::Path& path);
void ToJSON(json::Writer& w, const Time& t);

}  // namespace tapmill::common

#include "common/json_inl.h"  // IWYU pragma: export
