#include "engines/tapmill/model/keys.h"

#include <gtest/gtest.h>

namespace tapmill::model {
namespace {

TEST(KeyName, NamesDependOnTheSystem) {
  struct Case {
    uint16_t usage;
    const char* os;
    const char* want;
  };
  const Case cases[] = {
      {227, "darwin", "Command"},   {227, "linux", "Super"},     {227, "windows", "Win"},
      {231, "windows", "Right Win"}, {231, "linux", "Right Super"}, {231, "darwin", "Right Command"},
      {226, "linux", "Alt"},        {226, "darwin", "Option"},   {230, "darwin", "Right Option"},
      {42, "darwin", "Delete"},     {42, "linux", "Backspace"},  {76, "darwin", "Forward Delete"},
      {76, "linux", "Delete"},      {0x66, "darwin", "Key 0x66"}, {0x66, "linux", "Key 0x66"},
      {300, "linux", "Key 0x12C"},  {0, "linux", "Key 0x00"},    {4, "linux", "A"},
      {29, "darwin", "Z"},          {30, "linux", "1"},          {39, "linux", "0"},
      {89, "linux", "Num 1"},       {98, "linux", "Num 0"},      {58, "linux", "F1"},
      {69, "linux", "F12"},         {104, "linux", "F13"},       {115, "linux", "F24"},
      {49, "linux", "\\"},          {100, "linux", "\\ (ISO)"},  {133, "linux", "Num ,"},
      {224, "darwin", "Control"},   {41, "darwin", "Esc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyName(c.usage, c.os), c.want) << c.usage << " on " << c.os;
  }
}

TEST(KeyName, TableHas124Names) {
  int named = 0;
  for (int u = 0; u < 0x10000; ++u) {
    if (KeyName(static_cast<uint16_t>(u), "linux").rfind("Key 0x", 0) != 0) ++named;
  }
  EXPECT_EQ(named, 124);
}

TEST(ModifierSymbols, FixedOrderEachKindOnce) {
  EXPECT_EQ(ModifierSymbols(0xFF), "⌃⌥⇧⌘");
  EXPECT_EQ(ModifierSymbols(0x100), "");
  EXPECT_EQ(ModifierSymbols(0), "");
  EXPECT_EQ(ModifierSymbols(0x80 | 0x02), "⇧⌘");
  EXPECT_EQ(ModifierSymbols(0x08 | 0x20), "⌃⌥");
}

TEST(ComboDisplay, DarwinSymbolsAndWordsElsewhere) {
  struct Case {
    uint16_t usage, mods;
    const char* os;
    const char* want;
  };
  const Case cases[] = {
      {0, 0x40, "darwin", ""},        {4, 0, "darwin", "A"},
      {22, 0x50, "darwin", "⌥⌘S"},    {4, 0xC0, "linux", "Super+A"},
      {63, 0x05, "linux", "Ctrl+Shift+F6"}, {4, 0x40, "windows", "Win+A"},
      {4, 0xFF, "linux", "Ctrl+Alt+Shift+Super+A"}, {64, 0, "linux", "F7"},
      {0, 0, "linux", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComboDisplay(c.usage, c.mods, c.os), c.want) << c.usage << "/" << c.mods << " on " << c.os;
  }
}

TEST(Combo, SameIgnoresSideCapsLockAndFn) {
  EXPECT_TRUE((Combo{4, 0x02}).Same(Combo{4, 0x01}));
  EXPECT_TRUE((Combo{4, 0x104}).Same(Combo{4, 0x04}));
  EXPECT_TRUE((Combo{4, 0x03}).Same(Combo{4, 0x01}));
  EXPECT_TRUE((Combo{4, 0x800}).Same(Combo{4, 0}));
  EXPECT_FALSE((Combo{4, 0x04}).Same(Combo{4, 0x00}));
  EXPECT_FALSE((Combo{4, 0x04}).Same(Combo{5, 0x04}));
  EXPECT_TRUE((Combo{0, 0x40}).IsZero());
  EXPECT_FALSE((Combo{4, 0}).IsZero());
}

}  // namespace
}  // namespace tapmill::model
