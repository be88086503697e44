// Reader for macOS property lists, binary ("bplist00") and XML, into plain immutable values.
//
// The input is an untrusted file a user hands us. Both readers bound the input size (16 MiB),
// the nesting depth (64 below the top value) and, for the binary form, the number of objects and
// of object decodings; every offset, count and reference is checked against the data before use,
// and reference cycles are refused. The XML form is read by a small lenient tokenizer of our own
// that never expands a DTD or fetches an entity.
//
// Values are immutable and share their string, data and container storage, so copying one is
// cheap and a binary string referenced from many places is held once. A value may be read from
// several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tapmill::importer {

class PlistValue;

// A dictionary key: shared text compared by content.
class PlistKey {
 public:
  explicit PlistKey(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  explicit PlistKey(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& str() const { return *text_; }
  operator std::string_view() const { return *text_; }  // NOLINT: a key reads as its text

 private:
  std::shared_ptr<const std::string> text_;
};

struct PlistKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<PlistKey, PlistValue, PlistKeyLess>;

// One property-list value.
class PlistValue {
 public:
  enum class Kind : uint8_t { kEmpty, kDict, kArray, kBool, kInteger, kReal, kString, kData, kDate };

  PlistValue() = default;  // the empty value (binary null and the other type-0 markers)
  static PlistValue Bool(bool b);
  static PlistValue Integer(int64_t v);
  static PlistValue Real(double v);
  static PlistValue String(std::string s);
  static PlistValue String(std::shared_ptr<const std::string> s);
  static PlistValue Data(std::string bytes);
  static PlistValue Data(std::shared_ptr<const std::string> bytes);
  static PlistValue Date(common::Time t);
  static PlistValue Array(PlistArray items);
  static PlistValue Dict(PlistDict entries);

  Kind kind() const;
  bool IsDict() const { return kind() == Kind::kDict; }

  // Accessors for the matching kind; for any other kind they give false, 0, empty text, the
  // zero time or an empty container.
  bool AsBool() const;
  int64_t AsInteger() const;
  double AsReal() const;
  const std::string& AsString() const;  // string text or data bytes
  std::shared_ptr<const std::string> SharedText() const;  // string or data storage; null otherwise
  common::Time AsDate() const;
  const PlistArray& AsArray() const;
  const PlistDict& AsDict() const;

  // A dictionary's entry, or null when this is no dictionary or has no such key.
  const PlistValue* Find(std::string_view key) const;

  // Deep comparison (reals compare as doubles, so NaN differs from itself; dates as instants).
  bool operator==(const PlistValue& other) const;

 private:
  struct StringRef {
    std::shared_ptr<const std::string> p;
  };
  struct DataRef {
    std::shared_ptr<const std::string> p;
  };
  using Rep = std::variant<std::monostate, std::shared_ptr<const PlistDict>, std::shared_ptr<const PlistArray>, bool,
                           int64_t, double, StringRef, DataRef, common::Time>;
  explicit PlistValue(Rep r) : rep_(std::move(r)) {}
  Rep rep_;
};

// Largest file either reader accepts, in bytes.
inline constexpr size_t kMaxPlistBytes = 16 * 1024 * 1024;

// Reads a property list. Input of at least 8 bytes that begins with "bplist00" is read as the
// binary form, anything else as XML. Every failure yields one error ("plist: ...") and no value.
common::Result<PlistValue> ParsePlist(std::string_view data);

}  // namespace tapmill::importer
