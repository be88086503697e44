#include "helper/devices/router.h"

#include <gtest/gtest.h>

#include "helper/devices/text_chunks.h"

namespace tapmill::helper::devices {
namespace {

using platform::Point;
using platform::Rect;

constexpr Route kNeither{false, false}, kEngine{false, true}, kBoth{true, true};

TEST(Router, KeysFollowTheSideTheyWentDownOn) {
  Router r;
  // Pressed locally before captured mode: repeats while captured reach nobody; the release goes
  // to both sides.
  EXPECT_EQ(r.key(0, true, false, false), kBoth);
  EXPECT_EQ(r.key(0, true, true, true), kNeither);
  EXPECT_EQ(r.key(0, false, false, true), kBoth);
  // Pressed while captured: swallowed and sent, also its release after captured mode ended; its
  // repeats after captured mode ended reach nobody.
  EXPECT_EQ(r.key(1, true, false, true), kEngine);
  EXPECT_EQ(r.key(1, true, true, false), kNeither);
  EXPECT_EQ(r.key(1, false, false, false), kEngine);
  // A non-repeat press of a key held on the other side moves it across.
  EXPECT_EQ(r.key(2, true, false, false), kBoth);
  EXPECT_EQ(r.key(2, true, false, true), kEngine);
  EXPECT_EQ(r.key(2, false, false, false), kEngine);
  EXPECT_TRUE(r.localKeys.empty());
  EXPECT_TRUE(r.remoteKeys.empty());
  // An unknown release goes where the current mode sends it.
  EXPECT_EQ(r.key(3, false, false, true), kEngine);
  EXPECT_EQ(r.key(3, false, false, false), kBoth);
}

TEST(Router, ButtonsAndLocalModifiers) {
  Router r;
  EXPECT_EQ(r.button(1, true, false), kBoth);   // a drag starts locally
  EXPECT_EQ(r.button(1, false, true), kBoth);   // and ends while captured
  EXPECT_EQ(r.button(2, true, true), kEngine);  // starts captured
  EXPECT_EQ(r.button(2, false, false), kEngine);  // ends after captured mode
  EXPECT_EQ(r.button(3, true, false), kBoth);
  EXPECT_EQ(r.button(3, true, true), kEngine);  // a captured press takes it from the local side
  EXPECT_EQ(r.button(3, false, false), kEngine);
  r.key(56, true, false, false);
  r.key(0, true, false, false);
  EXPECT_EQ(r.localModifiers(), std::set<uint16_t>{56});
}

TEST(Edges, EdgeAgainstSidesWithoutNeighbours) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    Point at;
    double dx, dy;
    std::optional<std::string> want;
  } cases[] = {
      {{1919.5, 500}, 5, 0, std::nullopt},
      {{3199, 1023.5}, 0, 5, "bottom"},
      {{960, 1079.5}, 0, 5, "bottom"},
      {{0, 0}, -3, -3, "left"},
      {{0, 0}, -2, -3, "top"},
      {{2500, 1050}, 0, 5, std::nullopt},  // below the smaller display: outside both
      {{3199, 500}, 5, 0, "right"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Edges::edge(c.at, c.dx, c.dy, two), c.want) << c.at.x << "," << c.at.y;
  }
  const std::vector<Rect> left_of_main{{0, 0, 1440, 900}, {-1280, 0, 1280, 800}};
  EXPECT_EQ(Edges::edge({-1280, 10}, -1, 0, left_of_main), "left");
  EXPECT_EQ(Edges::edge({0, 10}, -1, 0, left_of_main), std::nullopt);
  // x = maxX belongs to the single display only through the growth by one point.
  const std::vector<Rect> one{{0, 0, 1440, 900}};
  EXPECT_EQ(Edges::edge({1440, 10}, 1, 0, one), "right");
  EXPECT_EQ(Edges::edge({1442, 10}, 1, 0, one), std::nullopt);
  EXPECT_EQ(Edges::edge({10, 10}, 1, 0, {}), std::nullopt);
}

TEST(Edges, ClampAndInset) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
  EXPECT_EQ(Edges::clamp({2000, 1000}, two), (Point{1919, 1000}));  // nearer display
  EXPECT_EQ(Edges::clamp({2500, 800}, two), (Point{2500, 719}));
  EXPECT_EQ(Edges::clamp({-5, -5}, {}), (Point{-5, -5}));
  EXPECT_EQ(Edges::clamp({5, 5}, two), (Point{5, 5}));
  // Equal distance: the earlier display wins.
  const std::vector<Rect> gap{{0, 0, 100, 100}, {102, 0, 100, 100}};
  EXPECT_EQ(Edges::clamp({100.5, 50}, gap), (Point{99, 50}));
  EXPECT_EQ(Edges::inset({0, 0}, two, 8), (Point{8, 8}));
  EXPECT_EQ(Edges::inset({5000, 5000}, two, 8), (Point{3191, 711}));
  const std::vector<Rect> narrow{{0, 0, 16, 100}};
  EXPECT_EQ(Edges::inset({0, 0}, narrow, 8), (Point{0, 0}));
}

TEST(TextChunks, SplitsOnCharactersNeverInsideOne) {
  auto sizes = [](const std::vector<std::u16string>& chunks) {
    std::vector<size_t> out;
    for (const auto& c : chunks) out.push_back(c.size());
    return out;
  };
  EXPECT_EQ(sizes(TextChunks::split(TextChunks::utf16(std::string(45, 'a')), 20)),
            (std::vector<size_t>{20, 20, 5}));
  // A family emoji sequence: man ZWJ woman ZWJ girl ZWJ boy, 11 UTF-16 units, one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += family;
  std::vector<std::u16string> chunks = TextChunks::split(TextChunks::utf16(ten), 20);
  EXPECT_EQ(sizes(chunks), std::vector<size_t>(10, 11));
  EXPECT_EQ(chunks[0], TextChunks::utf16(family));
  // A character longer than the limit stands alone; combining marks stay with their base.
  EXPECT_EQ(sizes(TextChunks::split(TextChunks::utf16("ab" + family + "c"), 4)),
            (std::vector<size_t>{2, 11, 1}));
  EXPECT_EQ(sizes(TextChunks::split(TextChunks::utf16("e\u0301e\u0301e\u0301"), 3)),
            (std::vector<size_t>{2, 2, 2}));
  EXPECT_TRUE(TextChunks::split(u"", 20).empty());
  EXPECT_EQ(TextChunks::utf16("a\xffz"), u"a\uFFFDz");
}

}  // namespace
}  // namespace tapmill::helper::devices
