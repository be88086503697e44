#include "engines/tapmill/importer/dravle.h"

#include <cmath>
#include <limits>
#include <optional>

#include "common/json.h"
#include "common/key_table.h"
#include "common/text.h"
#include "common/time.h"
#include "engines/input/darwin/keys.h"
#include "engines/tapmill/importer/plist_internal.h"
#include "engines/tapmill/importer/prefs.h"

namespace tapmill::importer {

using common::Error;
namespace json = common::json;

// The legacy file's records. Their type names show in the JSON reader's messages
// ("importer.corvelEvent"), as the legacy import has always reported them.
struct corvelEvent {
  std::string kind;
  int64_t delayMs = 0;
  double x = 0;
  double y = 0;
  int64_t button = 0;
  int64_t clickState = 0;
  int64_t keyCode = 0;
  uint64_t flags = 0;
  int64_t scrollX = 0;
  int64_t scrollY = 0;
  std::optional<bool> isDown;
};

template <class M>
void JsonFields(M& m, corvelEvent& e) {
  m("kind", e.kind);
  m("delayMs", e.delayMs);
  m("x", e.x);
  m("y", e.y);
  m("button", e.button);
  m("clickState", e.clickState);
  m("keyCode", e.keyCode);
  m("flags", e.flags);
  m("scrollX", e.scrollX);
  m("scrollY", e.scrollY);
  m("isDown", e.isDown);
}

// The file's top level without its events, which are decoded one at a time.
struct corvelRecording {
  int64_t version = 0;
};

template <class M>
void JsonFields(M& m, corvelRecording& r) {
  m("version", r.version);
}

namespace {

model::Button MouseButton(int64_t b) {
  return b >= 0 && b <= 4 ? static_cast<model::Button>(b + 1) : model::Button::kLeft;
}

// Delays add up over dropped events; a hostile file must not overflow the sum. The normaliser
// limits every delay to one day, so a saturated sum ends up there as any large one does.
int64_t AddDelay(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

common::Time CreatedAt(json::Value v, common::Time now) {
  // A number of seconds since 2001-01-01 UTC (null reads as 0) ...
  if (!v.IsMissing() && (v.IsNull() || v.IsNumber())) {
    std::optional<double> secs = v.IsNull() ? std::optional<double>(0) : v.Double();
    if (secs && !std::isnan(*secs) && std::fabs(*secs) < 1e10) return internal::TimeSinceReferenceDate(*secs);
  }
  // ... or an RFC 3339 text; anything else is the moment of the conversion.
  if (v.IsString()) {
    common::Result<common::Time> t = common::ParseRFC3339(v.Str());
    if (t.ok()) return *t;
  }
  return now;
}

// Converts one event; nullopt with a warning when it is dropped.
std::optional<model::RecEvent> ConvertEvent(const corvelEvent& in, size_t number, std::vector<std::string>& warnings) {
  using model::RecKind;
  model::RecEvent e;
  const std::string& k = in.kind;
  if (k == "mouseDown" || k == "mouseUp") {
    e.Kind = k == "mouseDown" ? RecKind::kMouseDown : RecKind::kMouseUp;
    e.Button = MouseButton(in.button);
    e.Clicks = std::clamp<int64_t>(in.clickState, 1, 3);
  } else if (k == "mouseDrag") {
    e.Kind = RecKind::kMouseDrag;
    e.Button = MouseButton(in.button);
  } else if (k == "mouseMove") {
    e.Kind = RecKind::kMouseMove;
  } else if (k == "scroll") {
    e.Kind = RecKind::kScroll;
    e.ScrollX = in.scrollX;
    e.ScrollY = in.scrollY;
    e.Pixel = true;
  } else if (k == "keyDown" || k == "keyUp" || k == "flagsChanged") {
    std::optional<uint16_t> usage;
    if (in.keyCode >= 0 && in.keyCode <= 0xFFFF) usage = darwin::UsageForKeyCode(static_cast<uint16_t>(in.keyCode));
    if (!usage) {
      warnings.push_back(fmt::format("event {}: macOS key code {} has no HID usage; dropped", number, in.keyCode));
      return std::nullopt;
    }
    const bool press = k == "keyDown" || (k == "flagsChanged" && in.isDown.value_or(true));
    e.Kind = press ? RecKind::kKeyDown : RecKind::kKeyUp;
    e.Usage = *usage;
    e.Mods = common::ModsForEventFlags(in.flags, (in.flags & common::kFlagSecondaryFn) != 0);
    return e;  // key events carry no position
  } else {
    warnings.push_back(fmt::format("event {}: unknown kind {}; dropped", number, common::Quote(k)));
    return std::nullopt;
  }
  e.X = RoundInt(in.x);
  e.Y = RoundInt(in.y);
  return e;
}

}  // namespace

namespace {

using Token = json::PullReader::Token;

// Reads a legacy file as a stream: the top level member by member and the events in short runs,
// so memory holds the tree of one run, the events kept (at most kMaxDravleEvents) and their
// warnings, whatever the file's size. Every error is kept and decided on at the end, in the order a reader
// of the whole text would meet them: a syntax error anywhere first, then the top level's type
// errors, then the first event that does not decode.
class StreamConverter {
 public:
  explicit StreamConverter(std::string_view data) : data_(data), reader_(data) {}

  DravleConversion Convert() {
    DravleConversion out;
    auto fail = [&out](Error err, bool keep_warnings = false) {
      out.Recording = model::Recording();
      if (!keep_warnings) out.Warnings.clear();
      out.Err = std::move(err);
      return std::move(out);
    };

    ReadTop();
    if (!failed_ && reader_.Next() != Token::kEnd) failed_ = true;
    if (failed_) {
      const Error syntax = reader_.error() ? reader_.error() : Error::New("unexpected end of JSON input");
      return fail(common::Errorf(".dravle: {}", syntax));
    }
    if (head_err_) return fail(common::Errorf(".dravle: {}", head_err_));
    if (events_err_) return fail(common::Errorf(".dravle: {}", events_err_));
    if (head_.version != 1) return fail(common::Newf(".dravle: version {} is not 1", head_.version));
    if (count_ > kMaxDravleEvents) return fail(common::Newf(".dravle: {} events is too many", count_));

    const common::Time now = common::NowUTC();
    model::Recording& r = out.Recording;
    r.Format = std::string(model::kRecordingFormat);
    r.Version = model::kRecordingVersion;
    json::Value created;
    common::Result<json::Document> created_doc = json::Document::ParseView(created_text_);
    if (has_created_ && created_doc.ok()) created = created_doc->Root();
    r.CreatedAt = CreatedAt(created, now);
    r.Source = "dravle v1";
    r.OS = "darwin";
    r.Events = std::move(converted_);
    out.Warnings = std::move(warnings_);
    if (Error err = r.Normalize()) return fail(err, true);
    return out;
  }

 private:
  void ReadTop() {
    const Token t = reader_.Next();
    if (t == Token::kNull) return;  // decodes as an empty record: version 0
    if (t != Token::kBeginObject) {
      const std::string small = SmallValue(t);
      if (failed_) return;
      Keep(head_err_, DecodeHead(small));
      return;
    }
    while (!failed_) {
      const Token name = reader_.Next();
      if (name == Token::kEndObject) return;
      if (name != Token::kName) {
        failed_ = true;
        return;
      }
      const std::string_view key = reader_.Text();
      if (common::EqualFold(key, "events")) {
        ReadEvents();
      } else if (common::EqualFold(key, "version")) {
        const std::string small = SmallValue(reader_.Next());
        if (!failed_) Keep(head_err_, DecodeHead("{\"version\":" + small + "}"));
      } else if (common::EqualFold(key, "createdAt")) {
        created_text_ = SmallValue(reader_.Next());
        has_created_ = true;
      } else if (!reader_.SkipValue()) {
        failed_ = true;
      }
    }
  }

  // A later "events" member replaces an earlier one, as for any list.
  void ReadEvents() {
    converted_.clear();
    warnings_.clear();
    count_ = 0;
    carried_ = 0;
    const Token t = reader_.Next();
    if (t == Token::kNull) return;
    if (t != Token::kBeginArray) {
      // Not a list: the reader words the complaint; nothing is decoded.
      const std::string small = SmallValue(t);
      if (failed_) return;
      common::Result<json::Document> doc = json::Document::Parse(small);
      std::vector<corvelEvent> shape;
      if (doc.ok()) Keep(events_err_, json::Decode(doc->Root(), shape, json::Path("events")));
      return;
    }
    // The events are checked for syntax by the stream and decoded in runs of whole elements, each
    // run parsed as one small list: one document per event would cost more than the reading.
    size_t run_begin = reader_.Offset();  // where the text of the pending events starts
    size_t run_end = run_begin;
    size_t pending = 0;
    for (;;) {
      if (!reader_.SkipValue()) {
        // Either the list's end (nothing consumed) or a syntax error, after which Next fails too.
        if (reader_.Next() != Token::kEndArray) failed_ = true;
        break;
      }
      ++count_;
      run_end = reader_.Offset();
      // After the first bad event the file fails: the rest is only read for its syntax.
      if (events_err_) {
        run_begin = run_end;
        continue;
      }
      ++pending;
      if (pending >= kRunEvents || run_end - run_begin >= kRunBytes) {
        DecodeRun(run_begin, run_end, count_ - pending);
        run_begin = run_end;
        pending = 0;
      }
    }
    if (!failed_ && pending > 0 && !events_err_) DecodeRun(run_begin, run_end, count_ - pending);
  }

  static constexpr size_t kRunEvents = 65536;
  static constexpr size_t kRunBytes = 1 << 20;

  // Decodes and converts the events whose text lies in [begin, end) of the file, the first of them
  // being event number `first` (from 0). The text was checked by the stream already.
  void DecodeRun(size_t begin, size_t end, size_t first) {
    const char* const first_byte = json::SkipSpace(data_.data() + begin, data_.data() + end);
    std::string_view text(first_byte, static_cast<size_t>(data_.data() + end - first_byte));
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    run_text_.assign("[");
    run_text_.append(text);
    run_text_.append("]");
    common::Result<json::Document> doc = json::Document::ParseView(run_text_);
    if (!doc.ok()) {
      Keep(events_err_, doc.error());
      return;
    }
    const json::Value list = doc->Root();
    const json::Path events_path("events");
    for (size_t j = 0; j < list.Size(); ++j) {
      const size_t i = first + j;
      corvelEvent ev;
      if (Error err = json::Decode(list.At(j), ev, events_path.Index(i))) {
        events_err_ = std::move(err);
        return;
      }
      if (i >= kMaxDravleEvents) continue;  // refused for its count: nothing more is stored
      const int64_t delay = AddDelay(carried_, std::max<int64_t>(ev.delayMs, 0));
      std::optional<model::RecEvent> e = ConvertEvent(ev, i + 1, warnings_);
      if (!e) {
        carried_ = delay;
        continue;
      }
      e->DelayMs = delay;
      carried_ = 0;
      converted_.push_back(*e);
    }
  }

  // The JSON text of a value whose first token `t` was just read, as far as its type and scalar
  // value go: a container's contents are skipped and it stands as an empty one.
  std::string SmallValue(Token t) {
    switch (t) {
      case Token::kString: {
        std::string text;
        json::Writer w(text);
        w.String(reader_.Text());
        return text;
      }
      case Token::kNumber: return std::string(reader_.Text());
      case Token::kTrue: return "true";
      case Token::kFalse: return "false";
      case Token::kNull: return "null";
      case Token::kBeginArray:
      case Token::kBeginObject:
        if (!reader_.SkipRest()) failed_ = true;
        return t == Token::kBeginArray ? "[]" : "{}";
      default: failed_ = true; return "";
    }
  }

  // Decodes the top level (or a version member standing alone in an object) into head_.
  Error DecodeHead(const std::string& text) {
    common::Result<json::Document> doc = json::Document::Parse(text);
    if (!doc.ok()) return doc.error();
    return json::Decode(doc->Root(), head_);
  }

  void Keep(Error& slot, Error err) {
    if (err && !slot) slot = std::move(err);
  }

  std::string_view data_;
  json::PullReader reader_;
  std::string run_text_;  // the events being decoded, as one list
  bool failed_ = false;
  corvelRecording head_;
  Error head_err_;
  Error events_err_;
  std::string created_text_;
  bool has_created_ = false;
  size_t count_ = 0;
  int64_t carried_ = 0;
  std::vector<model::RecEvent> converted_;
  std::vector<std::string> warnings_;
};

}  // namespace

DravleConversion ConvertDravle(std::string_view data) { return StreamConverter(data).Convert(); }

}  // namespace tapmill::importer
