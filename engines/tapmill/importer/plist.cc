#include "engines/tapmill/importer/plist.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "engines/tapmill/importer/plist_internal.h"

namespace tapmill::importer {

using common::Error;
using common::Result;

// ---- PlistValue -------------------------------------------------------------------------------

PlistValue PlistValue::Bool(bool b) { return PlistValue(Rep(b)); }
PlistValue PlistValue::Integer(int64_t v) { return PlistValue(Rep(v)); }
PlistValue PlistValue::Real(double v) { return PlistValue(Rep(v)); }
PlistValue PlistValue::String(std::string s) { return String(std::make_shared<const std::string>(std::move(s))); }
PlistValue PlistValue::String(std::shared_ptr<const std::string> s) { return PlistValue(Rep(StringRef{std::move(s)})); }
PlistValue PlistValue::Data(std::string bytes) { return Data(std::make_shared<const std::string>(std::move(bytes))); }
PlistValue PlistValue::Data(std::shared_ptr<const std::string> bytes) { return PlistValue(Rep(DataRef{std::move(bytes)})); }
PlistValue PlistValue::Date(common::Time t) { return PlistValue(Rep(t)); }
PlistValue PlistValue::Array(PlistArray items) {
  return PlistValue(Rep(std::make_shared<const PlistArray>(std::move(items))));
}
PlistValue PlistValue::Dict(PlistDict entries) {
  return PlistValue(Rep(std::make_shared<const PlistDict>(std::move(entries))));
}

PlistValue::Kind PlistValue::kind() const {
  switch (rep_.index()) {
    case 1: return Kind::kDict;
    case 2: return Kind::kArray;
    case 3: return Kind::kBool;
    case 4: return Kind::kInteger;
    case 5: return Kind::kReal;
    case 6: return Kind::kString;
    case 7: return Kind::kData;
    case 8: return Kind::kDate;
    default: return Kind::kEmpty;
  }
}

bool PlistValue::AsBool() const {
  const bool* b = std::get_if<bool>(&rep_);
  return b && *b;
}
int64_t PlistValue::AsInteger() const {
  const int64_t* v = std::get_if<int64_t>(&rep_);
  return v ? *v : 0;
}
double PlistValue::AsReal() const {
  const double* v = std::get_if<double>(&rep_);
  return v ? *v : 0;
}
std::shared_ptr<const std::string> PlistValue::SharedText() const {
  if (const auto* s = std::get_if<StringRef>(&rep_)) return s->p;
  if (const auto* d = std::get_if<DataRef>(&rep_)) return d->p;
  return nullptr;
}
const std::string& PlistValue::AsString() const {
  static const std::string kEmpty;
  if (const auto* s = std::get_if<StringRef>(&rep_)) return *s->p;
  if (const auto* d = std::get_if<DataRef>(&rep_)) return *d->p;
  return kEmpty;
}
common::Time PlistValue::AsDate() const {
  const common::Time* t = std::get_if<common::Time>(&rep_);
  return t ? *t : common::Time{};
}
const PlistArray& PlistValue::AsArray() const {
  static const PlistArray kEmpty;
  const auto* a = std::get_if<std::shared_ptr<const PlistArray>>(&rep_);
  return a ? **a : kEmpty;
}
const PlistDict& PlistValue::AsDict() const {
  static const PlistDict kEmpty;
  const auto* d = std::get_if<std::shared_ptr<const PlistDict>>(&rep_);
  return d ? **d : kEmpty;
}

const PlistValue* PlistValue::Find(std::string_view key) const {
  if (!IsDict()) return nullptr;
  const PlistDict& d = AsDict();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

bool PlistValue::operator==(const PlistValue& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kEmpty: return true;
    case Kind::kBool: return AsBool() == o.AsBool();
    case Kind::kInteger: return AsInteger() == o.AsInteger();
    case Kind::kReal: return AsReal() == o.AsReal();
    case Kind::kString:
    case Kind::kData: return AsString() == o.AsString();
    case Kind::kDate: return AsDate().Equal(o.AsDate());
    case Kind::kArray: return AsArray() == o.AsArray();
    case Kind::kDict: {
      const PlistDict& a = AsDict();
      const PlistDict& b = o.AsDict();
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first.str() != ib->first.str() || !(ia->second == ib->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Shared helpers ---------------------------------------------------------------------------

namespace internal {

common::Time TimeSinceReferenceDate(double secs) {
  constexpr int64_t kReferenceUnix = 978307200;  // 2001-01-01T00:00:00Z
  constexpr int64_t kNsPerSec = 1000000000;
  double ns_d = secs * 1e9;
  int64_t ns = std::numeric_limits<int64_t>::min();
  // 2^63 is exactly representable; anything at or beyond it (and NaN) does not fit.
  if (ns_d > -9223372036854775808.0 && ns_d < 9223372036854775808.0) ns = static_cast<int64_t>(ns_d);
  int64_t sec = ns / kNsPerSec;
  int64_t rem = ns % kNsPerSec;
  if (rem < 0) {
    rem += kNsPerSec;
    sec -= 1;
  }
  common::Time t;
  t.unix_sec = kReferenceUnix + sec;
  t.nsec = static_cast<int32_t>(rem);
  t.offset_sec = 0;
  return t;
}

}  // namespace internal

// ---- Binary form ------------------------------------------------------------------------------

namespace {

constexpr uint64_t kMaxObjects = 1048576;
constexpr uint64_t kMaxDecodings = 4194304;
// Shared objects must not multiply work by the bytes they hold. Strings and data are decoded once
// per object, but a hostile offset table can give many objects one offset, or overlap long
// objects, so their decoded bytes are bounded too: a file whose objects do not overlap decodes to
// at most 1.5 times its size (UTF-16 to UTF-8), well inside this.
constexpr uint64_t kMaxDecodedBytes = 4 * kMaxPlistBytes;
// Each dictionary key is compared by its text while its dictionary is built, at every visit. A
// long key referenced from a million pairs would cost terabytes of comparisons, so the bytes of
// keys visited are bounded as well; ordinary files stay far below (keys are short).
constexpr uint64_t kMaxKeyBytes = uint64_t{1} << 30;

Error TooMany() { return Error::New("plist: too many objects"); }

Error Malformed() { return Error::New("plist: malformed binary property list"); }

uint64_t ReadBE(std::string_view data, size_t pos, size_t width) {
  uint64_t v = 0;
  for (size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(data[pos + k]);
  return v;
}

// One binary file being decoded.
class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view data) : data_(data), area_end_(data.size() - 32) {}

  Result<PlistValue> Parse() {
    const size_t t = area_end_;  // the trailer's first byte
    const size_t offset_size = static_cast<unsigned char>(data_[t + 6]);
    ref_size_ = static_cast<unsigned char>(data_[t + 7]);
    num_objects_ = ReadBE(data_, t + 8, 8);
    const uint64_t top = ReadBE(data_, t + 16, 8);
    const uint64_t table = ReadBE(data_, t + 24, 8);
    if (offset_size < 1 || offset_size > 8 || ref_size_ < 1 || ref_size_ > 8) return Malformed();
    if (num_objects_ < 1 || num_objects_ > kMaxObjects || top >= num_objects_) return Malformed();
    if (table < 8 || table > area_end_) return Malformed();
    if ((area_end_ - table) / offset_size < num_objects_) return Malformed();

    offsets_.resize(num_objects_);
    for (uint64_t i = 0; i < num_objects_; ++i) {
      uint64_t off = ReadBE(data_, table + i * offset_size, offset_size);
      if (off < 8 || off >= table) return Malformed();
      offsets_[i] = off;
    }
    in_progress_.assign(num_objects_, 0);
    leaves_.resize(num_objects_);
    return Object(top, 0);
  }

 private:
  struct Span {
    uint64_t count;
    size_t start;
  };

  // Element count of the object whose marker is at p, and where its content starts.
  Result<Span> Count(size_t p) const {
    const unsigned low = static_cast<unsigned char>(data_[p]) & 0x0F;
    if (low < 15) return Span{low, p + 1};
    if (p + 1 >= area_end_) return Malformed();
    const unsigned m = static_cast<unsigned char>(data_[p + 1]);
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return Malformed();
    const size_t width = size_t{1} << (m & 0x0F);
    const size_t start = p + 2 + width;
    if (start > area_end_) return Malformed();
    return Span{ReadBE(data_, p + 2, width), start};
  }

  // Checks that n references fit from p; they are read one by one with Ref, so no list is
  // allocated for them. Writers store an equal value once and refer to it from every place it
  // occurs, so an array may legitimately hold far more references than the file has objects
  // (["x"] * 1000 is two objects); its length is bounded by the bytes it occupies and by the
  // decoding limit instead.
  bool RefsFit(uint64_t n, size_t p) const {
    if (n > kMaxDecodings) return false;
    return n * ref_size_ <= area_end_ - p;
  }
  uint64_t Ref(size_t p, uint64_t k) const { return ReadBE(data_, p + k * ref_size_, ref_size_); }

  // Bytes [p, p + n) lie inside the object area.
  bool Fits(size_t p, uint64_t n) const { return p <= area_end_ && n <= area_end_ - p; }

  Result<PlistValue> Object(uint64_t i, int depth) {
    if (i >= num_objects_ || depth > internal::kMaxPlistDepth) return Malformed();
    if (in_progress_[i]) return Malformed();
    if (++decodings_ > kMaxDecodings) return TooMany();

    const size_t p = offsets_[i];
    const unsigned marker = static_cast<unsigned char>(data_[p]);
    const unsigned type = marker >> 4;
    const unsigned low = marker & 0x0F;
    switch (type) {
      case 0x0:
        if (marker == 0x08) return PlistValue::Bool(false);
        if (marker == 0x09) return PlistValue::Bool(true);
        return PlistValue();
      case 0x1: {
        if (low > 4) return Malformed();
        const size_t width = size_t{1} << low;
        if (!Fits(p + 1, width)) return Malformed();
        // 16-byte integers keep their low 8 bytes; 8-byte ones are signed, shorter never negative.
        const uint64_t v = width == 16 ? ReadBE(data_, p + 9, 8) : ReadBE(data_, p + 1, width);
        return PlistValue::Integer(static_cast<int64_t>(v));
      }
      case 0x2: {
        if (low == 2) {
          if (!Fits(p + 1, 4)) return Malformed();
          return PlistValue::Real(std::bit_cast<float>(static_cast<uint32_t>(ReadBE(data_, p + 1, 4))));
        }
        if (low == 3) {
          if (!Fits(p + 1, 8)) return Malformed();
          return PlistValue::Real(std::bit_cast<double>(ReadBE(data_, p + 1, 8)));
        }
        return Malformed();
      }
      case 0x3: {
        if (!Fits(p + 1, 8)) return Malformed();
        return PlistValue::Date(internal::TimeSinceReferenceDate(std::bit_cast<double>(ReadBE(data_, p + 1, 8))));
      }
      case 0x4:
      case 0x5:
      case 0x6:
        return Leaf(i, p, type);
      case 0x8: {
        const size_t width = low + 1;
        if (!Fits(p + 1, width)) return Malformed();
        uint64_t v = 0;  // keeps the low 64 bits of up to 16 bytes
        for (size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(data_[p + 1 + k]);
        return PlistValue::Integer(static_cast<int64_t>(v));
      }
      case 0xA:
      case 0xC:
        return ArrayObject(i, p, depth);
      case 0xD:
        return DictObject(i, p, depth);
      default:
        return common::Newf("plist: unsupported object type 0x{:X}", type);
    }
  }

  // Data and strings. Each object's bytes are decoded once and shared by every reference to it,
  // so a large string referenced many times costs its size once, not once per reference.
  Result<PlistValue> Leaf(uint64_t i, size_t p, unsigned type) {
    std::shared_ptr<const std::string>& cached = leaves_[i];
    if (!cached) {
      Result<Span> span = Count(p);
      if (!span.ok()) return span.error();
      const auto [n, start] = *span;
      if (type == 0x6) {
        if (n > (area_end_ - start) / 2) return Malformed();
        if ((decoded_bytes_ += 3 * n) > kMaxDecodedBytes) return TooMany();  // at most 3 bytes a unit
        cached = std::make_shared<const std::string>(DecodeUTF16(start, n));
      } else {
        if (!Fits(start, n)) return Malformed();
        if ((decoded_bytes_ += n) > kMaxDecodedBytes) return TooMany();
        cached = std::make_shared<const std::string>(data_.substr(start, n));
      }
    }
    return type == 0x4 ? PlistValue::Data(cached) : PlistValue::String(cached);
  }

  std::string DecodeUTF16(size_t start, uint64_t n) const {
    std::string out;
    out.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      char32_t u = static_cast<char32_t>(ReadBE(data_, start + 2 * k, 2));
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
        char32_t lo = static_cast<char32_t>(ReadBE(data_, start + 2 * (k + 1), 2));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          common::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++k;
          continue;
        }
      }
      common::AppendRune(out, u);  // an unpaired surrogate becomes U+FFFD
    }
    return out;
  }

  // Marks a container as being decoded for as long as the guard lives, on every way out.
  class InProgress {
   public:
    InProgress(std::vector<uint8_t>& set, uint64_t i) : set_(set), i_(i) { set_[i_] = 1; }
    ~InProgress() { set_[i_] = 0; }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

   private:
    std::vector<uint8_t>& set_;
    uint64_t i_;
  };

  Result<PlistValue> ArrayObject(uint64_t i, size_t p, int depth) {
    Result<Span> span = Count(p);
    if (!span.ok()) return span.error();
    const auto [n, start] = *span;
    if (!RefsFit(n, start)) return Malformed();
    InProgress guard(in_progress_, i);
    // The count is bounded only by bytes, not by objects, so it does not size the list up front:
    // 64 nested arrays each claiming millions of references would reserve gigabytes before the
    // first element failed. The list grows with the elements actually decoded.
    PlistArray items;
    items.reserve(std::min<uint64_t>(n, 1024));
    for (uint64_t k = 0; k < n; ++k) {
      Result<PlistValue> v = Object(Ref(start, k), depth + 1);
      if (!v.ok()) return v.error();
      items.push_back(std::move(v).value());
    }
    return PlistValue::Array(std::move(items));
  }

  Result<PlistValue> DictObject(uint64_t i, size_t p, int depth) {
    Result<Span> span = Count(p);
    if (!span.ok()) return span.error();
    const auto [n, start] = *span;
    // Keys in one dictionary are distinct, so a dictionary never has more pairs than objects.
    if (n > num_objects_ || !RefsFit(2 * n, start)) return Malformed();
    InProgress guard(in_progress_, i);
    PlistDict entries;
    for (uint64_t k = 0; k < n; ++k) {
      Result<PlistValue> key = Object(Ref(start, k), depth + 1);
      if (!key.ok()) return key.error();
      if (key->kind() != PlistValue::Kind::kString) return Malformed();
      if ((key_bytes_ += key->AsString().size()) > kMaxKeyBytes) return TooMany();
      Result<PlistValue> v = Object(Ref(start, n + k), depth + 1);
      if (!v.ok()) return v.error();
      entries.insert_or_assign(PlistKey(key->SharedText()), std::move(v).value());
    }
    return PlistValue::Dict(std::move(entries));
  }

  std::string_view data_;
  size_t area_end_;
  size_t ref_size_ = 0;
  uint64_t num_objects_ = 0;
  std::vector<size_t> offsets_;
  std::vector<uint8_t> in_progress_;
  std::vector<std::shared_ptr<const std::string>> leaves_;
  uint64_t decodings_ = 0;
  uint64_t decoded_bytes_ = 0;  // string and data bytes decoded, each object once
  uint64_t key_bytes_ = 0;      // dictionary key bytes visited
};

}  // namespace

namespace internal {

Result<PlistValue> ParseBinaryPlist(std::string_view data) {
  if (data.size() > kMaxPlistBytes) return Error::New("plist: file too large");
  if (data.size() < 40) return Malformed();
  return BinaryPlist(data).Parse();
}

}  // namespace internal

Result<PlistValue> ParsePlist(std::string_view data) {
  if (data.size() >= 8 && data.substr(0, 8) == "bplist00") return internal::ParseBinaryPlist(data);
  return internal::ParseXmlPlist(data);
}

}  // namespace tapmill::importer
