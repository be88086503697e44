// The clipboard bridge over the simulated pasteboard: format mapping both ways, markers, the
// change poll and the URI-list and HTML helpers.
#include "helper/service/clipboard.h"

#include <gtest/gtest.h>

#include "helper/platform/png_codec.h"
#include "helper/platform/sim_platform.h"

namespace tapmill::helper::service {
namespace {

using platform::SimDesktop;
using platform::SimPlatform;
using Item = platform::Pasteboard::Item;

// A bridge whose main-queue tasks run at once and whose lines are collected.
struct ClipRig {
  SimPlatform sim;
  std::vector<std::string> lines;
  Clipboard clip{sim.AsPlatform(), nullptr, [](std::function<void()> f) { f(); },
                 [this](std::string l) { lines.push_back(std::move(l)); }};
};

std::string PNG2x1() {
  return *platform::EncodePNG(std::string("\x10\x20\x30\xff\x40\x50\x60\xff", 8), 2, 1, true);
}

TEST(ClipFormats, URIListParsing) {
  EXPECT_EQ(ClipFormats::parseURIList("# comment\nfile:///tmp/a%20b.txt\nhttps://example.com/x\n"),
            (std::vector<std::string>{"file:///tmp/a%20b.txt"}));
  EXPECT_EQ(ClipFormats::parseURIList(" \tfile:///a\t \r\n\r\nFILE:///b\rfile:///c"),
            (std::vector<std::string>{"file:///a", "FILE:///b", "file:///c"}));
  // Invalid URLs are skipped: a space, a bad escape, no scheme, a scheme that starts badly.
  EXPECT_EQ(ClipFormats::parseURIList("file:///a b\nfile:///%zz\n/tmp/x\n1file:///x\nfile:///%41"),
            (std::vector<std::string>{"file:///%41"}));
  EXPECT_TRUE(ClipFormats::parseURIList("").empty());
  EXPECT_EQ(ClipFormats::uriList({"file:///a", "file:///b"}), "file:///a\r\nfile:///b");
  EXPECT_EQ(ClipFormats::uriList({}), "");
}

TEST(ClipFormats, HTMLNormalisation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string("\xff\xfe<\0b\0\xe9\0", 8), "<b\xc3\xa9"},        // UTF-16 LE
      {std::string("\xfe\xff\0<\xd8\x3d\xde\x00", 8), "<\xf0\x9f\x98\x80"},  // BE with a pair
      {"\xef\xbb\xbf<p>", "<p>"},                                     // UTF-8 mark
      {"<p>plain</p>", "<p>plain</p>"},
      {std::string("\xff\xfe<", 3), std::string("\xff\xfe<", 3)},     // odd length: unchanged
      {std::string("\xff\xfe\x00\xdc", 4), std::string("\xff\xfe\x00\xdc", 4)},  // lone surrogate
      {"\xff", "\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipFormats::normalizeHTML(c.in), c.out);
}

TEST(Clipboard, FormatsOnOffer) {
  EXPECT_EQ(Clipboard::formats({"public.file-url", "public.tiff", "public.utf8-plain-text",
                                "public.rtf", "public.html", "public.png"}),
            (std::vector<std::string>{"text/plain;charset=utf-8", "text/html", "text/rtf",
                                      "image/png", "text/uri-list"}));
  EXPECT_TRUE(Clipboard::formats({"com.example.private"}).empty());
  EXPECT_EQ(Clipboard::itemsJSON({}), "[]");
  EXPECT_EQ(Clipboard::itemsJSON({{"text/html", "<a>"}, {"text/rtf", ""}}),
            R"([{"format":"text/html","data":"PGE+"},{"format":"text/rtf","data":""}])");
}

TEST(Clipboard, WriteThenReadRoundTripsEveryFormat) {
  ClipRig rig;
  const std::string png = PNG2x1();
  ASSERT_EQ(rig.clip.write({{"text/plain;charset=utf-8", "h\xc3\xa9llo"},
                            {"text/html", "<b>x</b>"},
                            {"text/rtf", "{\\rtf1 x}"},
                            {"image/png", png},
                            {"text/uri-list", "file:///tmp/a\r\n# c\nhttps://x.org/\nfile:///tmp/b"}}),
            "");
  const SimDesktop d = rig.sim.Snapshot();
  // One pasteboard item per file URL; the typed data and the marker go onto the first one.
  ASSERT_EQ(d.pasteboard.size(), 2u);
  std::vector<std::string> first_types;
  for (const auto& [t, b] : d.pasteboard[0]) first_types.push_back(t);
  EXPECT_EQ(first_types,
            (std::vector<std::string>{"public.file-url", "public.utf8-plain-text", "public.html",
                                      "public.rtf", "public.png", "public.tiff", Clipboard::ownType}));
  EXPECT_EQ(d.pasteboard[0].back().second, rig.clip.token());
  EXPECT_EQ(d.pasteboard[1], (Item{{"public.file-url", "file:///tmp/b"}}));

  std::vector<ClipItem> items = rig.clip.readItems({});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], (ClipItem{"text/plain;charset=utf-8", "h\xc3\xa9llo"}));
  EXPECT_EQ(items[1], (ClipItem{"text/html", "<b>x</b>"}));
  EXPECT_EQ(items[2], (ClipItem{"text/rtf", "{\\rtf1 x}"}));
  EXPECT_EQ(items[3], (ClipItem{"image/png", png}));
  EXPECT_EQ(items[4], (ClipItem{"text/uri-list", "file:///tmp/a\r\nfile:///tmp/b"}));

  // Asked formats keep their order and repeats; unknown ones are left out.
  std::vector<ClipItem> asked =
      rig.clip.readItems({"text/rtf", "image/gif", "text/plain;charset=utf-8", "text/rtf"});
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].first, "text/rtf");
  EXPECT_EQ(asked[1].first, "text/plain;charset=utf-8");
  EXPECT_EQ(asked[2].first, "text/rtf");

  // The bridge's own write is never reported.
  rig.clip.poll();
  EXPECT_TRUE(rig.lines.empty());
}

TEST(Clipboard, WriteRefusals) {
  ClipRig rig;
  rig.sim.ForeignCopy({{{"public.utf8-plain-text", "old"}}});
  EXPECT_EQ(rig.clip.write({{"text/plain;charset=utf-8", "new"}, {"image/gif", "GIF89a"}}),
            "unsupported clipboard format image/gif");
  EXPECT_EQ(rig.clip.write({}), "nothing to write");
  EXPECT_EQ(rig.clip.write({{"text/uri-list", "https://example.com/\n# only a comment"}}),
            "nothing to write");
  EXPECT_EQ(rig.sim.Snapshot().pasteboard, (std::vector<Item>{{{"public.utf8-plain-text", "old"}}}));

  rig.sim.Update([](SimDesktop& d) { d.pasteboard_refuses = true; });
  EXPECT_EQ(rig.clip.write({{"text/rtf", "x"}}), "the pasteboard refused the data");
  EXPECT_TRUE(rig.sim.Snapshot().pasteboard.empty());  // cleared by then
}

TEST(Clipboard, LargePNGGetsNoTIFFCopy) {
  ClipRig rig;
  // Not an image at all, so only its size decides; above 8 MiB no conversion is even tried.
  std::string big(Clipboard::kTIFFCopyMax + 1, 'x');
  ASSERT_EQ(rig.clip.write({{"image/png", big}}), "");
  const SimDesktop d = rig.sim.Snapshot();
  ASSERT_EQ(d.pasteboard.size(), 1u);
  ASSERT_EQ(d.pasteboard[0].size(), 2u);
  EXPECT_EQ(d.pasteboard[0][0].first, "public.png");
  EXPECT_EQ(d.pasteboard[0][1].first, Clipboard::ownType);
}

TEST(Clipboard, ForeignTIFFIsReadAsPNG) {
  ClipRig rig;
  platform::PixelImage img{1, 1, std::string("\x01\x02\x03\xff", 4)};
  rig.sim.ForeignCopy({{{"public.tiff", SimPlatform::EncodeTIFF(img)}}});
  std::vector<ClipItem> items = rig.clip.readItems({});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "image/png");
  std::optional<platform::PixelImage> back = platform::DecodePNG(items[0].second);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, img.rgba);
  // A TIFF that does not convert is left out without an error.
  rig.sim.ForeignCopy({{{"public.tiff", "garbage"}}});
  EXPECT_TRUE(rig.clip.readItems({"image/png"}).empty());
}

TEST(Clipboard, PollReportsForeignChangesOnce) {
  ClipRig rig;
  rig.sim.ForeignCopy({{{"public.utf8-plain-text", "before start"}}});
  rig.clip.start();
  rig.clip.poll();
  EXPECT_TRUE(rig.lines.empty());  // what the pasteboard held at start is never reported

  rig.sim.ForeignCopy({{{"public.utf8-plain-text", "a"}, {"public.html", "<a>"}}});
  rig.clip.poll();
  rig.clip.poll();
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0],
            R"({"ev":"clip","formats":["text/plain;charset=utf-8","text/html"],"app":"com.apple.finder"})");

  // Concealed, transient, marked-own and format-less content: nothing, and read gives no items.
  rig.lines.clear();
  for (const char* marker : {Clipboard::concealedType, Clipboard::transientType}) {
    rig.sim.ForeignCopy({{{"public.utf8-plain-text", "secret"}, {marker, ""}}});
    rig.clip.poll();
    EXPECT_TRUE(rig.clip.readItems({"text/plain;charset=utf-8"}).empty());
    EXPECT_EQ(rig.clip.read({}), "[]");
  }
  rig.sim.ForeignCopy({{{"com.example.private", "x"}}});
  rig.clip.poll();
  rig.sim.ForeignCopy({});
  rig.clip.poll();
  EXPECT_TRUE(rig.lines.empty());

  // Without a front application (or with an empty identifier) the event has no app.
  rig.sim.Update([](SimDesktop& d) { d.front = platform::RunningApp{5, "", "Nameless"}; });
  rig.sim.ForeignCopy({{{"public.file-url", "file:///x"}}});
  rig.clip.poll();
  rig.sim.Update([](SimDesktop& d) { d.front.reset(); });
  rig.sim.ForeignCopy({{{"public.png", "p"}}});
  rig.clip.poll();
  EXPECT_EQ(rig.lines, (std::vector<std::string>{R"({"ev":"clip","formats":["text/uri-list"]})",
                                                 R"({"ev":"clip","formats":["image/png"]})"}));

  // A write of ours, then a foreign copy: only the copy is reported.
  rig.lines.clear();
  ASSERT_EQ(rig.clip.write({{"text/plain;charset=utf-8", "mine"}}), "");
  rig.clip.poll();
  EXPECT_TRUE(rig.lines.empty());
  rig.sim.ForeignCopy({{{"public.rtf", "{}"}}});
  rig.clip.poll();
  EXPECT_EQ(rig.lines.size(), 1u);
}

TEST(Clipboard, TokenIsAnUpperCaseUUID) {
  const std::string t = RandomUUID();
  ASSERT_EQ(t.size(), 36u);
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(t[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(t[i])) || (t[i] >= 'A' && t[i] <= 'F')) << t;
    }
  }
  EXPECT_NE(t, RandomUUID());
}

}  // namespace
}  // namespace tapmill::helper::service
