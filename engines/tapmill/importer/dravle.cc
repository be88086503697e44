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

DravleConversion ConvertDravle(std::string_view data) {
  DravleConversion out;
  // A file that fails as a whole has no warnings; a failed normalisation keeps them.
  auto fail = [&out](Error err, bool keep_warnings = false) {
    out.Recording = model::Recording();
    if (!keep_warnings) out.Warnings.clear();
    out.Err = std::move(err);
    return std::move(out);
  };

  common::Result<json::Document> doc = json::Document::ParseView(data);
  if (!doc.ok()) return fail(common::Errorf(".dravle: {}", doc.error()));
  const json::Value root = doc->Root();
  corvelRecording head;
  if (Error err = json::Decode(root, head)) return fail(common::Errorf(".dravle: {}", err));

  const json::Value events = root.IsObject() ? root.Find("events") : json::Value();
  if (!events.IsNull() && !events.IsArray()) {
    std::vector<corvelEvent> shape;  // not an array: the reader words the complaint, nothing is decoded
    if (Error err = json::Decode(events, shape, json::Path("events"))) return fail(common::Errorf(".dravle: {}", err));
  }
  const size_t count = events.IsArray() ? events.Size() : 0;
  // Every event is checked for its shape; they are converted only when the file will be accepted.
  const bool convert = head.version == 1 && count <= kMaxDravleEvents;
  std::vector<model::RecEvent> converted;
  if (convert) converted.reserve(count);
  int64_t carried = 0;
  const json::Path events_path("events");
  for (size_t i = 0; i < count; ++i) {
    corvelEvent ev;
    if (Error err = json::Decode(events.At(i), ev, events_path.Index(i))) return fail(common::Errorf(".dravle: {}", err));
    if (!convert) continue;
    const int64_t delay = AddDelay(carried, std::max<int64_t>(ev.delayMs, 0));
    std::optional<model::RecEvent> e = ConvertEvent(ev, i + 1, out.Warnings);
    if (!e) {
      carried = delay;
      continue;
    }
    e->DelayMs = delay;
    carried = 0;
    converted.push_back(*e);
  }

  if (head.version != 1) return fail(common::Newf(".dravle: version {} is not 1", head.version));
  if (count > kMaxDravleEvents) return fail(common::Newf(".dravle: {} events is too many", count));

  const common::Time now = common::NowUTC();
  model::Recording& r = out.Recording;
  r.Format = std::string(model::kRecordingFormat);
  r.Version = model::kRecordingVersion;
  r.CreatedAt = CreatedAt(root.Find("createdAt"), now);
  r.Source = "dravle v1";
  r.OS = "darwin";
  r.Events = std::move(converted);
  if (Error err = r.Normalize()) return fail(err, true);
  return out;
}

}  // namespace tapmill::importer
