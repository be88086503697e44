#include "engines/input/darwin/keys.h"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace tapmill::darwin {
namespace {

TEST(DarwinKeysTest, TableSizes) {
  EXPECT_EQ(KeyRows().size(), 119u);
  EXPECT_EQ(ExtraKeyRows().size(), 9u);
  EXPECT_EQ(MediaRows().size(), 15u);
  EXPECT_EQ(SpecialKeyRows().size(), 4u);
  // Table order is kept (the canonical text sorts copies).
  EXPECT_EQ(KeyRows().front().code, "KeyA");
  EXPECT_EQ(ExtraKeyRows().front().code, "IntlHash");
  EXPECT_EQ(SpecialKeyRows().front().code, "MissionControl");
}

TEST(DarwinKeysTest, Lookups) {
  EXPECT_EQ(UsageForKeyCode(0), uint16_t{0x04});
  EXPECT_EQ(UsageForKeyCode(52), std::nullopt);   // no row
  EXPECT_EQ(UsageForKeyCode(160), std::nullopt);  // special keys are not in the vk lookup
  EXPECT_EQ(UsageForKeyCode(65535), std::nullopt);

  EXPECT_TRUE(Reportable(0x39));
  EXPECT_FALSE(Reportable(0x32));  // alias
  EXPECT_FALSE(Reportable(0x46));  // alias
  EXPECT_FALSE(Reportable(0xE9));  // consumer usage

  EXPECT_EQ(KeyCodeForUsage(0x32), uint16_t{42});
  EXPECT_EQ(KeyCodeForUsage(0x31), uint16_t{42});
  EXPECT_EQ(KeyCodeName(0x8A), std::string_view("Convert"));
  EXPECT_EQ(KeyCodeName(0x67), std::string_view("NumpadEqual"));
  EXPECT_EQ(KeyCodeName(0x86), std::string_view("NumpadEqual"));
  EXPECT_EQ(MediaUsageForType(16), uint16_t{0xCD});
  EXPECT_EQ(MediaUsageForType(4), std::nullopt);
  EXPECT_EQ(MediaTypeForUsage(0x7C), int64_t{23});

  int usages = 0;
  for (uint32_t u = 0; u <= 0xFFFF; ++u) usages += KeyCodeForUsage(static_cast<uint16_t>(u)).has_value();
  EXPECT_EQ(usages, 128);
}

TEST(DarwinKeysTest, CanonicalTextAndHash) {
  const std::string text = KeymapCanonical();
  EXPECT_EQ(text.size(), 958u);
  EXPECT_EQ(text.rfind("k:0=4;1=22;2=7;", 0), 0u);
  EXPECT_TRUE(text.ends_with("|s:131=674;160=671;176=207;177=545;"));
  EXPECT_EQ(KeymapHash(), "59dcae0cfc93462b");
}

// Any change to any row of any table must show in the hash, or a helper with other tables would
// pass the hello check.
TEST(DarwinKeysTest, AnyRowChangeChangesTheHash) {
  namespace ct = ::tapmill::common;
  auto main = std::vector<ct::KeyTableRow>(ct::kMainKeyRows.begin(), ct::kMainKeyRows.end());
  auto extras = std::vector<ct::KeyTableRow>(ct::kExtraKeyRows.begin(), ct::kExtraKeyRows.end());
  auto media = std::vector<ct::MediaTableRow>(ct::kMediaKeyRows.begin(), ct::kMediaKeyRows.end());
  auto special = std::vector<ct::KeyTableRow>(ct::kSpecialKeyRows.begin(), ct::kSpecialKeyRows.end());
  auto hash = [&] { return ct::KeymapHashText(ct::KeymapCanonicalText(main, extras, media, special)); };
  ASSERT_EQ(hash(), "59dcae0cfc93462b");

  std::set<std::string> seen{hash()};
  auto check = [&](auto& field, const char* what, size_t i) {
    const auto saved = field;
    field = static_cast<std::remove_reference_t<decltype(field)>>(field + 1000);
    EXPECT_TRUE(seen.insert(hash()).second) << what << " row " << i;
    field = saved;
  };
  for (size_t i = 0; i < main.size(); ++i) {
    check(main[i].vk, "main vk", i);
    check(main[i].usage, "main usage", i);
  }
  for (size_t i = 0; i < extras.size(); ++i) {
    check(extras[i].vk, "extra vk", i);
    check(extras[i].usage, "extra usage", i);
  }
  for (size_t i = 0; i < media.size(); ++i) {
    check(media[i].nx, "media nx", i);
    check(media[i].usage, "media usage", i);
  }
  for (size_t i = 0; i < special.size(); ++i) {
    check(special[i].vk, "special vk", i);
    check(special[i].usage, "special usage", i);
  }
  // Row order does not matter: the canonical text sorts copies.
  std::swap(main[0], main[118]);
  EXPECT_EQ(hash(), "59dcae0cfc93462b");
}

TEST(DarwinKeysTest, SortedKeys) {
  EXPECT_TRUE(SortedKeys(std::unordered_set<uint16_t>{}).empty());
  EXPECT_EQ(SortedKeys(std::unordered_set<uint16_t>{0xE1, 0x04, 0x2C}), (std::vector<uint16_t>{0x04, 0x2C, 0xE1}));
}

}  // namespace
}  // namespace tapmill::darwin
