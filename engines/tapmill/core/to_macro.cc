#include "engines/tapmill/core/to_macro.h"

#include <string>

namespace tapmill::core {
namespace {

using model::RecKind;

macro::Step Step(std::string_view op) {
  macro::Step s;
  s.Op = std::string(op);
  return s;
}

macro::Step Move(int64_t x, int64_t y) {
  macro::Step s = Step(macro::kOpMove);
  s.X = x;
  s.Y = y;
  return s;
}

macro::Step Comment(std::string note) {
  macro::Step s = Step(macro::kOpComment);
  s.Note = std::move(note);
  return s;
}

}  // namespace

macro::Macro RecordingToMacro(const model::Recording& rec) {
  macro::Macro m;
  m.Name = rec.Name.empty() ? "Recorded macro" : rec.Name;
  std::vector<macro::Step> steps;
  static const std::vector<model::RecEvent> kNone;
  const std::vector<model::RecEvent>& ev = rec.Events ? *rec.Events : kNone;
  for (size_t i = 0; i < ev.size(); ++i) {
    const model::RecEvent& e = ev[i];
    if (e.DelayMs > 0) {
      macro::Step w = Step(macro::kOpWait);
      w.Ms = e.DelayMs;
      steps.push_back(std::move(w));
    }
    switch (e.Kind) {
      case RecKind::kKeyDown:
      case RecKind::kKeyUp: {
        macro::Step k = Step(macro::kOpKey);
        k.Usage = e.Usage;
        k.Action = e.Kind == RecKind::kKeyDown ? "down" : "up";
        steps.push_back(std::move(k));
        break;
      }
      case RecKind::kMouseDown: {
        if (i + 1 < ev.size() && ev[i + 1].Kind == RecKind::kMouseUp && ev[i + 1].Button == e.Button &&
            ev[i + 1].X == e.X && ev[i + 1].Y == e.Y) {
          macro::Step c = Step(macro::kOpClick);
          c.Button = static_cast<macro::StepButton>(static_cast<int64_t>(e.Button));
          c.Clicks = 1;
          c.X = e.X;
          c.Y = e.Y;
          c.HoldMs = ev[i + 1].DelayMs;
          steps.push_back(std::move(c));
          ++i;  // the release is part of the click; its delay is the hold, not a wait
        } else {
          steps.push_back(Move(e.X, e.Y));
          steps.push_back(Comment("mouse down " + std::string(model::Title(e.Button))));
        }
        break;
      }
      case RecKind::kMouseUp:
        steps.push_back(Comment("mouse up " + std::string(model::Title(e.Button))));
        break;
      case RecKind::kMouseDrag:
      case RecKind::kMouseMove:
        steps.push_back(Move(e.X, e.Y));
        break;
      case RecKind::kScroll: {
        macro::Step s = Step(macro::kOpScroll);
        s.X = e.X;
        s.Y = e.Y;
        s.DX = e.ScrollX;
        s.DY = e.ScrollY;
        steps.push_back(std::move(s));
        break;
      }
      case RecKind::kUnknown:
        break;
    }
  }
  m.Steps = std::move(steps);
  m.Normalize();
  return m;
}

}  // namespace tapmill::core
