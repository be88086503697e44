#include "helper/devices/keys.h"

#include <optional>

#include <gtest/gtest.h>

namespace tapmill::helper::devices {
namespace {

TEST(KeymapTest, TableSizesAndDerivedTables) {
  EXPECT_EQ(Keymap::Rows().size(), 119u);
  EXPECT_EQ(Keymap::Extras().size(), 9u);
  EXPECT_EQ(Keymap::Media().size(), 15u);
  EXPECT_EQ(Keymap::Special().size(), 4u);
  EXPECT_EQ(Keymap::UsageToVK().size(), 128u);
  EXPECT_EQ(Keymap::ModifierKeys().size(), 8u);
  EXPECT_EQ(Keymap::FunctionKeys().size(), 30u);
  EXPECT_EQ(Keymap::NumericPadKeys().size(), 23u);
  EXPECT_EQ(Keymap::FlagOnlyKeys(), (std::unordered_set<uint16_t>{63}));

  int with_usage = 0;
  for (uint32_t vk = 0; vk < 256; ++vk) with_usage += Keymap::VkToUsage(vk) != 0;
  EXPECT_EQ(with_usage, 119);
  for (uint16_t vk : {52, 63, 66, 68, 70, 77, 108, 112, 160}) EXPECT_EQ(Keymap::VkToUsage(vk), 0) << vk;
  EXPECT_EQ(Keymap::VkToUsage(256), 0);
  EXPECT_EQ(Keymap::VkToUsage(0xFFFFFFFF), 0);

  uint64_t device_union = 0;
  for (const auto& [vk, m] : Keymap::ModifierKeys()) device_union |= m.device_flag;
  EXPECT_EQ(device_union, 0x207Fu);
}

TEST(KeymapTest, UsageToVirtualKey) {
  struct Case {
    uint16_t usage;
    bool iso;
    std::optional<uint16_t> vk;
  };
  const Case cases[] = {
      {0x35, false, 50}, {0x35, true, 10},  {0x64, false, 10}, {0x64, true, 50},
      {0x32, false, 42}, {0x88, false, 104}, {0x8A, false, 104}, {0x8B, true, 102},
      {0x04, true, 0},   {0x00, false, std::nullopt}, {0x66, false, std::nullopt},
      {0xE9, false, std::nullopt},  // a consumer usage has no key row
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keymap::Vk(c.usage, c.iso), c.vk) << std::hex << c.usage << " iso=" << c.iso;
  }
  // The aliases are one-way: their virtual keys read back as the main row's usage.
  EXPECT_EQ(Keymap::VkToUsage(42), 0x31);
  EXPECT_EQ(Keymap::VkToUsage(104), 0x90);
}

TEST(KeymapTest, EveryMainRowRoundTrips) {
  for (const KeyRow& r : Keymap::Rows()) {
    EXPECT_EQ(Keymap::VkToUsage(r.vk), r.usage);
    EXPECT_EQ(Keymap::Vk(r.usage, false), r.vk);
  }
}

TEST(KeymapTest, ModsFromFlags) {
  struct Case {
    uint64_t flags;
    bool fn;
    uint16_t mods;
  };
  const Case cases[] = {
      {0x20000, false, 0x01},            // generic Shift only: left
      {0x20000 | 0x4, false, 0x02},      // right Shift alone
      {0x20000 | 0x6, false, 0x03},      // both Shifts
      {0x80000 | 0x40, false, 0x20},     // right Option alone
      {0x40000 | 0x2000, false, 0x08},   // right Control
      {0x100000, false, 0x40},           // generic Command: left
      {0x100000 | 0x10, false, 0x80},    // right Command
      {0x207F, false, 0x00},             // device flags without generic flags count for nothing
      {0x10000, false, 0x100},           // Caps Lock
      {0x800000, false, 0x00},           // the secondary-fn flag itself is not read
      {0, true, 0x800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keymap::Mods(c.flags, c.fn), c.mods) << std::hex << c.flags;
  }
}

TEST(KeymapTest, ModsOfFlagsRoundTripsEveryCombination) {
  const uint16_t bits[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x100, 0x800};
  for (uint32_t combo = 0; combo < (1u << 10); ++combo) {
    uint16_t m = 0;
    for (int i = 0; i < 10; ++i) {
      if (combo & (1u << i)) m |= bits[i];
    }
    EXPECT_EQ(Keymap::Mods(Keymap::Flags(m), (m & 0x800) != 0), m) << std::hex << m;
  }
  // Bits outside the ten are ignored.
  EXPECT_EQ(Keymap::Flags(0x7600), 0u);
}

TEST(KeymapTest, FlagsOfHeldModifiers) {
  EXPECT_EQ(Keymap::Flags(VkSet{56, 61}), 0x2u | 0x20000 | 0x40 | 0x80000);
  EXPECT_EQ(Keymap::Flags(VkSet{0, 57, 63}), 0u);  // not modifier keys
  EXPECT_EQ(Keymap::Flags(VkSet{}), 0u);
}

TEST(KeymapTest, KeyFlags) {
  for (uint16_t vk = 123; vk <= 126; ++vk) EXPECT_EQ(Keymap::KeyFlags(vk), 0xA00000u) << vk;
  EXPECT_EQ(Keymap::KeyFlags(122), 0x800000u);
  EXPECT_EQ(Keymap::KeyFlags(82), 0x200000u);
  EXPECT_EQ(Keymap::KeyFlags(0), 0u);
}

TEST(KeymapTest, ModifierDown) {
  EXPECT_EQ(Keymap::ModifierDown(57, 0x10000), std::nullopt);
  EXPECT_EQ(Keymap::ModifierDown(63, 0x800000), std::nullopt);
  EXPECT_EQ(Keymap::ModifierDown(61, 0x80020), false);  // left Option held, right is up
  EXPECT_EQ(Keymap::ModifierDown(58, 0x80020), true);
  EXPECT_EQ(Keymap::ModifierDown(62, 0x40000), true);   // no device flags: the generic flag
  EXPECT_EQ(Keymap::ModifierDown(62, 0x0), false);
  EXPECT_TRUE(Keymap::IsModifier(54));
  EXPECT_FALSE(Keymap::IsModifier(57));
}

TEST(KeymapTest, CanonicalTextAndHash) {
  const std::string text = Keymap::Canonical();
  EXPECT_EQ(text.size(), 958u);
  EXPECT_EQ(text.rfind("k:0=4;1=22;2=7;", 0), 0u);
  EXPECT_NE(text.find("|x:50>42;70>105;71>107;72>113;117>114;134>81;136>104;138>104;139>102;"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("|s:131=674;160=671;176=207;177=545;"));
  EXPECT_EQ(Keymap::Hash(), "59dcae0cfc93462b");
}

}  // namespace
}  // namespace tapmill::helper::devices
