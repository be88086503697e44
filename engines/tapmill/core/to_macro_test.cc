#include "engines/tapmill/core/to_macro.h"

#include <gtest/gtest.h>

#include "engines/tapmill/macro/validate.h"

namespace tapmill::core {
namespace {

using model::RecEvent;
using model::RecKind;

RecEvent Ev(RecKind k, int64_t delay, int64_t x = 0, int64_t y = 0, int button = 1) {
  RecEvent e;
  e.Kind = k;
  e.DelayMs = delay;
  e.X = x;
  e.Y = y;
  if (k == RecKind::kMouseDown || k == RecKind::kMouseUp || k == RecKind::kMouseDrag) {
    e.Button = static_cast<model::Button>(button);
    e.Clicks = 1;
  }
  return e;
}

RecEvent Key(RecKind k, int64_t delay, uint16_t usage, uint16_t mods = 0) {
  RecEvent e;
  e.Kind = k;
  e.DelayMs = delay;
  e.Usage = usage;
  e.Mods = mods;
  return e;
}

std::string StepsOf(const std::vector<RecEvent>& events, std::string name = "") {
  model::Recording r;
  r.Name = std::move(name);
  r.Events = events;
  macro::Macro m = RecordingToMacro(r);
  auto text = common::json::EncodeText(m.StepList());
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(RecordingToMacro, StepsByEvent) {
  struct Case {
    const char* what;
    std::vector<RecEvent> events;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", {}, "[]"},
      {"press and release in place is one click, its delay the hold",
       {Ev(RecKind::kMouseDown, 40, 100, 200), Ev(RecKind::kMouseUp, 80, 100, 200)},
       R"([{"op":"wait","ms":40},{"op":"click","button":"left","clicks":1,"x":100,"y":200,"holdMs":80}])"},
      {"release elsewhere",
       {Ev(RecKind::kMouseDown, 40, 100, 200), Ev(RecKind::kMouseUp, 80, 101, 200)},
       R"([{"op":"wait","ms":40},{"op":"move","x":100,"y":200},{"op":"comment","note":"mouse down Left"},)"
       R"({"op":"wait","ms":80},{"op":"comment","note":"mouse up Left"}])"},
      {"release of another button",
       {Ev(RecKind::kMouseDown, 0, 5, 6, 2), Ev(RecKind::kMouseUp, 0, 5, 6, 3)},
       R"([{"op":"move","x":5,"y":6},{"op":"comment","note":"mouse down Right"},{"op":"comment","note":"mouse up Middle"}])"},
      {"an event between press and release",
       {Ev(RecKind::kMouseDown, 0, 5, 6), Key(RecKind::kKeyDown, 0, 4), Ev(RecKind::kMouseUp, 0, 5, 6)},
       R"([{"op":"move","x":5,"y":6},{"op":"comment","note":"mouse down Left"},{"op":"key","usage":4,"action":"down"},)"
       R"({"op":"comment","note":"mouse up Left"}])"},
      {"a drag does not hold the button",
       {Ev(RecKind::kMouseDown, 0, 1, 1), Ev(RecKind::kMouseDrag, 10, 2, 2), Ev(RecKind::kMouseDrag, 0, 3, 3),
        Ev(RecKind::kMouseUp, 5, 3, 3)},
       R"([{"op":"move","x":1,"y":1},{"op":"comment","note":"mouse down Left"},{"op":"wait","ms":10},)"
       R"({"op":"move","x":2,"y":2},{"op":"move","x":3,"y":3},{"op":"wait","ms":5},{"op":"comment","note":"mouse up Left"}])"},
      {"a double click is two clicks with the wait between",
       {Ev(RecKind::kMouseDown, 0, 9, 9), Ev(RecKind::kMouseUp, 30, 9, 9), Ev(RecKind::kMouseDown, 70, 9, 9),
        Ev(RecKind::kMouseUp, 30, 9, 9)},
       R"([{"op":"click","button":"left","clicks":1,"x":9,"y":9,"holdMs":30},{"op":"wait","ms":70},)"
       R"({"op":"click","button":"left","clicks":1,"x":9,"y":9,"holdMs":30}])"},
      {"keys carry no modifiers; the shift key is a step of its own",
       {Key(RecKind::kKeyDown, 0, 0xE1, 0x01), Key(RecKind::kKeyDown, 20, 4, 0x01), Key(RecKind::kKeyUp, 0, 4, 0x01),
        Key(RecKind::kKeyUp, 0, 0xE1)},
       R"([{"op":"key","usage":225,"action":"down"},{"op":"wait","ms":20},{"op":"key","usage":4,"action":"down"},)"
       R"({"op":"key","usage":4,"action":"up"},{"op":"key","usage":225,"action":"up"}])"},
      {"moves at zero and scrolls without the pixel flag",
       {Ev(RecKind::kMouseMove, 0, 0, 0), [] {
          RecEvent s = Ev(RecKind::kScroll, 15, 7, 8);
          s.ScrollX = -3;
          s.ScrollY = 120;
          s.Pixel = true;
          return s;
        }()},
       R"([{"op":"move","x":0,"y":0},{"op":"wait","ms":15},{"op":"scroll","x":7,"y":8,"dx":-3,"dy":120}])"},
      {"a press as the last event", {Ev(RecKind::kMouseDown, 0, 1, 2, 5)},
       R"([{"op":"move","x":1,"y":2},{"op":"comment","note":"mouse down Forward"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StepsOf(c.events), c.want) << c.what;
  }
}

TEST(RecordingToMacro, NameIdAndTime) {
  model::Recording r;
  macro::Macro m = RecordingToMacro(r);
  EXPECT_EQ(m.Name, "Recorded macro");
  ASSERT_TRUE(m.Steps.has_value());
  EXPECT_TRUE(m.Steps->empty());
  EXPECT_EQ(m.ID, "");
  EXPECT_TRUE(m.UpdatedAt.IsZero());
  EXPECT_FALSE(m.Hotkey.has_value());
  EXPECT_EQ(m.Repeat, 0);

  r.Name = "  clicks  ";
  EXPECT_EQ(RecordingToMacro(r).Name, "clicks");
  r.Name = "   ";
  EXPECT_EQ(RecordingToMacro(r).Name, "Untitled macro");
}

TEST(RecordingToMacro, NoStepLimitButTheValidatorSaysSo) {
  std::vector<RecEvent> events(macro::kMaxSteps + 1, Ev(RecKind::kMouseMove, 0, 1, 1));
  model::Recording r;
  r.Events = events;
  macro::Macro m = RecordingToMacro(r);
  EXPECT_EQ(m.StepList().size(), events.size());
  macro::Validation v = macro::Validate(nullptr, m);
  EXPECT_FALSE(v.OK);
}

}  // namespace
}  // namespace tapmill::core
