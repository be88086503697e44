// The macro document: a named list of steps (clicks, moves, scrolls, keys, typing, waits, loops,
// labels and jumps, counters, conditions on pixels, images and counters, calls of other macros
// and of recordings), as stored in macros.json and exchanged with the app.
//
// Records are plain values. JSON follows the shared conventions (common/json.h): keys in
// declaration order, matched without regard to case; a step writes only its op and the fields
// that are not zero. Steps are neither trimmed nor corrected here: Validate (validate.h) reports
// every problem, and the interpreter relies on it having accepted a macro.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/model/settings.h"

namespace tapmill::macro {

// The 20 step operations.
inline constexpr std::string_view kOpClick = "click";
inline constexpr std::string_view kOpMove = "move";
inline constexpr std::string_view kOpScroll = "scroll";
inline constexpr std::string_view kOpKey = "key";
inline constexpr std::string_view kOpWait = "wait";
inline constexpr std::string_view kOpLoop = "loop";
inline constexpr std::string_view kOpRunRecording = "runRecording";
inline constexpr std::string_view kOpComment = "comment";
inline constexpr std::string_view kOpLabel = "label";
inline constexpr std::string_view kOpGoto = "goto";
inline constexpr std::string_view kOpSet = "set";
inline constexpr std::string_view kOpAdd = "add";
inline constexpr std::string_view kOpIfCounter = "ifCounter";
inline constexpr std::string_view kOpCall = "call";
inline constexpr std::string_view kOpLoopUntil = "loopUntil";
inline constexpr std::string_view kOpLoopFor = "loopFor";
inline constexpr std::string_view kOpType = "type";
inline constexpr std::string_view kOpIf = "if";
inline constexpr std::string_view kOpWaitFor = "waitFor";
inline constexpr std::string_view kOpClickImage = "clickImage";

// True for exactly the 20 names above (letter case counts).
bool IsOp(std::string_view op);

// Condition kinds.
inline constexpr std::string_view kCondImage = "image";
inline constexpr std::string_view kCondPixel = "pixel";
inline constexpr std::string_view kCondCounter = "counter";

// A mouse button as a step holds it: 1 left, 2 right, 3 middle, 4 back, 5 forward, 0 for left.
// JSON follows the button enumeration (model::Button): read from a name in any letter case, a
// decimal text or a number, 1..5 only ("button: value 6 out of range"); written as its name. Only
// a step built in memory holds another value: the validator reports it, the interpreter clicks
// left, and it is written as "left".
enum class StepButton : int64_t {};

common::Error FromJSON(common::json::Value v, StepButton& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const StepButton& b);

// The condition of an if, ifCounter, waitFor, loopUntil or clickImage step.
struct Cond {
  std::string Kind;  // "image", "pixel" or "counter"
  bool Not = false;  // inverts the result
  int64_t X = 0;     // pixel: screen position in points
  int64_t Y = 0;
  std::string Color;      // pixel: "#RRGGBB"
  int64_t Tolerance = 0;  // pixel: largest difference per channel
  std::string Image;      // image: template identifier
  model::Rect Region;     // image: search region in points (always written)
  double Threshold = 0;   // image: score needed, 0..1; 0 means 0.9
  std::string Counter;    // counter: name
  std::string Cmp;        // counter: == != < <= > >=
  int64_t Value = 0;      // counter: compared with

  bool operator==(const Cond&) const = default;
};

template <class M>
void JsonFields(M& m, Cond& c) {
  using common::json::kOmitEmpty;
  m("kind", c.Kind);
  m("not", c.Not, kOmitEmpty);
  m("x", c.X, kOmitEmpty);
  m("y", c.Y, kOmitEmpty);
  m("color", c.Color, kOmitEmpty);
  m("tolerance", c.Tolerance, kOmitEmpty);
  m("image", c.Image, kOmitEmpty);
  m("region", c.Region);
  m("threshold", c.Threshold, kOmitEmpty);
  m("counter", c.Counter, kOmitEmpty);
  m("cmp", c.Cmp, kOmitEmpty);
  m("value", c.Value, kOmitEmpty);
}

struct Step {
  std::string Op;
  StepButton Button{};            // click, clickImage
  int64_t Clicks = 0;             // click, clickImage: 1, 2, 3; 0 means 1
  std::optional<int64_t> X;       // click, move, scroll: presence is what counts
  std::optional<int64_t> Y;
  int64_t HoldMs = 0;             // click, clickImage, key
  int64_t DX = 0;                 // scroll
  int64_t DY = 0;
  uint16_t Usage = 0;             // key: HID usage
  uint16_t Mods = 0;              // key: modifier bits
  std::string Action;             // key: "press" (or ""), "down", "up"
  int64_t Ms = 0;                 // wait, loopFor, waitFor, loopUntil
  int64_t Count = 0;              // loop
  std::vector<Step> Steps;        // loop, loopFor, loopUntil
  std::string Recording;          // runRecording
  double Speed = 0;               // runRecording
  int64_t Repeat = 0;             // runRecording
  std::string Label;              // label, goto
  std::string Counter;            // set, add
  int64_t Value = 0;              // set, add
  std::optional<macro::Cond> Cond;  // if, ifCounter, waitFor, loopUntil, clickImage
  std::vector<Step> Then;         // if, ifCounter, waitFor, clickImage
  std::vector<Step> Else;
  std::string Macro;              // call
  std::string Text;               // type
  int64_t OffsetX = 0;            // clickImage
  int64_t OffsetY = 0;
  bool Disabled = false;          // skipped by the interpreter, still validated
  std::string Note;               // free text; never read

  bool operator==(const Step&) const = default;
};

template <class M>
void JsonFields(M& m, Step& s) {
  using common::json::kOmitEmpty;
  m("op", s.Op);
  m("button", s.Button, kOmitEmpty);
  m("clicks", s.Clicks, kOmitEmpty);
  m("x", s.X, kOmitEmpty);
  m("y", s.Y, kOmitEmpty);
  m("holdMs", s.HoldMs, kOmitEmpty);
  m("dx", s.DX, kOmitEmpty);
  m("dy", s.DY, kOmitEmpty);
  m("usage", s.Usage, kOmitEmpty);
  m("mods", s.Mods, kOmitEmpty);
  m("action", s.Action, kOmitEmpty);
  m("ms", s.Ms, kOmitEmpty);
  m("count", s.Count, kOmitEmpty);
  m("steps", s.Steps, kOmitEmpty);
  m("recording", s.Recording, kOmitEmpty);
  m("speed", s.Speed, kOmitEmpty);
  m("repeat", s.Repeat, kOmitEmpty);
  m("label", s.Label, kOmitEmpty);
  m("counter", s.Counter, kOmitEmpty);
  m("value", s.Value, kOmitEmpty);
  m("cond", s.Cond, kOmitEmpty);
  m("then", s.Then, kOmitEmpty);
  m("else", s.Else, kOmitEmpty);
  m("macro", s.Macro, kOmitEmpty);
  m("text", s.Text, kOmitEmpty);
  m("offsetX", s.OffsetX, kOmitEmpty);
  m("offsetY", s.OffsetY, kOmitEmpty);
  m("disabled", s.Disabled, kOmitEmpty);
  m("note", s.Note, kOmitEmpty);
}

inline constexpr int64_t kMaxRepeat = 1'000'000;
// Step lists nested deeper than this are refused when a macro is read from JSON. Macros nested
// more than 16 levels never run (the validator refuses them); this bound keeps every recursive
// walk of a decoded macro (decoding, copying, freeing, writing) far from the end of any thread's
// stack, whatever a file or a request holds.
inline constexpr int kMaxDecodeNesting = 64;

struct Macro {
  std::string ID;                        // identifier in the store; may be empty
  std::string Name;                      // display name
  std::optional<std::vector<Step>> Steps;  // the top-level list; unset is written as null
  std::optional<model::Combo> Hotkey;    // left out when absent
  int64_t Repeat = 0;                    // passes over Steps; 0 and 1 both mean one
  common::Time UpdatedAt;                // stamped by the store; always written

  // The top-level steps (empty when unset).
  const std::vector<Step>& StepList() const;

  // Trims the name ("Untitled macro" when nothing is left), makes an unset step list empty and
  // clamps Repeat to 0..1,000,000. Changes nothing else.
  void Normalize();

  bool operator==(const Macro& o) const;
};

// Keys id, name, steps, hotkey, repeat, updatedAt (RFC 3339). Read macros through this, not
// through their step lists: it refuses step lists nested more than kMaxDecodeNesting levels
// ("<path>.steps: steps nested more than 64 levels") before decoding any of them.
common::Error FromJSON(common::json::Value v, Macro& out, const common::json::Path& path);
void ToJSON(common::json::Writer& w, const Macro& m);

}  // namespace tapmill::macro
