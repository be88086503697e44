#include "helper/devices/layouts.h"

#include <gtest/gtest.h>

#include "helper/platform/sim_platform.h"

namespace tapmill::helper::devices {
namespace {

using platform::SimDesktop;
using platform::SimPlatform;

TEST(Layout, KindFollowsTheLastTappedKeyboard) {
  SimDesktop desk;
  desk.layout_types[45] = 0x49534F20;  // ISO
  SimPlatform sim(desk);
  Layout layout(sim.AsPlatform());
  EXPECT_EQ(layout.injectKind(), KbKind::kAnsi);  // system type 40
  EXPECT_FALSE(layout.injectISO());
  layout.setLocalType(45);
  EXPECT_EQ(layout.injectKind(), KbKind::kIso);
  layout.setLocalType(0);    // ignored
  layout.setLocalType(256);  // ignored
  sim.Update([](SimDesktop& d) { d.keyboard_type = 42; });
  layout.refresh();
  EXPECT_TRUE(layout.injectISO());  // the tapped keyboard still decides
  layout.setLocalType(99);          // a type of unknown kind
  EXPECT_EQ(layout.injectKind(), KbKind::kUnknown);
  EXPECT_EQ(KbKindName(KbKind::kJis), "jis");
  EXPECT_EQ(KbKindFromRaw(4), std::nullopt);
}

TEST(Layout, RefreshFallsBackToTheASCIICapableLayout) {
  SimDesktop desk;
  desk.layouts.push_back({"com.example.inputmethod.Kana", "Kana", std::vector<std::string>{"ja"}, false});
  desk.current_layout = "com.example.inputmethod.Kana";
  desk.ascii_layout = "com.apple.keylayout.German";
  SimPlatform sim(desk);
  Layout layout(sim.AsPlatform());
  layout.refresh();
  Layout::Status s = layout.status();
  EXPECT_EQ(s.source, "com.apple.keylayout.German");
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.name, "German");
  EXPECT_TRUE(layout.layoutData().has_value());

  sim.Update([](SimDesktop& d) { d.ascii_layout.reset(); });
  layout.refresh();  // no ASCII-capable source: the input method's own values stay
  EXPECT_EQ(layout.status().source, "com.example.inputmethod.Kana");
  EXPECT_FALSE(layout.layoutData().has_value());

  sim.Update([](SimDesktop& d) {
    d.layouts.push_back({"com.example.Plain", std::nullopt, std::nullopt, false});
    d.ascii_layout = "com.example.Plain";
  });
  layout.refresh();  // the ASCII-capable source has no data either
  EXPECT_EQ(layout.status().source, "com.example.Plain");
  EXPECT_EQ(layout.status().language, "");
  EXPECT_FALSE(layout.layoutData().has_value());
}

TEST(Layout, PureHelpers) {
  EXPECT_EQ(Layout::printable("\r"), "");
  EXPECT_EQ(Layout::printable("\x1b"), "");
  EXPECT_EQ(Layout::printable("\x7f"), "");
  EXPECT_EQ(Layout::printable("\xef\x9c\x80"), "");  // U+F700, an arrow key
  EXPECT_EQ(Layout::printable("\xef\xa3\xbf"), "");  // U+F8FF
  EXPECT_EQ(Layout::printable("é€£"), "é€£");
  EXPECT_EQ(Layout::printable(""), "");
  EXPECT_EQ(Layout::carbonMods(0x20000 | 0x80000 | 0x10000), 14u);
  EXPECT_EQ(Layout::carbonMods(0x100000), 0u);  // Command alone
  platform::InputSource src;
  EXPECT_EQ(Layout::language(src), "");
  src.languages = std::vector<std::string>{};
  EXPECT_EQ(Layout::language(src), "");
  src.languages = std::vector<std::string>{"fr", "en"};
  EXPECT_EQ(Layout::language(src), "fr");
}

TEST(Layout, TranslateThroughInstalledLayouts) {
  SimPlatform sim;
  Layout layout(sim.AsPlatform());
  auto us = layout.installedLayout("com.apple.keylayout.US");
  auto de = layout.installedLayout("com.apple.keylayout.German");
  ASSERT_TRUE(us && de);
  EXPECT_EQ(layout.installedLayout("com.example.None"), std::nullopt);
  uint32_t dead = 0;
  EXPECT_EQ(layout.translate(us, 16, 0, 40, dead), "y");
  EXPECT_EQ(layout.translate(de, 16, 0, 40, dead), "z");
  EXPECT_EQ(layout.translate(us, 0, 2, 40, dead), "A");
  EXPECT_EQ(layout.translate(us, 14, 8, 40, dead), "");  // dead key
  EXPECT_EQ(layout.translate(us, 14, 0, 40, dead), "é");
  EXPECT_EQ(layout.translate(std::nullopt, 0, 0, 40, dead), "");
}

}  // namespace
}  // namespace tapmill::helper::devices
