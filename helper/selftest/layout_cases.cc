// Key translation against the keyboard layouts installed on the machine.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/devices/layouts.h"
#include "helper/platform/platform.h"
#include "helper/selftest/selftest.h"

namespace tapmill::helper::selftest::SelfTest {
namespace {

using devices::Layout;

constexpr uint32_t kNone = 0, kShift = 2, kCapsLock = 4, kOption = 8;

// One key press of a series; `fresh` starts it from an empty dead-key state.
struct Press {
  uint16_t vk;
  uint32_t mods;
  bool fresh;
};

std::vector<std::string> Type(Layout& layout, const std::optional<std::string>& data,
                              uint32_t kb_type, const std::vector<Press>& presses,
                              std::vector<uint32_t>* states = nullptr) {
  std::vector<std::string> out;
  uint32_t dead = 0;
  for (const Press& p : presses) {
    if (p.fresh) dead = 0;
    out.push_back(Layout::printable(layout.translate(data, p.vk, p.mods, kb_type, dead)));
    if (states) states->push_back(dead);
  }
  return out;
}

std::string Quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> q;
  for (const std::string& t : texts) q.push_back("\"" + t + "\"");
  return listText(q);
}

std::string KindName(uint32_t layout_type) {
  switch (layout_type) {
    case 0x414E5349: return "ansi";  // 'ANSI'
    case 0x4A495320: return "jis";   // 'JIS '
    case 0x49534F20: return "iso";   // 'ISO '
    default: return "unknown";
  }
}

}  // namespace

void layouts() {
  platform::Platform& p = platform::Default();
  Layout& layout = Layout::shared();
  const uint32_t kb_type = p.input_sources.KeyboardType();

  const std::optional<std::string> us = layout.installedLayout("com.apple.keylayout.US");
  if (!us) {
    skip("layout", "Text Input Sources are not available here");
    return;
  }
  std::vector<std::string> got = Type(layout, us, kb_type,
                                      {{0, kNone, true}, {0, kShift, false}, {18, kShift, false},
                                       {0, kCapsLock, false}});
  check("layout.us", got == std::vector<std::string>{"a", "A", "!", "A"}, Quoted(got));

  std::vector<uint32_t> states;
  got = Type(layout, us, kb_type, {{14, kOption, true}, {14, kNone, false}, {14, kNone, false}},
             &states);
  check("layout.us-dead-key",
        got == std::vector<std::string>{"", "\u00e9", "e"} && states.size() == 3 && states[0] != 0,
        "option-e, e, e gave \"" + got[0] + "\" \"" + got[1] + "\" \"" + got[2] + "\"");

  struct Other {
    const char* name;
    const char* id;
    std::vector<Press> presses;
    std::vector<std::string> want;
  };
  const std::vector<Other> others = {
      {"layout.german", "com.apple.keylayout.German",
       {{6, kNone, true}, {16, kNone, false}, {24, kNone, false}, {14, kNone, false}, {50, kNone, true}},
       {"y", "z", "", "\u00e9", "<"}},
      {"layout.french-azerty", "com.apple.keylayout.French",
       {{12, kNone, true}, {0, kNone, false}, {10, kNone, false}},
       {"a", "q", "@"}},
      {"layout.british-iso-keys", "com.apple.keylayout.British",
       {{10, kNone, true}, {50, kNone, false}},
       {"\u00a7", "`"}},
  };
  for (const Other& o : others) {
    const std::optional<std::string> data = layout.installedLayout(o.id);
    if (!data) {
      skip(o.name, "layout not installed");
      continue;
    }
    got = Type(layout, data, kb_type, o.presses);
    check(o.name, got == o.want, Quoted(got));
  }

  layout.refresh();
  const std::string current = layout.status().source;
  if (current.empty()) {
    skip("layout.current", "no current keyboard layout");
    return;
  }
  got = Type(layout, layout.layoutData(), kb_type, {{49, kNone, true}});
  check("layout.current", got[0] == " ", "space gave \"" + got[0] + "\"");
  info("layout.current-id", current + ", keyboard type " + std::to_string(kb_type) + " (" +
                                KindName(p.input_sources.LayoutType(kb_type)) + ")");
}

}  // namespace tapmill::helper::selftest::SelfTest
