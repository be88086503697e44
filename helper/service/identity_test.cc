#include "helper/service/identity.h"

#include <gtest/gtest.h>

namespace tapmill::helper::service {
namespace {

const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.quorvane.tapmill.input</string>
  <key>CFBundleExecutable</key><string>qv-tapmill-input</string>
  <key>CFBundleDisplayName</key><string>QV Tapmill Input</string>
  <!-- a comment -->
  <key>QVProductName</key><string>QV &amp; Tapmill&#33;</string>
  <key>Nested</key><dict><key>a</key><string>b</string></dict>
  <key>Flag</key><true/>
  <key>Empty</key><string/>
</dict>
</plist>)";

TEST(Identity, ParsesTheEmbeddedList) {
  std::optional<InfoDict> d = ParseInfoPlist(kPlist);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("CFBundleIdentifier"), "com.quorvane.tapmill.input");
  EXPECT_EQ(d->at("QVProductName"), "QV & Tapmill!");
  EXPECT_EQ(d->at("Nested"), std::nullopt);
  EXPECT_EQ(d->at("Flag"), std::nullopt);
  EXPECT_EQ(d->at("Empty"), "");
  EXPECT_EQ(d->count("a"), 0u);
  for (const char* bad : {"", "<plist><array></array></plist>", "<dict><key>a</key>",
                          "<dict><key>a</key><string>b</dict>"}) {
    EXPECT_FALSE(ParseInfoPlist(bad).has_value()) << bad;
  }
}

TEST(Identity, Rules) {
  InfoDict full = *ParseInfoPlist(kPlist);
  full["QVProductName"] = "QV Tapmill";
  struct Case {
    const char* name;
    InfoDict info;
    std::vector<std::string> argv;
    IdentityValues want;
  } cases[] = {
      {"embedded", full, {"/x/y"},
       {"qv-tapmill-input", "QV Tapmill", "com.quorvane.tapmill.input", true, "QV Tapmill Input"}},
      {"none", {}, {"/usr/local/bin/tool", "a"}, {"tool", "QV Deskrelay", "", false, "tool"}},
      {"no arguments", {}, {}, {"qv-input", "QV Deskrelay", "", false, "qv-input"}},
      {"empty values",
       {{"CFBundleExecutable", ""}, {"QVProductName", ""}, {"CFBundleDisplayName", ""},
        {"CFBundleIdentifier", ""}},
       {"tool"},
       {"tool", "QV Deskrelay", "", false, ""}},
      {"not strings",
       {{"CFBundleExecutable", std::nullopt}, {"CFBundleIdentifier", std::nullopt}},
       {"./bin/x"},
       {"x", "QV Deskrelay", "", false, "x"}},
      {"case differs",
       {{"CFBundleIdentifier", "com.quorvane.Tapmill.input"}},
       {"t"},
       {"t", "QV Deskrelay", "com.quorvane.Tapmill.input", false, "t"}},
  };
  for (const Case& c : cases) {
    IdentityValues v = ComputeIdentity(c.info, c.argv);
    EXPECT_EQ(v.executable, c.want.executable) << c.name;
    EXPECT_EQ(v.product, c.want.product) << c.name;
    EXPECT_EQ(v.bundle_id, c.want.bundle_id) << c.name;
    EXPECT_EQ(v.is_tapmill, c.want.is_tapmill) << c.name;
    EXPECT_EQ(v.display_name, c.want.display_name) << c.name;
  }
}

TEST(Identity, TestBinaryHasNoEmbeddedList) {
  EXPECT_EQ(ReadOwnSection("__info_plist"), std::nullopt);
  std::optional<std::string> interp = ReadOwnSection(".interp");
  ASSERT_TRUE(interp.has_value());
  EXPECT_EQ(interp->front(), '/');
  // Without the section and without recorded arguments, the fallbacks hold.
  EXPECT_EQ(Identity::product(), "QV Deskrelay");
  EXPECT_FALSE(Identity::isTapmill());
}

}  // namespace
}  // namespace tapmill::helper::service
