#include "engines/tapmill/core/profile_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "engines/tapmill/core/datadir.h"

namespace tapmill::core {
namespace {

// A profiles.json written by hand and by a newer app: two usable profiles among entries the
// engine cannot use, in the layouts a hand leaves (tabs, one line, escapes).
const std::string kFile =
    "[\n"
    "  {\"id\":\"a\",\"name\":\"A\",\"kind\":\"clicker\"},\n"
    "  {\"id\": \"cap\", \"name\": \"Capital\", \"kind\": \"Clicker\",\t\"note\": \"from \\\"later\\\" \\u00e9\"},\n"
    "\t{\"name\":\"  Nameless \",\"kind\":\"keys\"},\n"
    "  {\"id\":\"p\",\"name\":\"Play\",\"kind\":\"playback\"},\n"
    "  {\"id\":\"t\",\"name\":\"Typo\",\"clicker\":{\"intervalMillis\":\"50\"}},\n"
    "  {\"id\":\"b\",\"name\":\"B\",\"kind\":\"keys\"},\n"
    "  5,{\"kind\":\"playback\"},\n"
    "  {\n      \"id\" :\"z\",\"kind\":\"Later\"\n  }\n"
    "]";

struct Want {
  size_t place, after;
  std::string describe;
  std::string text;
};

TEST(ProfileFile, EntriesTheEngineCannotUseAreKeptAndNamed) {
  auto f = ParseProfileFile(kFile);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_EQ(f->usable.size(), 2u);
  EXPECT_EQ(f->usable[0].ID, "a");
  EXPECT_EQ(f->usable[1].ID, "b");
  EXPECT_EQ(f->usable[1].Keys->Usage, 44);  // normalised
  const std::vector<Want> want = {
      {2, 1, R"(profile 2 of 9 (id "cap", name "Capital"): unknown kind "Clicker")",
       "{\"id\": \"cap\", \"name\": \"Capital\", \"kind\": \"Clicker\",\t\"note\": \"from \\\"later\\\" \\u00e9\"}"},
      {3, 1, R"(profile 3 of 9 (name "Nameless"): no id)", R"({"name":"  Nameless ","kind":"keys"})"},
      {4, 1, R"(profile 4 of 9 (id "p", name "Play"): a playback profile needs a recording)",
       R"({"id":"p","name":"Play","kind":"playback"})"},
      {5, 1,
       R"(profile 5 of 9 (id "t", name "Typo"): json: cannot unmarshal string into clicker.intervalMillis of type int64)",
       R"({"id":"t","name":"Typo","clicker":{"intervalMillis":"50"}})"},
      {7, 2, "profile 7 of 9: json: cannot unmarshal number into value of type model.Profile", "5"},
      {8, 2, "profile 8 of 9: a playback profile needs a recording; no id", R"({"kind":"playback"})"},
      {9, 2, R"(profile 9 of 9 (id "z"): unknown kind "Later")", "{\n      \"id\" :\"z\",\"kind\":\"Later\"\n  }"},
  };
  ASSERT_EQ(f->kept.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].place);
    EXPECT_EQ(f->kept[i].place, want[i].place);
    EXPECT_EQ(f->kept[i].after, want[i].after);
    EXPECT_EQ(f->kept[i].Describe(), want[i].describe);
    EXPECT_EQ(f->kept[i].text, want[i].text);
  }

  // A name is shown as long as a profile's name may be, so a warning stays one line.
  auto longer = ParseProfileFile(R"([{"name":")" + std::string(300, 'n') + R"("}])");
  ASSERT_TRUE(longer.ok());
  ASSERT_EQ(longer->kept.size(), 1u);
  EXPECT_EQ(longer->kept[0].name, std::string(200, 'n'));
  EXPECT_EQ(longer->kept[0].text.size(), 311u);
}

TEST(ProfileFile, WholeFilesThatAreNoListFailAsBefore) {
  struct Case {
    std::string text;
    std::string err;  // empty: an empty file
  };
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"({"id":"a"})", "json: cannot unmarshal object into value of type []model.Profile"},
      {R"("a")", "json: cannot unmarshal string into value of type []model.Profile"},
      {R"([{"id":"a"})", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = ParseProfileFile(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok());
      EXPECT_TRUE(f->usable.empty() && f->kept.empty());
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.err);
    }
  }
}

// Every save writes the kept entries back byte for byte between the neighbours they had, in one
// list indented as every data file is; the profiles the engine writes are written as before.
TEST(ProfileFile, KeptEntriesAreWrittenBackInTheirPlaces) {
  auto f = ParseProfileFile(kFile);
  ASSERT_TRUE(f.ok());
  auto plain = EncodeDataFile(f->usable);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(EncodeProfileFile(f->usable, {}).value_or(""), *plain);

  // At the end: the engine's own list as it writes it, then the entry.
  KeptProfile last = f->kept.back();
  last.after = 2;
  EXPECT_EQ(EncodeProfileFile(f->usable, {last}).value_or(""),
            plain->substr(0, plain->size() - 2) + ",\n  " + last.text + "\n]");

  auto text = EncodeProfileFile(f->usable, f->kept);
  ASSERT_TRUE(text.ok());
  auto again = ParseProfileFile(*text);
  ASSERT_TRUE(again.ok()) << *text;
  ASSERT_EQ(again->kept.size(), f->kept.size());
  for (size_t i = 0; i < f->kept.size(); ++i) {
    EXPECT_EQ(again->kept[i].text, f->kept[i].text);
    EXPECT_EQ(again->kept[i].after, f->kept[i].after);
    EXPECT_EQ(again->kept[i].place, f->kept[i].place);
  }
  ASSERT_EQ(again->usable.size(), 2u);
  EXPECT_EQ(common::json::EncodeText(again->usable).value_or(""), common::json::EncodeText(f->usable).value_or("-"));
  EXPECT_EQ(EncodeProfileFile(again->usable, again->kept).value_or(""), *text);  // settled after one save

  // Only kept entries, and an entry anchored past the end of a shorter list.
  EXPECT_EQ(EncodeProfileFile({}, {f->kept[0], f->kept.back()}).value_or(""),
            "[\n  " + f->kept[0].text + ",\n  " + f->kept.back().text + "\n]");
}

TEST(ProfileFile, RemovingAProfileKeepsEachEntryBetweenItsNeighbours) {
  // Entries after 0, 1, 1 and 3 usable profiles of four; the profile at `index` goes.
  struct Case {
    size_t index;
    std::vector<size_t> after;
  };
  const Case cases[] = {{0, {0, 0, 0, 2}}, {1, {0, 1, 1, 2}}, {2, {0, 1, 1, 2}}, {3, {0, 1, 1, 3}}};
  for (const Case& c : cases) {
    std::vector<KeptProfile> kept(4);
    const size_t before[] = {0, 1, 1, 3};
    for (size_t i = 0; i < kept.size(); ++i) kept[i].after = before[i];
    RemovedUsableAt(kept, c.index);
    std::vector<size_t> got;
    for (const KeptProfile& k : kept) got.push_back(k.after);
    EXPECT_EQ(got, c.after) << "index " << c.index;
  }
}

TEST(ProfileFile, FindKeptPrefersTheIdThenTheNameInAnyCase) {
  std::vector<KeptProfile> kept(3);
  kept[0].name = "capital";
  kept[1].id = "Capital";
  kept[2].name = "Other";
  EXPECT_EQ(FindKept(kept, "Capital"), &kept[1]);
  EXPECT_EQ(FindKept(kept, "CAPITAL"), &kept[0]);
  EXPECT_EQ(FindKept(kept, "other"), &kept[2]);
  EXPECT_EQ(FindKept(kept, "none"), nullptr);
}

}  // namespace
}  // namespace tapmill::core
