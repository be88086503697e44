// Template bodies of common/json.h: record binding and the built-in bindings. Include
// common/json.h, not this file.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/page_faulter.h"

namespace tapmill::common::json {
namespace internal {

// The path of the value being decoded, as a chain of links on the stack. It becomes text only
// when an error names it or a type's own FromJSON asks for it, so decoding a large list of
// records builds no strings.
struct PathLink {
  explicit PathLink(const Path* r) : root(r) {}
  PathLink(const PathLink* p, std::string_view n) : parent(p), name(n) {}
  PathLink(const PathLink* p, size_t i) : parent(p), index(i), is_index(true) {}

  const Path* root = nullptr;  // the chain's first link only
  const PathLink* parent = nullptr;
  std::string_view name;  // a member name, or
  size_t index = 0;       // an element index when is_index
  bool is_index = false;

  Path Materialize() const;
};

// "json: cannot unmarshal <what> into <path> of type <type>".
Error UnmarshalError(std::string_view what, const PathLink& at, std::string_view type_name);
// Go's name for a record type: "model.ClickSettings" for tapmill::model::ClickSettings.
std::string RecordTypeName(const std::type_info& t);
// A float32 from a number literal (Go's ParseFloat(s, 32)); nullopt when out of range.
std::optional<float> ParseFloat32(std::string_view literal);
// The value's source text without white space outside strings.
std::string Compact(std::string_view raw);
// The binding's direct view of parsed values, so that decoding a field costs one look at the
// document rather than a call per question asked of a Value. Defined with the reader.
struct Access {
  struct Scalar {
    Kind kind;
    // A string: its decoded text. A number: the source from the literal's first byte to the end
    // of the text (the literal is valid JSON, so a number parser stops at its end). A bool: the
    // literal. Otherwise empty.
    const char* p;
    size_t n;
  };
  static Scalar Of(Value v);  // v is not missing
  // The node index of an array's first element or of an object's first member name; members
  // are name, value pairs.
  static uint32_t FirstChild(Value container);
  static Value Node(Value in, uint32_t index) { return Value(in.doc_, index); }
  // For each of the `members` members of `object` (names from node `first` on), tries the field
  // after the previous member's: field_of[i] is that field when the name is exactly its name,
  // else kUnmatched (names must be distinct for this to be the member's field).
  static constexpr uint32_t kUnmatched = UINT32_MAX;
  static void MatchInOrder(Value object, uint32_t first, size_t members, const std::vector<std::string>& names,
                           uint32_t* field_of);
  // The text a writer appends to.
  static std::string& Out(Writer& w) { return w.out_; }
  // To be called before anything but the writer may move its text (a reserve).
  static void Room(Writer& w, size_t n) { w.Room(n); }
};

// Work on the room of a writer's text (its capacity past its size) that must end before the
// text moves to new memory and the room is freed. Registered with the writer for its lifetime
// (lifetimes nest); the writer calls TextMoves on every registered user before any append or
// reserve that may move the text.
class RoomUser {
 public:
  explicit RoomUser(Writer& w) : w_(w), outer_(w.room_user_) {
    w.room_user_ = this;
    w.limit_ = w.RoomLimit();
  }
  RoomUser(const RoomUser&) = delete;
  RoomUser& operator=(const RoomUser&) = delete;
  virtual void TextMoves() = 0;

 protected:
  ~RoomUser() {
    w_.room_user_ = outer_;
    w_.limit_ = outer_ != nullptr ? w_.RoomLimit() : Writer::kNoLimit;
  }

 private:
  friend class json::Writer;
  Writer& w_;
  RoomUser* outer_;
};

// Faults in [begin, end) of a writer's room ahead of the writing (see PageFaulter), stopped for
// good when the text moves.
class RoomFaulter final : public RoomUser {
 public:
  RoomFaulter(Writer& w, const void* begin, const void* end)
      : RoomUser(w), faulter_(std::make_unique<PageFaulter>(begin, end)) {}
  ~RoomFaulter() = default;
  void Reached(const void* p) {
    if (faulter_) faulter_->Reached(p);
  }
  void TextMoves() override { faulter_.reset(); }

 private:
  std::unique_ptr<PageFaulter> faulter_;
};

// Called while writing a long list, once `done` of its `total` elements have been written since
// the text was `before` bytes long: makes room for the rest at once (generously; capacity never
// written costs address space, not memory), so the text is not copied again and again as it grows.
void ReserveForRest(Writer& w, size_t before, size_t done, size_t total);

// The JSON names of a record's fields in declaration order.
struct FieldList {
  std::vector<std::string> names;
  bool distinct = true;  // no two names are equal
};

// Routes the members of an object to the fields of a record as Go's decoder does: a member goes to
// the field named exactly as it is, else to the first field (in declaration order) whose name
// equals it without regard to case; a member naming no field is skipped. For each field the
// members routed to it are listed in document order, so that decoding them one after another
// gives Go's result ({"BUTTON":1,"button":null} leaves 1: the null is a no-op for a number).
class MemberRoutes {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  MemberRoutes(Value object, const FieldList& fields);
  MemberRoutes(const MemberRoutes&) = delete;
  MemberRoutes& operator=(const MemberRoutes&) = delete;

  // The first member routed to field `k`, or kEnd.
  uint32_t First(size_t k) const { return k < nfields_ ? slots_[k] : kEnd; }
  // The member routed to the same field after member `i`, or kEnd.
  uint32_t Next(uint32_t i) const { return slots_[nfields_ + i]; }
  // The value of member `i`.
  Value ValueOf(uint32_t i) const { return Access::Node(object_, first_ + 2 * i + 1); }

 private:
  static constexpr size_t kInline = 48;  // fields plus members of a typical record
  Value object_;
  uint32_t first_ = 0;
  size_t nfields_;
  uint32_t* slots_;  // nfields_ chain heads, then one link per member
  std::unique_ptr<uint32_t[]> heap_;
  uint32_t inline_[kInline];
};

template <class T>
concept HasFromJSON = requires(Value v, T& t, const Path& p) {
  { FromJSON(v, t, p) } -> std::convertible_to<Error>;
};
template <class T>
concept HasToJSON = requires(Writer& w, const T& t) { ToJSON(w, t); };
template <class T>
concept HasJsonDefault = requires { { JsonDefault(std::type_identity<T>{}) } -> std::same_as<T>; };
template <class T>
concept HasJsonDecoded = requires(T& t, Value v) { JsonDecoded(t, v); };

// The value decoding brings into being (an unset optional that a member fills, a list element or
// map entry beyond those present) before the member is decoded over it: the type's own defaults
// where its namespace gives them, else a value-initialised one.
template <class T>
T Fresh() {
  if constexpr (HasJsonDefault<T>) {
    return JsonDefault(std::type_identity<T>{});
  } else {
    return T{};
  }
}

struct NameCollector {
  std::vector<std::string> names;
  template <class F>
  void operator()(std::string_view name, F&, unsigned = 0) {
    names.emplace_back(name);
  }
};

template <class T>
concept HasJsonFields = requires(T& t, NameCollector& m) { JsonFields(m, t); };

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return "json.RawMessage";
  } else {
    return RecordTypeName(typeid(T));
  }
}

// What Go's decoder names a value of the wrong kind ("number" without its text: only range
// errors quote the literal).
inline std::string_view KindWhat(Value v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

template <class T>
Error WrongKind(Value v, const PathLink& at) {
  return UnmarshalError(KindWhat(v), at, TypeName<T>());
}

template <class T>
Error OutOfRange(Value v, const PathLink& at) {
  return UnmarshalError("number " + std::string(v.NumberText()), at, TypeName<T>());
}

template <class T>
Error DecodeAt(Value v, T& out, const PathLink& at);

// Decoding collects the first error and goes on with the other members and elements, as Go's
// decoder does, so that everything that can be read is read.
inline void Keep(Error& first, Error e) {
  if (e && !first) first = std::move(e);
}

// The JSON names of a record's fields in declaration order. They are collected once per type,
// so JsonFields must list the same fields for every value of the type.
template <class T>
const FieldList& FieldNames(T& record) {
  static const FieldList fields = [&] {
    NameCollector c;
    JsonFields(c, record);
    FieldList f{std::move(c.names)};
    for (size_t i = 0; i < f.names.size() && f.distinct; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (f.names[i] == f.names[j]) f.distinct = false;
      }
    }
    return f;
  }();
  return fields;
}

// How to decode a member into one field of a record. A record's fields are gathered as sinks
// so that its members can be decoded in one walk in document order, as Go walks them: an error
// that stops decoding then leaves every later member undecoded, whichever field it names.
struct FieldSink {
  void* field;
  Error (*decode)(Value v, void* field, const PathLink& at);
};

template <class F>
Error DecodeField(Value v, void* field, const PathLink& at) {
  return DecodeAt(v, *static_cast<F*>(field), at);
}

struct SinkCollector {
  FieldSink* sinks;
  size_t n = 0;

  template <class F>
  void operator()(std::string_view, F& field, unsigned = 0) {
    sinks[n++] = FieldSink{&field, &DecodeField<F>};
  }
};

// Whether `e` carries StopsDecoding.
bool Stops(const Error& e);

// Decodes the members routed to each field, field by field in declaration order. Used when the
// members come in declaration order (as this writer writes them), so that this is the walk in
// document order with each field's code inlined.
struct InOrderMapper {
  Value object;
  const PathLink& at;
  const MemberRoutes& routes;
  size_t next_field = 0;
  Error err;
  bool stopped = false;

  template <class F>
  void operator()(std::string_view name, F& field, unsigned = 0) {
    if (stopped) return;
    for (uint32_t i = routes.First(next_field++); i != MemberRoutes::kEnd; i = routes.Next(i)) {
      const PathLink link(&at, name);
      Error e = DecodeAt(routes.ValueOf(i), field, link);
      if (!e) continue;
      if (Stops(e)) {
        err = std::move(e);
        stopped = true;
        return;
      }
      if (!err) err = std::move(e);
    }
  }
};

// Decodes the members of a record whose members are out of declaration order: one walk in
// document order through the field sinks. Kept out of line so that the usual in-order walk keeps
// a small stack frame.
template <class T>
[[gnu::noinline]] Error DecodeBySinks(Value v, T& out, const PathLink& at, const std::vector<std::string>& names,
                                      const MemberRoutes& routes) {
  const size_t nfields = names.size();
  const size_t members = v.Size();
  constexpr size_t kInline = 16;
  FieldSink inline_sinks[kInline];
  uint32_t inline_fields[kInline];
  std::unique_ptr<FieldSink[]> heap_sinks;
  std::unique_ptr<uint32_t[]> heap_fields;
  FieldSink* sinks = inline_sinks;
  if (nfields > kInline) {
    heap_sinks = std::make_unique_for_overwrite<FieldSink[]>(nfields);
    sinks = heap_sinks.get();
  }
  uint32_t* field_of = inline_fields;  // each member's field, or kEnd
  if (members > kInline) {
    heap_fields = std::make_unique_for_overwrite<uint32_t[]>(members);
    field_of = heap_fields.get();
  }
  std::fill(field_of, field_of + members, MemberRoutes::kEnd);
  for (size_t k = 0; k < nfields; ++k) {
    for (uint32_t i = routes.First(k); i != MemberRoutes::kEnd; i = routes.Next(i)) {
      field_of[i] = static_cast<uint32_t>(k);
    }
  }
  SinkCollector c{sinks};
  JsonFields(c, out);
  Error err;
  for (size_t i = 0; i < members; ++i) {
    const uint32_t k = field_of[i];
    if (k == MemberRoutes::kEnd) continue;
    const PathLink link(&at, names[k]);
    Error e = sinks[k].decode(routes.ValueOf(i), sinks[k].field, link);
    if (!e) continue;
    if (Stops(e)) return e;
    if (!err) err = std::move(e);
  }
  return err;
}

// Decodes each member into the field it is routed to, in document order. The error kept is the
// first one met, as Go keeps it, unless an error that stops decoding comes later: that one is
// returned at once (Go returns it in place of the kept one).
template <class T>
Error DecodeRecord(Value v, T& out, const PathLink& at) {
  const FieldList& fields = FieldNames(out);
  const std::vector<std::string>& names = fields.names;
  const MemberRoutes routes(v, fields);
  // Members in declaration order (as this writer writes them) make the field-by-field walk the
  // walk in document order.
  uint32_t next = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    for (uint32_t i = routes.First(k); i != MemberRoutes::kEnd; i = routes.Next(i)) {
      if (i < next) return DecodeBySinks(v, out, at, names, routes);
      next = i + 1;
    }
  }
  InOrderMapper m{v, at, routes, 0, Error(), false};
  JsonFields(m, out);
  return m.err;
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map is Go's nil-able slice or map: empty when unset or holding nothing.
    if constexpr (IsVector<typename T::value_type>::value || IsStringMap<typename T::value_type>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else {
    return false;  // records are never empty
  }
}

struct EncodeMapper {
  Writer& w;

  template <class F>
  void operator()(std::string_view name, F& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) != 0 && IsEmptyValue(field)) return;
    w.Key(name);
    Encode(w, static_cast<const F&>(field));
  }
};

// An integer literal at s.p (Value::Int64 and Uint64's rule: no fraction, no exponent, fits);
// nullopt otherwise.
template <class I>
std::optional<I> IntegerLiteral(const Access::Scalar& s) {
  // Up to 19 digits are read directly; longer literals go to from_chars.
  const char* p = s.p;
  const char* const end = s.p + s.n;
  const bool neg = p != end && *p == '-';
  if (!neg || std::is_signed_v<I>) {
    p += neg;
    uint64_t m = 0;
    const char* const digits = p;
    const char* const stop = end - p > 19 ? p + 19 : end;
    while (p != stop && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    const bool more = p != end && (static_cast<unsigned char>(*p - '0') < 10 || *p == '.' || *p == 'e' || *p == 'E');
    if (p != digits && !more) {
      // Below 10^19: fits a uint64_t; an int64_t takes up to 2^63 - 1, or 2^63 negated.
      if constexpr (std::is_signed_v<I>) {
        if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return std::nullopt;
        return neg ? static_cast<I>(0 - m) : static_cast<I>(m);
      } else {
        return static_cast<I>(m);
      }
    }
    if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
  }
  I n;
  const auto res = std::from_chars(s.p, s.p + s.n, n);
  if (res.ec != std::errc()) return std::nullopt;
  if (res.ptr != s.p + s.n && (*res.ptr == '.' || *res.ptr == 'e' || *res.ptr == 'E')) return std::nullopt;
  return n;
}

// A literal of at most 15 digits with at most 22 after the point and no exponent ("1234.55"):
// its digits as a whole number and the power of ten are both exact doubles, so their quotient
// is the correctly rounded value, the same double any correct parser gives. nullopt otherwise.
inline std::optional<double> ShortDecimal(const Access::Scalar& s) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.p;
  const char* const end = s.p + s.n;
  const bool neg = p != end && *p == '-';
  p += neg;
  uint64_t m = 0;
  int digits = 0;
  int frac = 0;
  for (; p != end && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits) m = m * 10 + static_cast<uint64_t>(*p - '0');
  if (p != end && *p == '.') {
    for (++p; p != end && static_cast<unsigned char>(*p - '0') < 10; ++p, ++digits, ++frac) {
      if (digits < 16) m = m * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (digits == 0 || digits > 15 || frac > 22 || (p != end && (*p == 'e' || *p == 'E'))) return std::nullopt;
  const double v = static_cast<double>(m) / kPow10[frac];
  return neg ? -v : v;
}

template <class T>
Error DecodeInteger(Value v, T& out, const PathLink& at) {
  const Access::Scalar s = Access::Of(v);
  if (s.kind == Kind::kNull) return Error();
  if (s.kind != Kind::kNumber) return WrongKind<T>(v, at);
  using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
  if constexpr (std::is_signed_v<U>) {
    const std::optional<int64_t> n = IntegerLiteral<int64_t>(s);
    if (!n || *n < std::numeric_limits<U>::min() || *n > std::numeric_limits<U>::max()) return OutOfRange<T>(v, at);
    out = static_cast<T>(*n);
  } else {
    const std::optional<uint64_t> n = IntegerLiteral<uint64_t>(s);
    if (!n || *n > std::numeric_limits<U>::max()) return OutOfRange<T>(v, at);
    out = static_cast<T>(*n);
  }
  return Error();
}

template <class T>
Error DecodeBuiltin(Value v, T& out, const PathLink& at) {
  if constexpr (std::is_same_v<T, bool>) {
    const Access::Scalar s = Access::Of(v);
    if (s.kind == Kind::kNull) return Error();
    if (s.kind != Kind::kBool) return WrongKind<T>(v, at);
    out = *s.p == 't';
    return Error();
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return DecodeInteger(v, out, at);
  } else if constexpr (std::is_floating_point_v<T>) {
    const Access::Scalar s = Access::Of(v);
    if (s.kind == Kind::kNull) return Error();
    if (s.kind != Kind::kNumber) return WrongKind<T>(v, at);
    if constexpr (std::is_same_v<T, float>) {
      const std::optional<float> f = ParseFloat32(v.NumberText());
      if (!f) return OutOfRange<T>(v, at);
      out = *f;
    } else {
      // The literal's own digits decide the value; only a literal out of range goes the slow way
      // (Value::Double, which accepts underflow and refuses overflow).
      if (const std::optional<double> d = ShortDecimal(s)) {
        out = static_cast<T>(*d);
        return Error();
      }
      double d;
      const auto res = std::from_chars(s.p, s.p + s.n, d);
      if (res.ec == std::errc()) {
        out = static_cast<T>(d);
        return Error();
      }
      const std::optional<double> f = v.Double();
      if (!f) return OutOfRange<T>(v, at);
      out = static_cast<T>(*f);
    }
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    const Access::Scalar s = Access::Of(v);
    if (s.kind == Kind::kNull) return Error();
    if (s.kind != Kind::kString) return WrongKind<T>(v, at);
    out.assign(s.p, s.n);
    return Error();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = Compact(v.Raw());  // null is kept as the text "null", as Go keeps it
    return Error();
  } else if constexpr (IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Error();
    }
    if (!v.IsArray()) return WrongKind<T>(v, at);
    // Elements already present are decoded over, as Go decodes into a slice's elements; an
    // error that stops decoding leaves the list as far as it got, surplus elements included.
    const size_t n = v.Size();
    std::unique_ptr<PageFaulter> faulter;  // a large new list's pages, faulted in ahead of the loop
    if (out.capacity() < n) {
      out.reserve(n);
      const size_t bytes = (out.capacity() - out.size()) * sizeof(typename T::value_type);
      AdviseHugePages(out.data() + out.size(), bytes);
      if (bytes >= PageFaulter::kMinRange) {
        faulter = std::make_unique<PageFaulter>(out.data() + out.size(), out.data() + out.capacity());
      }
    }
    Error err;
    const uint32_t first = n > 0 ? Access::FirstChild(v) : 0;
    for (size_t i = 0; i < n; ++i) {
      if (faulter && i % 8192 == 0) faulter->Reached(out.data() + i);
      if (i == out.size()) {
        if constexpr (HasJsonDefault<typename T::value_type>) {
          out.push_back(Fresh<typename T::value_type>());
        } else {
          out.emplace_back();
        }
      }
      const PathLink link(&at, i);
      Error e = DecodeAt(Access::Node(v, first + static_cast<uint32_t>(i)), out[i], link);
      if (e && Stops(e)) return e;
      Keep(err, std::move(e));
    }
    if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    return err;
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return Error();
    }
    // An unset list or map (Go's nil slice or map) is made only by a value that fills it: one
    // of the wrong kind leaves it unset.
    using E = typename T::value_type;
    if constexpr (IsVector<E>::value) {
      if (!out && !v.IsArray()) return WrongKind<E>(v, at);
    } else if constexpr (IsStringMap<E>::value) {
      if (!out && !v.IsObject()) return WrongKind<E>(v, at);
    }
    if (!out) out.emplace(Fresh<E>());
    return DecodeAt(v, *out, at);
  } else if constexpr (IsStringMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return Error();
    }
    if (!v.IsObject()) return WrongKind<T>(v, at);
    // Each member is decoded into a fresh element that replaces the key's old one.
    Error err;
    for (size_t i = 0, n = v.Size(); i < n; ++i) {
      const Value::Member m = v.MemberAt(i);
      typename T::mapped_type elem = Fresh<typename T::mapped_type>();
      const PathLink link(&at, m.name);
      Error e = DecodeAt(m.value, elem, link);
      if (e && Stops(e)) return e;  // the entry is not stored
      Keep(err, std::move(e));
      out.insert_or_assign(std::string(m.name), std::move(elem));
    }
    return err;
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON binding: give the type FromJSON/ToJSON or JsonFields in its namespace");
    return Error();
  }
}

template <class T>
Error DecodeAt(Value v, T& out, const PathLink& at) {
  if (v.IsMissing()) return Error();
  if constexpr (HasFromJSON<T>) {
    if (v.IsNull()) return Error();  // Go's convention: null leaves the value as it was
    return FromJSON(v, out, at.Materialize());
  } else if constexpr (HasJsonFields<T>) {
    const Kind kind = v.kind();
    if (kind == Kind::kNull) return Error();
    if (kind != Kind::kObject) return WrongKind<T>(v, at);
    if constexpr (HasJsonDecoded<T>) {
      Error err = DecodeRecord(v, out, at);
      if (!err) JsonDecoded(out, v);
      return err;
    } else {
      return DecodeRecord(v, out, at);
    }
  } else {
    return DecodeBuiltin(v, out, at);
  }
}

template <class T>
void EncodeBuiltin(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Double(v, 32);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.RawText(v.text);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    constexpr size_t kProbe = 4096;
    std::string& out = Access::Out(w);
    const size_t before = v.size() > 2 * kProbe ? out.size() : 0;
    // The room reserved for the rest, faulted in ahead of the writing; stopped by the writer
    // before an element (or a list within one) moves the text.
    std::optional<RoomFaulter> faulter;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i % kProbe == 0 && i > 0 && v.size() > 2 * kProbe) {
        if (i == kProbe) {
          ReserveForRest(w, before, i, v.size());
          // Only the estimate itself, not the margin reserve adds to it.
          faulter.emplace(w, out.data() + out.size(),
                          out.data() + out.size() + (out.capacity() - out.size()) * 4 / 5);
        } else {
          faulter->Reached(out.data() + out.size());
        }
      }
      Encode(w, static_cast<const typename T::value_type&>(v[i]));
    }
    w.EndArray();
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map keeps keys in byte order, as Go sorts them
      w.Key(k);
      Encode(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON binding: give the type FromJSON/ToJSON or JsonFields in its namespace");
  }
}

}  // namespace internal

template <class T>
Error Decode(Value v, T& out, const Path& path) {
  const internal::PathLink root(&path);
  return internal::DecodeAt(v, out, root);
}

template <class T>
Error DecodeText(std::string_view text, T& out, const Path& path) {
  Result<Document> doc = Document::ParseView(text);
  if (!doc) return doc.error();
  return Decode(doc->Root(), out, path);
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (internal::HasToJSON<T>) {
    ToJSON(w, v);
  } else if constexpr (internal::HasJsonFields<T>) {
    w.BeginObject();
    internal::EncodeMapper m{w};
    // The mapper only reads the fields.
    JsonFields(m, const_cast<T&>(v));
    w.EndObject();
  } else {
    internal::EncodeBuiltin(w, v);
  }
}

template <class T>
Result<std::string> EncodeText(const T& v, WriteOptions opts) {
  std::string out;
  Writer w(out, opts);
  Encode(w, v);
  if (w.error()) return w.error();
  return out;
}

}  // namespace tapmill::common::json
