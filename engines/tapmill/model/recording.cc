#include "engines/tapmill/model/recording.h"

#include <algorithm>
#include <memory>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/page_faulter.h"
#include "common/text.h"
#include "engines/tapmill/model/record_json.h"

namespace tapmill::model {

const common::Error ErrNotRecording = common::Error::New("not an .tapreel v2 recording");

namespace {

namespace json = common::json;
using Token = json::PullReader::Token;

constexpr std::string_view kKindNames[] = {"",        "mouseDown", "mouseUp", "mouseDrag",
                                           "mouseMove", "scroll",  "keyDown", "keyUp"};

// ---- One JSON value as both readers see it ----------------------------------------------------

// A value in a form shared by the document reader and the streaming reader, so that one function
// maps event members for both.
struct Scalar {
  json::Kind kind = json::Kind::kNull;
  std::string_view text;  // a string's decoded text or a number's literal
  std::string_view raw;   // the value's source text (for the enumeration reader's message)
};

Scalar FromValue(json::Value v) {
  Scalar s{v.kind(), {}, v.Raw()};
  if (v.IsString()) s.text = v.Str();
  if (v.IsNumber()) s.text = v.NumberText();
  return s;
}

// "json: cannot unmarshal <what> into <path> of type <type>", worded as the shared reader words
// it: a number's literal is quoted only when it is a number that does not fit an integer field.
common::Error TypeError(const Scalar& s, const json::Path& path, std::string_view type, bool quote_number = false) {
  std::string what;
  switch (s.kind) {
    case json::Kind::kNumber: what = quote_number ? "number " + std::string(s.text) : "number"; break;
    case json::Kind::kString: what = "string"; break;
    case json::Kind::kBool: what = "bool"; break;
    case json::Kind::kArray: what = "array"; break;
    case json::Kind::kObject: what = "object"; break;
    case json::Kind::kNull: what = "null"; break;
  }
  return common::Newf("json: cannot unmarshal {} into {} of type {}", what, path.str().empty() ? "value" : path.str(),
                      type);
}

// The readers below take the path as a function: it is built only to word an error.
template <class Int, class PathFn>
common::Error ReadInt(const Scalar& s, Int& out, PathFn path, std::string_view type) {
  if (s.kind == json::Kind::kNull) return {};
  if (s.kind == json::Kind::kNumber) {
    // The literal is a valid JSON number: it fits when it is an integer within Int's range.
    using Wide = std::conditional_t<std::is_signed_v<Int>, int64_t, uint64_t>;
    const std::optional<Wide> v =
        json::internal::IntegerLiteral<Wide>(json::internal::Access::Scalar{s.kind, s.text.data(), s.text.size()});
    if (v && *v >= std::numeric_limits<Int>::min() && *v <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(*v);
      return {};
    }
    return TypeError(s, path(), type, /*quote_number=*/true);
  }
  return TypeError(s, path(), type);
}

template <class PathFn>
common::Error ReadBool(const Scalar& s, bool& out, PathFn path) {
  if (s.kind == json::Kind::kNull) return {};
  if (s.kind != json::Kind::kBool) return TypeError(s, path(), "bool");
  out = s.raw == "true";
  return {};
}

template <class PathFn>
common::Error ReadString(const Scalar& s, std::string& out, PathFn path) {
  if (s.kind == json::Kind::kNull) return {};
  if (s.kind != json::Kind::kString) return TypeError(s, path(), "string");
  out.assign(s.text);
  return {};
}

common::Error ReadButton(const Scalar& s, Button& out) {
  if (s.kind == json::Kind::kNull) return {};
  common::Result<int> n = s.kind == json::Kind::kString ? internal::EnumFromText(s.text, internal::ButtonNameTable())
                          : s.kind == json::Kind::kNumber
                              ? internal::EnumFromNumber(s.text, internal::ButtonNameTable())
                              : common::Result<int>(common::Newf("want a name or a number: {}", s.raw));
  if (!n.ok()) return common::Errorf("button: {}", n.error());
  out = static_cast<Button>(*n);
  return {};
}

// ---- Event members ----------------------------------------------------------------------------

enum class EventKey : uint8_t {
  kNone, kKind, kDelayMs, kX, kY, kButton, kClicks, kUsage, kMods, kScrollX, kScrollY, kPixel, kTS,
};

constexpr std::pair<std::string_view, EventKey> kEventKeys[] = {
    {"kind", EventKey::kKind},       {"delayMs", EventKey::kDelayMs}, {"x", EventKey::kX},
    {"y", EventKey::kY},             {"button", EventKey::kButton},   {"clicks", EventKey::kClicks},
    {"usage", EventKey::kUsage},     {"mods", EventKey::kMods},       {"scrollX", EventKey::kScrollX},
    {"scrollY", EventKey::kScrollY}, {"pixel", EventKey::kPixel},     {"ts", EventKey::kTS},
};

// No two keys fold to the same text, so an exact match and a case-blind match agree.
EventKey MatchEventKey(std::string_view name) {
  // The exact spelling first, by length, without a string compare for the one-letter keys.
  switch (name.size()) {
    case 1:
      if (name[0] == 'x') return EventKey::kX;
      if (name[0] == 'y') return EventKey::kY;
      break;
    case 2:
      if (name == "ts") return EventKey::kTS;
      break;
    case 4:
      if (name == "kind") return EventKey::kKind;
      if (name == "mods") return EventKey::kMods;
      break;
    case 5:
      if (name == "usage") return EventKey::kUsage;
      if (name == "pixel") return EventKey::kPixel;
      break;
    case 6:
      if (name == "button") return EventKey::kButton;
      if (name == "clicks") return EventKey::kClicks;
      break;
    case 7:
      if (name == "delayMs") return EventKey::kDelayMs;
      if (name == "scrollX") return EventKey::kScrollX;
      if (name == "scrollY") return EventKey::kScrollY;
      break;
    default: break;
  }
  for (const auto& [key, id] : kEventKeys) {
    if (common::EqualFold(key, name)) return id;
  }
  return EventKey::kNone;
}

std::string_view KeyText(EventKey k) {
  for (const auto& [key, id] : kEventKeys) {
    if (id == k) return key;
  }
  return {};
}

// The kind text of the event being read, kept only when it is none of the seven.
struct KindText {
  std::string text;
};

// Stores one member's value into `ev`. `path` is only called to word an error.
template <class PathFn>
common::Error DecodeEventMember(EventKey key, const Scalar& s, RecEvent& ev, KindText& kind_text, PathFn key_path) {
  auto path = [&key_path, key] { return key_path(key); };
  switch (key) {
    case EventKey::kNone: return {};
    case EventKey::kKind:
      if (s.kind == json::Kind::kNull) return {};
      if (s.kind != json::Kind::kString) return TypeError(s, path(), "string");
      ev.Kind = ParseRecKind(s.text);
      if (ev.Kind == RecKind::kUnknown) kind_text.text.assign(s.text);
      return {};
    case EventKey::kDelayMs: return ReadInt(s, ev.DelayMs, path, "int64");
    case EventKey::kX: return ReadInt(s, ev.X, path, "int64");
    case EventKey::kY: return ReadInt(s, ev.Y, path, "int64");
    case EventKey::kButton: return ReadButton(s, ev.Button);
    case EventKey::kClicks: return ReadInt(s, ev.Clicks, path, "int64");
    case EventKey::kUsage: return ReadInt(s, ev.Usage, path, "uint16");
    case EventKey::kMods: return ReadInt(s, ev.Mods, path, "uint16");
    case EventKey::kScrollX: return ReadInt(s, ev.ScrollX, path, "int64");
    case EventKey::kScrollY: return ReadInt(s, ev.ScrollY, path, "int64");
    case EventKey::kPixel: return ReadBool(s, ev.Pixel, path);
    case EventKey::kTS: return ReadInt(s, ev.TS, path, "int64");
  }
  return {};
}

// ---- Event scanner ----------------------------------------------------------------------------

// Reads events in the form the engine writes them straight from the text, with no tokens: member
// names spelled exactly as written, strings without escapes, integers of up to 18 digits, true
// and false. At anything else (another spelling, an unknown member, null, an escape, a fraction,
// a value that does not fit or is refused, a syntax error) it gives up on that event, and the
// token reader reads it from its start, so results, errors and their wording are the token
// reader's whatever the text holds. What it accepts is valid JSON that the token reader would
// decode to the same event with no error.

// The member name at p (just past its opening quote) and its closing quote, spelled exactly as
// the writer spells it; kNone (p unchanged) for any other name or spelling. Needs eight bytes.
inline EventKey ScanEventKey(const char*& p, const char* e) {
  if constexpr (std::endian::native == std::endian::little) {
    if (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      auto is = [&p, w]<size_t N>(const char(&quoted)[N], EventKey key) {
        constexpr size_t kLen = N - 1;
        static_assert(kLen <= 8);
        constexpr uint64_t kMask = kLen == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * kLen)) - 1;
        uint64_t want = 0;
        std::memcpy(&want, quoted, kLen);
        if ((w & kMask) != want) return EventKey::kNone;
        p += kLen;
        return key;
      };
      switch (*p) {
        case 'k': return is("kind\"", EventKey::kKind);
        case 'd': return is("delayMs\"", EventKey::kDelayMs);
        case 'x': return is("x\"", EventKey::kX);
        case 'y': return is("y\"", EventKey::kY);
        case 'b': return is("button\"", EventKey::kButton);
        case 'c': return is("clicks\"", EventKey::kClicks);
        case 'u': return is("usage\"", EventKey::kUsage);
        case 'm': return is("mods\"", EventKey::kMods);
        case 'p': return is("pixel\"", EventKey::kPixel);
        case 't': return is("ts\"", EventKey::kTS);
        case 's':
          if (const EventKey k = is("scrollX\"", EventKey::kScrollX); k != EventKey::kNone) return k;
          return is("scrollY\"", EventKey::kScrollY);
        default: return EventKey::kNone;
      }
    }
    return EventKey::kNone;
  } else {
    const char* q = p;
    while (q != e && static_cast<unsigned char>((*q | 0x20) - 'a') < 26) ++q;
    if (q == e || *q != '"') return EventKey::kNone;
    const EventKey key = MatchEventKey(std::string_view(p, static_cast<size_t>(q - p)));
    if (key == EventKey::kNone || KeyText(key) != std::string_view(p, static_cast<size_t>(q - p))) return EventKey::kNone;
    p = q + 1;
    return key;
  }
}

// A string of printable ASCII without escapes at p ('"'); its text goes to `out`.
inline const char* PlainString(const char* p, const char* e, std::string_view& out) {
  if (*p != '"') return nullptr;
  const char* const begin = ++p;
  while (p != e && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 &&
         static_cast<unsigned char>(*p) < 0x80) {
    ++p;
  }
  if (p == e || *p != '"') return nullptr;
  out = std::string_view(begin, static_cast<size_t>(p - begin));
  return p + 1;
}

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// How many of the eight bytes of w (a little-endian load) lead with ASCII digits.
inline int LeadingDigits(uint64_t w) {
  // A byte is a digit when its high nibble is 3 both as it is and with 6 added; a carry out of
  // a byte only disturbs the bytes after it, which are past the first non-digit.
  const uint64_t bad = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                       (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
  return bad == 0 ? 8 : std::countr_zero(bad) / 8;
}

// The value of the first n (1..8) ASCII digits of w (a little-endian load).
inline uint64_t DigitsValue(uint64_t w, int n) {
  w = (w & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - n));  // the digits at the top, zeros before them
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
}

// An integer literal at p (p != e) that fits Int: "-"? and "0" or up to 18 digits without a
// leading zero. What follows is left to the caller, who accepts only white space, ',' or '}'
// (so "1.5", "1e3", "01" and a 19th digit all end the scan).
template <class Int>
inline const char* PlainInt(const char* p, const char* e, Int& out) {
  const bool neg = *p == '-';
  if (neg) {
    if constexpr (!std::is_signed_v<Int>) return nullptr;
    ++p;
  }
  const char* const digits = p;
  uint64_t m = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time while eight more are there to load.
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const int n = LeadingDigits(w);
      if (n == 0) break;
      if (p - digits + n > 18) return nullptr;
      m = m * kPow10[n] + DigitsValue(w, n);
      p += n;
      if (n < 8) break;
    }
  }
  // The tail of the text, or a run of eight digits that ended at the load's end.
  const char* const stop = e - digits > 18 ? digits + 18 : e;
  while (p < stop && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == digits || (*digits == '0' && p - digits > 1)) return nullptr;
  if (m > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return nullptr;
  out = neg ? static_cast<Int>(-static_cast<int64_t>(m)) : static_cast<Int>(m);
  return p;
}

// One event object at p; the end of it (past '}'), or nullptr where the token reader must read
// it. An event without a kind is left to the token reader too (its kind text is kept).
const char* ScanEvent(const char* p, const char* e, RecEvent& ev) {
  if (p == e || *p != '{') return nullptr;
  p = json::SkipSpace(p + 1, e);
  bool has_kind = false;
  for (;;) {
    if (p == e || *p != '"') return nullptr;
    ++p;
    const EventKey key = ScanEventKey(p, e);
    if (key == EventKey::kNone) return nullptr;
    p = json::SkipSpace(p, e);
    if (p == e || *p != ':') return nullptr;
    p = json::SkipSpace(p + 1, e);
    if (p == e) return nullptr;
    switch (key) {
      case EventKey::kNone: break;
      case EventKey::kKind: {
        std::string_view text;
        if (!(p = PlainString(p, e, text))) return nullptr;
        ev.Kind = ParseRecKind(text);
        if (ev.Kind == RecKind::kUnknown) return nullptr;
        has_kind = true;
        break;
      }
      case EventKey::kButton: {
        std::string_view text;
        if (!(p = PlainString(p, e, text))) return nullptr;
        // The names as written; the enumeration reader's other spellings are left to it.
        const std::vector<std::string_view>& names = internal::ButtonNameTable();
        size_t i = 1;
        while (i < names.size() && names[i] != text) ++i;
        if (i == names.size()) return nullptr;
        ev.Button = static_cast<Button>(i);
        break;
      }
      case EventKey::kPixel:
        if (e - p >= 4 && std::memcmp(p, "true", 4) == 0) {
          ev.Pixel = true;
          p += 4;
        } else if (e - p >= 5 && std::memcmp(p, "false", 5) == 0) {
          ev.Pixel = false;
          p += 5;
        } else {
          return nullptr;
        }
        break;
      case EventKey::kDelayMs: p = PlainInt(p, e, ev.DelayMs); break;
      case EventKey::kX: p = PlainInt(p, e, ev.X); break;
      case EventKey::kY: p = PlainInt(p, e, ev.Y); break;
      case EventKey::kClicks: p = PlainInt(p, e, ev.Clicks); break;
      case EventKey::kUsage: p = PlainInt(p, e, ev.Usage); break;
      case EventKey::kMods: p = PlainInt(p, e, ev.Mods); break;
      case EventKey::kScrollX: p = PlainInt(p, e, ev.ScrollX); break;
      case EventKey::kScrollY: p = PlainInt(p, e, ev.ScrollY); break;
      case EventKey::kTS: p = PlainInt(p, e, ev.TS); break;
    }
    if (!p) return nullptr;
    p = json::SkipSpace(p, e);
    if (p == e) return nullptr;
    if (*p == ',') {
      p = json::SkipSpace(p + 1, e);
      continue;
    }
    if (*p == '}' && has_kind) return p + 1;
    return nullptr;
  }
}

// ---- Streaming reader -------------------------------------------------------------------------

// Reads a whole recording file token by token. Decoding goes on after a value of the wrong type
// (the first such error is kept) so that a syntax error anywhere in the text wins, as when the
// text is checked whole before decoding.
class StreamParser {
 public:
  // `scan`: events in the usual form are read by the event scanner.
  StreamParser(std::string_view text, bool scan) : text_(text), reader_(text), scan_(scan) {}

  // Fills `rec`; returns the syntax error, else the first decoding error.
  common::Error Parse(Recording& rec, size_t& event_count) {
    Token t = reader_.Next();
    if (t == Token::kBeginObject) {
      ReadRecording(rec);
    } else if (t != Token::kNull) {
      Scalar s = ScalarAfter(t);
      Keep(TypeError(s, json::Path(), "model.Recording"));
    }
    if (!failed_ && reader_.Next() != Token::kEnd) failed_ = true;
    if (failed_) {
      if (reader_.error()) return reader_.error();
      return common::Error::New("unexpected end of JSON input");
    }
    event_count = event_count_;
    return decode_err_;
  }

 private:
  void Keep(common::Error e) {
    if (e && !decode_err_) decode_err_ = std::move(e);
  }

  // The value starting with token `t` (already read) as a Scalar; a container is skipped.
  Scalar ScalarAfter(Token t) {
    const size_t start = value_start_;
    Scalar s;
    switch (t) {
      case Token::kString: s.kind = json::Kind::kString; s.text = reader_.Text(); break;
      case Token::kNumber: s.kind = json::Kind::kNumber; s.text = reader_.Text(); break;
      case Token::kTrue: s.kind = json::Kind::kBool; s.raw = "true"; return s;
      case Token::kFalse: s.kind = json::Kind::kBool; s.raw = "false"; return s;
      case Token::kNull: s.kind = json::Kind::kNull; s.raw = "null"; return s;
      case Token::kBeginArray:
      case Token::kBeginObject: {
        s.kind = t == Token::kBeginArray ? json::Kind::kArray : json::Kind::kObject;
        if (!reader_.SkipRest()) failed_ = true;
        break;
      }
      default: failed_ = true; return s;
    }
    // A string's source text is never asked for; only a container's is (in messages).
    if (s.kind == json::Kind::kArray || s.kind == json::Kind::kObject) s.raw = RawSince(start);
    if (s.kind == json::Kind::kNumber) s.raw = s.text;
    return s;
  }

  // Source text of the value that began at `start` (white space and the colon trimmed).
  std::string_view RawSince(size_t start) const {
    const size_t end = std::min(reader_.Offset(), text_.size());
    std::string_view raw = start < end ? text_.substr(start, end - start) : std::string_view();
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\n' ||
                            raw.front() == '\r' || raw.front() == ':' || raw.front() == ',')) {
      raw.remove_prefix(1);
    }
    return raw;
  }

  // Reads the next token as a member's value; false at a syntax error.
  bool NextValue(Token& t) {
    value_start_ = reader_.Offset();
    t = reader_.Next();
    if (t == Token::kError || t == Token::kEnd) {
      failed_ = true;
      return false;
    }
    return true;
  }

  void ReadRecording(Recording& rec) {
    while (!failed_) {
      Token t = reader_.Next();
      if (t == Token::kEndObject) return;
      if (t != Token::kName) {
        failed_ = true;
        return;
      }
      const std::string_view name = reader_.Text();
      enum { kOther, kFormat, kVersion, kID, kName, kCreatedAt, kSource, kOS, kEvents } which = kOther;
      if (common::EqualFold(name, "format")) which = kFormat;
      else if (common::EqualFold(name, "version")) which = kVersion;
      else if (common::EqualFold(name, "id")) which = kID;
      else if (common::EqualFold(name, "name")) which = kName;
      else if (common::EqualFold(name, "createdAt")) which = kCreatedAt;
      else if (common::EqualFold(name, "source")) which = kSource;
      else if (common::EqualFold(name, "os")) which = kOS;
      else if (common::EqualFold(name, "events")) which = kEvents;

      if (which == kOther) {
        if (!reader_.SkipValue()) failed_ = true;
        continue;
      }
      if (!NextValue(t)) return;
      if (which == kEvents) {
        ReadEvents(rec, t);
        continue;
      }
      const Scalar s = ScalarAfter(t);
      if (failed_) return;
      auto at = [](std::string_view key) { return [key] { return json::Path().Field(key); }; };
      switch (which) {
        case kFormat: Keep(ReadString(s, rec.Format, at("format"))); break;
        case kVersion: Keep(ReadInt(s, rec.Version, at("version"), "int64")); break;
        case kID: Keep(ReadString(s, rec.ID, at("id"))); break;
        case kName: Keep(ReadString(s, rec.Name, at("name"))); break;
        case kSource: Keep(ReadString(s, rec.Source, at("source"))); break;
        case kOS: Keep(ReadString(s, rec.OS, at("os"))); break;
        case kCreatedAt:
          if (s.kind == json::Kind::kNull) break;
          if (s.kind != json::Kind::kString) {
            Keep(common::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
          } else if (auto tm = common::ParseRFC3339(s.text); tm.ok()) {
            rec.CreatedAt = *tm;
          } else {
            Keep(tm.error());
          }
          break;
        default: break;
      }
    }
  }

  // The "events" member, whose first token `t` was just read. A later "events" member replaces
  // an earlier one, as for any list.
  void ReadEvents(Recording& rec, Token t) {
    struct StopFaulter {
      StreamParser* self;
      ~StopFaulter() { self->faulter_.reset(); }
    } stop_faulter{this};
    if (t == Token::kNull) {
      rec.Events.reset();
      rec.first_unknown_kind.reset();
      event_count_ = 0;
      return;
    }
    if (t != Token::kBeginArray) {
      Keep(TypeError(ScalarAfter(t), json::Path().Field("events"), "[]model.RecEvent"));
      return;
    }
    rec.Events.emplace();
    rec.first_unknown_kind.reset();
    event_count_ = 0;
    std::vector<RecEvent>& events = *rec.Events;
    const size_t array_start = reader_.Offset();
    RecEvent scratch;
    reserved_ = false;
    while (!failed_) {
      if (scan_ && (scan_misses_ < 16 || scan_misses_ * 8 < event_count_)) ScanEvents(events, array_start);
      if (!NextValue(t)) return;
      if (t == Token::kEndArray) return;
      // Past the limit events are still read (their errors count) but not kept, so memory
      // stays bounded and the count in the error is the file's.
      const bool keep = event_count_ < kMaxRecEvents;
      if (keep && events.size() == kReserveProbe) ReserveByEstimate(events, array_start, reader_.Offset());
      if (keep) Filling(events);
      RecEvent& ev = keep ? events.emplace_back() : (scratch = RecEvent{});
      const size_t index = event_count_++;
      if (t == Token::kNull) {
        // A null element is an event with no kind; it must not take a later event's kind text.
        kind_text_.text.clear();
      } else if (t != Token::kBeginObject) {
        Keep(TypeError(ScalarAfter(t), json::Path().Field("events").Index(index), "model.RecEvent"));
        continue;
      } else {
        ReadEvent(ev, index);
      }
      if (keep && ev.Kind == RecKind::kUnknown && !rec.first_unknown_kind) {
        rec.first_unknown_kind = kind_text_.text;
      }
    }
  }

  void ReadEvent(RecEvent& ev, size_t index) {
    kind_text_.text.clear();
    auto path = [index](EventKey k) { return json::Path().Field("events").Index(index).Field(KeyText(k)); };
    while (!failed_) {
      Token t = reader_.Next();
      if (t == Token::kEndObject) return;
      if (t != Token::kName) {
        failed_ = true;
        return;
      }
      const EventKey key = MatchEventKey(reader_.Text());
      if (key == EventKey::kNone) {
        if (!reader_.SkipValue()) failed_ = true;
        continue;
      }
      if (!NextValue(t)) return;
      const Scalar s = ScalarAfter(t);
      if (failed_) return;
      Keep(DecodeEventMember(key, s, ev, kind_text_, path));
    }
  }

  // Reads events with the scanner, from the reader's position for as long as they take its
  // form; the reader then goes on after the last one read. Only a miss is left to the reader (or
  // the array's end, or an element that is not an event), and a text whose events mostly miss
  // stops being scanned.
  void ScanEvents(std::vector<RecEvent>& events, size_t array_start) {
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* const start = begin + reader_.Offset();
    const char* done = start;
    for (;;) {
      const char* p = json::SkipSpace(done, end);
      if (event_count_ != 0) {
        if (p == end || *p != ',') {
          if (p == end || *p != ']') ++scan_misses_;
          break;
        }
        p = json::SkipSpace(p + 1, end);
      }
      if (p == end || *p != '{') {
        if (p == end || *p != ']') ++scan_misses_;
        break;
      }
      const bool keep = event_count_ < kMaxRecEvents;
      if (keep && events.size() == kReserveProbe) {
        ReserveByEstimate(events, array_start, static_cast<size_t>(done - begin));
      }
      RecEvent ev;
      p = ScanEvent(p, end, ev);
      if (!p) {
        ++scan_misses_;
        break;
      }
      if (keep) {
        Filling(events);
        events.push_back(ev);
      }
      ++event_count_;
      done = p;
    }
    if (done != start) reader_.SkipCheckedElements(static_cast<size_t>(done - begin));
  }

  // Called before each event is added: tells the page faulter how far the list is filled, and
  // stops it before the list moves.
  void Filling(const std::vector<RecEvent>& events) {
    if (!faulter_) return;
    if (events.size() == events.capacity()) {
      faulter_.reset();
    } else if (events.size() % 8192 == 0) {
      faulter_->Reached(events.data() + events.size());
    }
  }

  // After the first events, reserve what the rest of the text probably holds: one growth step
  // of a large list would briefly need three times its size. The estimate is generous because
  // capacity that is never written costs address space, not memory.
  static constexpr size_t kReserveProbe = 4096;
  void ReserveByEstimate(std::vector<RecEvent>& events, size_t array_start, size_t offset) {
    if (reserved_) return;
    reserved_ = true;
    const size_t used = offset - array_start;
    if (used == 0) return;
    const double per_event = static_cast<double>(used) / static_cast<double>(events.size());
    const double rest = static_cast<double>(text_.size() - offset) / per_event;
    const size_t want = std::min(kMaxRecEvents, events.size() + static_cast<size_t>(rest * 1.3) + 1024);
    events.reserve(want);
    common::AdviseHugePages(events.data() + events.size(), (events.capacity() - events.size()) * sizeof(RecEvent));
    faulter_ = std::make_unique<common::PageFaulter>(events.data() + events.size(), events.data() + events.capacity());
  }

  std::string_view text_;
  json::PullReader reader_;
  bool failed_ = false;
  common::Error decode_err_;
  size_t value_start_ = 0;
  size_t event_count_ = 0;
  const bool scan_;
  size_t scan_misses_ = 0;
  bool reserved_ = false;
  std::unique_ptr<common::PageFaulter> faulter_;  // while a long event list is read
  KindText kind_text_;
};

void WriteEvent(json::Writer& w, const RecEvent& e) {
  w.BeginObject();
  w.Key("kind");
  w.String(Name(e.Kind));
  w.Key("delayMs");
  w.Int(e.DelayMs);
  auto put_int = [&w](std::string_view key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  put_int("x", e.X);
  put_int("y", e.Y);
  if (e.Button != Button::kNone) {
    w.Key("button");
    w.String(Name(e.Button));
  }
  put_int("clicks", e.Clicks);
  put_int("usage", e.Usage);
  put_int("mods", e.Mods);
  put_int("scrollX", e.ScrollX);
  put_int("scrollY", e.ScrollY);
  if (e.Pixel) {
    w.Key("pixel");
    w.Bool(true);
  }
  put_int("ts", e.TS);
  w.EndObject();
}

}  // namespace

std::string_view Name(RecKind k) {
  const auto i = static_cast<size_t>(k);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view();
}

RecKind ParseRecKind(std::string_view text) {
  // Only names of the text's length are compared, each with a compare of known size.
  auto is = [text]<size_t N>(const char(&name)[N]) { return std::memcmp(text.data(), name, N - 1) == 0; };
  switch (text.size()) {
    case 5:
      if (is("keyUp")) return RecKind::kKeyUp;
      break;
    case 6:
      if (is("scroll")) return RecKind::kScroll;
      break;
    case 7:
      if (is("mouseUp")) return RecKind::kMouseUp;
      if (is("keyDown")) return RecKind::kKeyDown;
      break;
    case 9:
      if (is("mouseMove")) return RecKind::kMouseMove;
      if (is("mouseDown")) return RecKind::kMouseDown;
      if (is("mouseDrag")) return RecKind::kMouseDrag;
      break;
    default: break;
  }
  return RecKind::kUnknown;
}

int64_t Recording::TotalMs() const {
  int64_t total = 0;
  if (Events) {
    for (const RecEvent& e : *Events) total += e.DelayMs;
  }
  return total;
}

common::Error Recording::Normalize() {
  if (!Events) Events.emplace();
  Format = kRecordingFormat;
  Version = kRecordingVersion;
  for (size_t i = 0; i < Events->size(); ++i) {
    RecEvent& e = (*Events)[i];
    const size_t n = i + 1;
    if (e.Kind == RecKind::kUnknown) {
      // The first event of unknown kind is the one whose text the reader kept.
      const std::string kind = first_unknown_kind.value_or("");
      return common::Error::New(fmt::format("recording: event {} has unknown kind {}", n, common::Quote(kind)));
    }
    e.DelayMs = std::clamp<int64_t>(e.DelayMs, 0, kMaxRecDelayMs);
    switch (e.Kind) {
      case RecKind::kKeyDown:
      case RecKind::kKeyUp:
        if (e.Usage == 0) return common::Newf("recording: key event {} has no key", n);
        break;
      case RecKind::kMouseDown:
      case RecKind::kMouseUp:
      case RecKind::kMouseDrag: {
        const int b = static_cast<int>(e.Button);
        if (b < 1 || b > 5) e.Button = Button::kLeft;
        e.Clicks = std::clamp<int64_t>(e.Clicks, 1, 3);
        break;
      }
      default: break;
    }
  }
  return {};
}

namespace {

common::Result<Recording> Parse(std::string_view contents, bool scan) {
  Recording rec;
  size_t count = 0;
  {
    StreamParser parser(contents, scan);
    if (common::Error e = parser.Parse(rec, count)) return common::Errorf("recording: {}", e);
  }
  if (rec.Format != kRecordingFormat || rec.Version != kRecordingVersion) return ErrNotRecording;
  if (count > kMaxRecEvents) {
    return common::Newf("recording: {} events is more than {}", count, kMaxRecEvents);
  }
  if (common::Error e = rec.Normalize()) return e;
  return rec;
}

}  // namespace

common::Result<Recording> ParseRecording(std::string_view contents) { return Parse(contents, true); }

common::Result<Recording> internal::ParseRecordingByTokens(std::string_view contents) { return Parse(contents, false); }

common::Error FromJSON(json::Value v, RecEvent& out, const json::Path& path) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return json::TypeError(v, path, "model.RecEvent");
  KindText kind_text;
  auto member_path = [&path](EventKey k) { return path.Field(KeyText(k)); };
  common::Error first;
  for (size_t i = 0; i < v.Size(); ++i) {
    const json::Value::Member m = v.MemberAt(i);
    common::Error e = DecodeEventMember(MatchEventKey(m.name), FromValue(m.value), out, kind_text, member_path);
    if (e && !first) first = std::move(e);
  }
  return first;
}

void ToJSON(json::Writer& w, const RecEvent& e) { WriteEvent(w, e); }

common::Error FromJSON(json::Value v, Recording& out, const json::Path& path) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return json::TypeError(v, path, "model.Recording");
  common::Error first;
  auto keep = [&first](common::Error e) {
    if (e && !first) first = std::move(e);
  };
  size_t over_limit = 0;  // the size of the last event list when it holds too many
  for (size_t i = 0; i < v.Size(); ++i) {
    const json::Value::Member m = v.MemberAt(i);
    const json::Value& val = m.value;
    if (common::EqualFold(m.name, "format")) keep(json::Decode(val, out.Format, path.Field("format")));
    else if (common::EqualFold(m.name, "version")) keep(json::Decode(val, out.Version, path.Field("version")));
    else if (common::EqualFold(m.name, "id")) keep(json::Decode(val, out.ID, path.Field("id")));
    else if (common::EqualFold(m.name, "name")) keep(json::Decode(val, out.Name, path.Field("name")));
    else if (common::EqualFold(m.name, "createdAt")) keep(json::Decode(val, out.CreatedAt, path.Field("createdAt")));
    else if (common::EqualFold(m.name, "source")) keep(json::Decode(val, out.Source, path.Field("source")));
    else if (common::EqualFold(m.name, "os")) keep(json::Decode(val, out.OS, path.Field("os")));
    else if (common::EqualFold(m.name, "events")) {
      out.first_unknown_kind.reset();
      over_limit = 0;
      if (val.IsNull()) {
        out.Events.reset();
        continue;
      }
      if (!val.IsArray()) {
        keep(json::TypeError(val, path.Field("events"), "[]model.RecEvent"));
        continue;
      }
      out.Events.emplace();
      out.Events->reserve(std::min(val.Size(), kMaxRecEvents));
      if (val.Size() > kMaxRecEvents) over_limit = val.Size();
      for (size_t j = 0; j < val.Size(); ++j) {
        const json::Value ev_val = val.At(j);
        // Beyond the limit events are decoded for their errors but not kept.
        if (j >= kMaxRecEvents) {
          RecEvent scratch;
          keep(FromJSON(ev_val, scratch, path.Field("events").Index(j)));
          continue;
        }
        RecEvent& ev = out.Events->emplace_back();
        keep(FromJSON(ev_val, ev, path.Field("events").Index(j)));
        if (ev.Kind == RecKind::kUnknown && !out.first_unknown_kind) {
          const json::Value kind = ev_val.Find("kind");
          out.first_unknown_kind = std::string(kind.IsString() ? kind.Str() : std::string_view());
        }
      }
    }
  }
  // As ParseRecording: a decoding error first, then the count, so a list cut at the limit is
  // never taken for the whole.
  if (!first && over_limit > 0) {
    return common::Newf("recording: {} events is more than {}", over_limit, kMaxRecEvents);
  }
  return first;
}

namespace {

// Writes a recording. With `out` (the writer's own buffer) the buffer is sized from the first
// events written, so a large recording's text is not copied while it grows.
void WriteRecording(json::Writer& w, const Recording& r, std::string* out) {
  w.BeginObject();
  w.Key("format");
  w.String(r.Format);
  w.Key("version");
  w.Int(r.Version);
  if (!r.ID.empty()) {
    w.Key("id");
    w.String(r.ID);
  }
  if (!r.Name.empty()) {
    w.Key("name");
    w.String(r.Name);
  }
  w.Key("createdAt");
  json::Encode(w, r.CreatedAt);
  if (!r.Source.empty()) {
    w.Key("source");
    w.String(r.Source);
  }
  if (!r.OS.empty()) {
    w.Key("os");
    w.String(r.OS);
  }
  w.Key("events");
  if (!r.Events) {
    w.Null();
  } else {
    constexpr size_t kProbe = 4096;
    const std::vector<RecEvent>& events = *r.Events;
    w.BeginArray();
    const size_t before = out ? out->size() : 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (out && i == kProbe && events.size() > 2 * kProbe) {
        // Generous on purpose: capacity that is never written costs address space, not memory,
        // while a late growth step would copy the whole text.
        const double per_event = static_cast<double>(out->size() - before) / kProbe;
        out->reserve(out->size() + static_cast<size_t>(per_event * static_cast<double>(events.size() - i) * 1.3) + 4096);
        common::AdviseHugePages(out->data() + out->size(), out->capacity() - out->size());
      }
      WriteEvent(w, events[i]);
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

void ToJSON(json::Writer& w, const Recording& r) { WriteRecording(w, r, nullptr); }

common::Result<std::string> MarshalRecording(const Recording& r, bool indent) {
  std::string out;
  json::Writer w(out, json::WriteOptions{.indent = indent ? 2 : 0});
  WriteRecording(w, r, &out);
  if (w.error()) return w.error();
  return out;
}

}  // namespace tapmill::model
