// Recordings: recorded input events with the delay before each, and the tapreel file format
// (version 2) in which the engine stores, imports and exports them.
//
// ParseRecording streams the file through the JSON pull reader straight into the event list,
// keeping each event's kind as an enum; it never builds a tree or a second copy of the events,
// and a file with more than kMaxRecEvents events costs no more memory than one at the limit.
// Records are plain values; functions are safe for concurrent use on distinct records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "engines/tapmill/model/settings.h"

namespace tapmill::model {

inline constexpr std::string_view kRecordingFormat = "tapreel";
inline constexpr int64_t kRecordingVersion = 2;
// Most events one recording may hold.
inline constexpr size_t kMaxRecEvents = 2'000'000;
// Largest delay before an event, ms (one day).
inline constexpr int64_t kMaxRecDelayMs = 86'400'000;

// "not an .tapreel v2 recording": the JSON is not a recording of this format and version, so a
// caller may try another reader.
extern const common::Error ErrNotRecording;

// Event kinds. kUnknown stands for any kind text that is none of the seven; Normalize refuses it.
enum class RecKind : uint8_t {
  kUnknown = 0,
  kMouseDown,
  kMouseUp,
  kMouseDrag,
  kMouseMove,
  kScroll,
  kKeyDown,
  kKeyUp,
};

// "mouseDown" .. "keyUp"; empty for kUnknown.
std::string_view Name(RecKind k);
// The kind of a text, compared exactly; kUnknown when it is none of the seven.
RecKind ParseRecKind(std::string_view text);

// One recorded event. Fields are laid out for size (2,000,000 of them may be held); the JSON
// order is kind, delayMs, x, y, button, clicks, usage, mods, scrollX, scrollY, pixel, ts.
struct RecEvent {
  RecKind Kind = RecKind::kUnknown;
  model::Button Button = model::Button::kNone;  // mouse events: 1..5, written as its name
  uint16_t Usage = 0;                           // key events: HID usage
  uint16_t Mods = 0;                            // key events: modifier bits
  bool Pixel = false;                           // wheel amounts are pixels
  int64_t DelayMs = 0;                          // time since the previous event
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Clicks = 0;   // click count of a press or release, 1..3
  int64_t ScrollX = 0;  // 1/120 of a line, or pixels with Pixel
  int64_t ScrollY = 0;
  int64_t TS = 0;  // capture time stamp, ns of the helper's raw uptime clock; informational

  bool operator==(const RecEvent&) const = default;
};

struct Recording {
  std::string Format;
  int64_t Version = 0;
  std::string ID;
  std::string Name;
  common::Time CreatedAt;
  std::string Source;
  std::string OS;
  std::optional<std::vector<RecEvent>> Events;  // unset (null) until normalised

  // The kind text of the first event the reader found with kind kUnknown (empty when the kind
  // was missing), so Normalize can name it. Never written; not part of the file format.
  std::optional<std::string> first_unknown_kind;

  // Sum of the delays, ms.
  int64_t TotalMs() const;

  // Makes an unset event list empty, sets the format tag and version, clamps delays, repairs
  // buttons and click counts, and refuses the first event with an unknown kind ("recording:
  // event %d has unknown kind %q") or a key event without a key ("recording: key event %d has no
  // key"); events before it stay repaired.
  common::Error Normalize();

};

// Reads and checks a tapreel file: "recording: %w" around a JSON error, ErrNotRecording for
// another format or version, "recording: %d events is more than %d" past the limit, or the
// normaliser's error. On failure the recording is empty.
common::Result<Recording> ParseRecording(std::string_view contents);

namespace internal {
// ParseRecording with every event read token by token, never by the event scanner: the reference
// the scanner's results and errors are checked against.
common::Result<Recording> ParseRecordingByTokens(std::string_view contents);
}  // namespace internal

// The file text of a recording: compact, or indented by two spaces as the engine's own files are
// (no final newline). format, version, createdAt and events are always written; the other keys
// only when set.
common::Result<std::string> MarshalRecording(const Recording& r, bool indent);

// JSON binding for embedding in other documents (RPC parameters, events). Decoding from a parsed
// document follows the same rules as ParseRecording's reader, the event limit included ("recording:
// %d events is more than %d", after any decoding error; at most kMaxRecEvents events are kept),
// but checks neither format nor version and does not normalise.
common::Error FromJSON(common::json::Value v, RecEvent& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const RecEvent& e);
common::Error FromJSON(common::json::Value v, Recording& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const Recording& r);

}  // namespace tapmill::model
