// Screen grabs: planning against the display list, the pixel conversions and PNG encoding, and
// whole requests over the simulated desktop's capture services.
#include "helper/service/grab.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "common/text.h"
#include "helper/platform/png_codec.h"
#include "helper/platform/sim_platform.h"

namespace tapmill::helper::service {
namespace {

using platform::PixelImage;
using platform::Rect;
using platform::SimAnswer;
using platform::SimDesktop;
using platform::SimPlatform;

DisplayInfo Disp(std::string id, uint32_t cg, int64_t x, int64_t y, int64_t w, int64_t h,
                 double scale) {
  DisplayInfo d;
  d.id = std::move(id);
  d.cg = cg;
  d.x = x;
  d.y = y;
  d.w = w;
  d.h = h;
  d.scale = scale;
  return d;
}

TEST(GrabPlan, GeometryRules) {
  const std::vector<DisplayInfo> two = {Disp("main", 1, 0, 0, 1440, 900, 2),
                                        Disp("side", 2, 1440, -200, 1920, 1080, 1)};
  struct Case {
    const char* name;
    std::vector<DisplayInfo> displays;
    Rect region;
    std::string display;
    Rect rect, local;
    int64_t wpx, hpx;
    double scale;
  };
  const Case cases[] = {
      {"straddling goes to the larger overlap", two, {1400, 0, 200, 100}, "side",
       {1440, 0, 160, 100}, {0, 200, 160, 100}, 160, 100, 1},
      {"inside the main display at scale 2", two, {100, 50, 30, 20}, "main",
       {100, 50, 30, 20}, {100, 50, 30, 20}, 60, 40, 2},
      {"half points are widened before sizing", two, {10.5, 10.5, 10, 10}, "main",
       {10, 10, 11, 11}, {10, 10, 11, 11}, 22, 22, 2},
      {"equal overlaps go to the display listed first",
       {Disp("a", 1, 0, 0, 100, 100, 1), Disp("b", 2, 100, 0, 100, 100, 1)},
       {90, 0, 20, 10}, "a", {90, 0, 10, 10}, {90, 0, 10, 10}, 10, 10, 1},
      {"a scale of 0 counts as 1", {Disp("z", 3, 0, 0, 50, 50, 0)}, {0, 0, 5, 5}, "z",
       {0, 0, 5, 5}, {0, 0, 5, 5}, 5, 5, 1},
      {"a negative size covers the area before the origin", two, {120, 70, -20, -20}, "main",
       {100, 50, 20, 20}, {100, 50, 20, 20}, 40, 40, 2},
      {"8192 x 8192 output pixels is allowed", {Disp("big", 4, 0, 0, 9000, 9000, 1)},
       {0, 0, 8192, 8192}, "big", {0, 0, 8192, 8192}, {0, 0, 8192, 8192}, 8192, 8192, 1},
      {"a scale below 1 keeps at least one pixel", {Disp("s", 5, 0, 0, 100, 100, 0.1)},
       {0, 0, 2, 2}, "s", {0, 0, 2, 2}, {0, 0, 2, 2}, 1, 1, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    std::optional<GrabPlan> p = GrabPlan::make(c.region, c.displays, &err);
    ASSERT_TRUE(p) << err;
    EXPECT_EQ(p->displayID, c.display);
    EXPECT_EQ(p->rect, c.rect);
    EXPECT_EQ(p->local, c.local);
    EXPECT_EQ(p->wpx, c.wpx);
    EXPECT_EQ(p->hpx, c.hpx);
    EXPECT_EQ(p->scale, c.scale);
  }
}

TEST(GrabPlan, Refusals) {
  const std::vector<DisplayInfo> one = {Disp("main", 1, 0, 0, 1440, 900, 2)};
  const std::string size_err = "grab region must be 1\u201316384 points wide and high";
  struct Case {
    Rect region;
    std::vector<DisplayInfo> displays;
    std::string err;
  };
  const Case cases[] = {
      {{0, 0, 0.4, 10}, one, size_err},
      {{0, 0, 10, 0}, one, size_err},
      {{0, 0, 20000, 10}, one, size_err},
      {{NAN, 0, 10, 10}, one, size_err},
      {{0, INFINITY, 10, 10}, one, size_err},
      {{0, 0, NAN, 10}, one, size_err},
      {{5000, 5000, 10, 10}, one, "the grab region is not on any display"},
      {{1440, 0, 10, 10}, one, "the grab region is not on any display"},  // touching is empty
      {{0, 0, 10, 10}, {}, "the grab region is not on any display"},
      {{0, 0, 8193, 8192}, {Disp("big", 4, 0, 0, 9000, 9000, 1)}, "the grab region is too large"},
      {{0, 0, 16384, 16384}, {Disp("r", 6, 0, 0, 16384, 16384, 3)}, "the grab region is too large"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(GrabPlan::make(c.region, c.displays, &err));
    EXPECT_EQ(err, c.err) << c.region.x << "," << c.region.y << "," << c.region.width;
  }
}

TEST(Pixels, GrayWeights) {
  const std::string px("\xff\x00\x00\x10" "\xff\xff\xff\x00" "\x00\x00\x00\xff" "\x01\x02", 14);
  const std::string g = Pixels::gray(px);
  ASSERT_EQ(g.size(), 3u);  // trailing bytes beyond the last whole pixel are ignored
  EXPECT_EQ(static_cast<uint8_t>(g[0]), 77);
  EXPECT_EQ(static_cast<uint8_t>(g[1]), 255);
  EXPECT_EQ(static_cast<uint8_t>(g[2]), 0);
  EXPECT_EQ(Pixels::gray("abc"), "");
}

TEST(Pixels, DrawingCompositesOverBlackAndScales) {
  PixelImage img{2, 1, std::string("\xc8\x64\x0a\xff" "\xc8\x64\x0a\x80", 8)};
  std::optional<std::string> same = Pixels::rgba(img, 2, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, std::string("\xc8\x64\x0a\x00" "\x64\x32\x05\x00", 8));

  // A uniform image stays uniform at any size; a two-tone one keeps its halves.
  PixelImage tone{2, 2, {}};
  for (int i = 0; i < 4; ++i) tone.rgba += i % 2 == 0 ? std::string("\x00\x00\x00\xff", 4)
                                                      : std::string("\xff\xff\xff\xff", 4);
  std::optional<std::string> big = Pixels::rgba(tone, 8, 4);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 8u * 4 * 4);
  EXPECT_EQ(static_cast<uint8_t>((*big)[0]), 0);             // left edge: black
  EXPECT_EQ(static_cast<uint8_t>((*big)[4 * 7]), 255);       // right edge: white
  EXPECT_EQ(static_cast<uint8_t>((*big)[4 * 8 * 3 + 4 * 7]), 255);

  EXPECT_FALSE(Pixels::rgba(img, 0, 1));
  EXPECT_FALSE(Pixels::rgba(PixelImage{}, 1, 1));
  EXPECT_FALSE(Pixels::rgba(PixelImage{2, 2, "short"}, 1, 1));
  EXPECT_FALSE(Pixels::rgba(img, int64_t{1} << 40, int64_t{1} << 40));  // no overflowing size
}

TEST(Pixels, PNGRoundTrip) {
  std::string buf;
  for (int i = 0; i < 3 * 2; ++i) {
    buf += static_cast<char>(i * 40);
    buf += static_cast<char>(255 - i);
    buf += static_cast<char>(i * 7);
    buf += static_cast<char>(i);  // the fourth byte is not stored
  }
  std::optional<std::string> png = Pixels::png(buf, 3, 2);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->compare(1, 3, "PNG"), 0);
  std::optional<Pixels::Decoded> back = Pixels::decodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3);
  EXPECT_EQ(back->height, 2);
  for (size_t i = 0; i < buf.size(); ++i) {
    if (i % 4 == 3) continue;
    EXPECT_EQ(back->rgba[i], buf[i]) << i;
  }
  EXPECT_FALSE(Pixels::png(buf, 3, 3));
  EXPECT_FALSE(Pixels::png("", 0, 0));
  EXPECT_FALSE(Pixels::decodePNG("not a png"));
  EXPECT_FALSE(Pixels::decodePNG(png->substr(0, png->size() / 2)));
}

// A capture seam that records the screenshot requests and forwards to the simulation.
struct SpyCapture : platform::ScreenCapture {
  explicit SpyCapture(platform::ScreenCapture& inner) : inner(inner) {}
  platform::ScreenCapture& inner;
  std::vector<platform::ScreenshotRequest> shots;
  int lookups = 0;
  void GetShareableContent(bool a, bool b, ContentHandler done) override {
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    inner.GetShareableContent(a, b, std::move(done));
  }
  void CaptureImage(const platform::ScreenshotRequest& r, ImageHandler done) override {
    shots.push_back(r);
    inner.CaptureImage(r, std::move(done));
  }
  bool LookupDisplayCreateImageForRect() override {
    ++lookups;
    return inner.LookupDisplayCreateImageForRect();
  }
  std::optional<PixelImage> DisplayCreateImageForRect(uint32_t d, Rect r) override {
    return inner.DisplayCreateImageForRect(d, r);
  }
};

// The simulated desktop's services with the screen capture replaced.
platform::Platform WithCapture(const platform::Platform& b, platform::ScreenCapture& c) {
  return platform::Platform{b.displays, b.screens,   b.cursor,       b.events,        b.permissions,
                            b.session,  b.workspace, b.processes,    b.system,        b.pasteboard,
                            b.input_sources, c,      b.hid,          b.preferences,   b.timing,
                            b.taps};
}

struct Answer {
  std::optional<int64_t> id;
  std::string msg, need, line;
};

// Requests run on the test's thread (check, then run) so every answer is in when a call returns.
struct GrabRig {
  explicit GrabRig(SimDesktop desktop = SimDesktop{}, double wait_s = 5.0)
      : sim(std::move(desktop)),
        spy(sim),
        platform(WithCapture(sim.AsPlatform(), spy)),
        displays(platform, nullptr, [](std::string) {}, [] {}),
        service(
            platform, [this] { return displays.list(); },
            GrabService::Sinks{[this](std::string l) { answers.push_back({{}, "", "", l}); },
                               [this](std::optional<int64_t> id, const std::string& m,
                                      const std::string& n) { answers.push_back({id, m, n, ""}); }},
            "QV Tapmill", wait_s) {
    displays.refresh();
  }

  Answer Do(const std::string& line) {
    answers.clear();
    std::optional<Req> req = Req::parse(line);
    EXPECT_TRUE(req);
    const std::string op = req->str("op").value_or("");
    if (auto job = service.check(op, *req, req->integer("id"))) service.run(*job);
    EXPECT_LE(answers.size(), 1u);
    return answers.empty() ? Answer{} : answers.back();
  }

  SimPlatform sim;
  SpyCapture spy;
  platform::Platform platform;
  Displays displays;
  GrabService service;
  std::vector<Answer> answers;
};

// The value of a key in a compact reply line (numbers and strings without escapes).
std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t at = line.find(k);
  if (at == std::string::npos) return "<missing>";
  at += k.size();
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  size_t end = line.find_first_of(",}", at);
  if (line[at] == '[') end = line.find(']', at) + 1;
  return line.substr(at, end - at);
}

uint32_t Pattern(int64_t px, int64_t py) { return SimPlatform::PatternPixel(1, px, py); }

TEST(GrabService, PNGGrabReadsTheFramebufferAtTheDisplayScale) {
  GrabRig rig;
  Answer a = rig.Do(R"({"id":7,"op":"grab","x":100.5,"y":50,"w":30,"h":20})");
  ASSERT_EQ(a.msg, "");
  EXPECT_EQ(a.line.rfind(R"({"id":7,"x":100,"y":50,"w":31,"h":20,"wpx":62,"hpx":40,"scale":2,)"
                         R"("display":"uuid-37d8832a-2d66-02ca-b9f7-8f30a301b230","fmt":"png","data":")",
                         0),
            0u)
      << a.line.substr(0, 200);
  auto png = common::Base64Decode(Field(a.line, "data"));
  ASSERT_TRUE(png.ok());
  std::optional<Pixels::Decoded> img = Pixels::decodePNG(*png);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 62);
  ASSERT_EQ(img->height, 40);
  for (int64_t y : {0, 17, 39}) {
    for (int64_t x : {0, 33, 61}) {
      const uint32_t want = Pattern(200 + x, 100 + y);
      const auto* p = reinterpret_cast<const uint8_t*>(img->rgba.data()) + 4 * (y * 62 + x);
      EXPECT_EQ((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2], want >> 8) << x << "," << y;
    }
  }
  ASSERT_EQ(rig.spy.shots.size(), 1u);
  EXPECT_EQ(rig.spy.shots[0].source_rect, (Rect{100, 50, 31, 20}));
  EXPECT_EQ(rig.spy.shots[0].width, 62);
  EXPECT_FALSE(rig.spy.shots[0].shows_cursor);
}

TEST(GrabService, GrayRGBAAndPixelReplies) {
  GrabRig rig;
  Answer g = rig.Do(R"({"id":1,"op":"grab","x":0,"y":0,"w":2,"h":1,"fmt":"gray"})");
  auto gray = common::Base64Decode(Field(g.line, "data"));
  ASSERT_TRUE(gray.ok());
  ASSERT_EQ(gray->size(), 4u * 2);
  const uint32_t p = Pattern(3, 1);
  const uint32_t want = (77 * (p >> 24) + 150 * ((p >> 16) & 0xff) + 29 * ((p >> 8) & 0xff) + 128) >> 8;
  EXPECT_EQ(static_cast<uint8_t>((*gray)[4 + 3]), want);
  EXPECT_EQ(Field(g.line, "fmt"), "gray");

  Answer r = rig.Do(R"({"id":2,"op":"grab","x":0,"y":0,"w":1,"h":1,"fmt":"rgba"})");
  auto rgba = common::Base64Decode(Field(r.line, "data"));
  ASSERT_TRUE(rgba.ok());
  ASSERT_EQ(rgba->size(), 16u);
  for (size_t i = 3; i < 16; i += 4) EXPECT_EQ(static_cast<uint8_t>((*rgba)[i]), 255);

  Answer px = rig.Do(R"({"id":3,"op":"pixel","x":10.7,"y":20.2})");
  const uint32_t q = Pattern(20, 40);
  EXPECT_EQ(px.line, R"({"id":3,"x":10,"y":20,"rgb":[)" + std::to_string(q >> 24) + "," +
                         std::to_string((q >> 16) & 0xff) + "," + std::to_string((q >> 8) & 0xff) +
                         R"(],"display":"uuid-37d8832a-2d66-02ca-b9f7-8f30a301b230"})");
  // Booleans are numbers to the request accessors.
  EXPECT_EQ(Field(rig.Do(R"({"id":4,"op":"pixel","x":true,"y":false})").line, "x"), "1");
}

TEST(GrabService, RequestChecks) {
  GrabRig rig;
  struct Case {
    const char* line;
    const char* err;
  };
  const Case cases[] = {
      {R"({"id":1,"op":"grab","y":0,"w":5,"h":5})", "grab needs x and y"},
      {R"({"id":1,"op":"pixel","x":"3","y":0})", "pixel needs x and y"},
      {R"({"id":1,"op":"grab","x":0,"y":0,"w":5,"h":5,"fmt":"rgb"})",
       "unknown grab format rgb (png, gray or rgba)"},
      {R"({"id":1,"op":"grab","x":0,"y":0,"w":5,"h":5,"fmt":"bmp"})",
       "unknown grab format bmp (png, gray or rgba)"},
      {R"({"id":1,"op":"grab","x":0,"y":0})", "grab region must be 1\u201316384 points wide and high"},
      {R"({"id":1,"op":"grab","x":0,"y":0,"w":"5","h":5})",
       "grab region must be 1\u201316384 points wide and high"},
      {R"({"id":1,"op":"grab","x":-500,"y":0,"w":5,"h":5})", "the grab region is not on any display"},
  };
  for (const Case& c : cases) {
    Answer a = rig.Do(c.line);
    EXPECT_EQ(a.msg, c.err) << c.line;
    EXPECT_EQ(a.need, "");
    EXPECT_EQ(a.id, std::optional<int64_t>(1));
  }
  // A format that is not a string counts as png.
  EXPECT_EQ(Field(rig.Do(R"({"id":2,"op":"grab","x":0,"y":0,"w":1,"h":1,"fmt":5})").line, "fmt"),
            "png");
  // Without an id: a failure goes to the warning path, a success sends nothing.
  Answer quiet = rig.Do(R"({"op":"grab","x":0,"y":0,"w":1,"h":1,"fmt":"bmp"})");
  EXPECT_FALSE(quiet.id);
  EXPECT_EQ(quiet.msg, "unknown grab format bmp (png, gray or rgba)");
  EXPECT_TRUE(rig.Do(R"({"op":"grab","x":0,"y":0,"w":1,"h":1})").line.empty());
  EXPECT_TRUE(rig.answers.empty());
}

TEST(GrabService, CaptureFailures) {
  const std::string denied =
      "Screen Recording is not allowed for QV Tapmill: grant it in System Settings \u203a "
      "Privacy & Security \u203a Screen Recording";
  struct Case {
    const char* name;
    std::function<void(SimDesktop&)> setup;
    std::string err, need;
  };
  const Case cases[] = {
      {"no permission", [](SimDesktop& d) { d.screen_recording = false; }, denied,
       "screen-recording"},
      {"no permission before 14 either",
       [](SimDesktop& d) {
         d.screen_recording = false;
         d.os = {13, 6, 0};
       },
       denied, "screen-recording"},
      {"listing fails", [](SimDesktop& d) { d.capture.list = SimAnswer::kError; },
       "ScreenCaptureKit: The user declined TCCs for application, window, display capture",
       "screen-recording"},
      {"listing gives nothing", [](SimDesktop& d) { d.capture.list = SimAnswer::kNothing; },
       "ScreenCaptureKit: no shareable content", "screen-recording"},
      {"listing never answers", [](SimDesktop& d) { d.capture.list = SimAnswer::kNever; },
       "ScreenCaptureKit did not list the displays in time", ""},
      {"listing answers too late", [](SimDesktop& d) { d.capture.delay_s = 1.0; },
       "ScreenCaptureKit did not list the displays in time", ""},
      {"display not offered", [](SimDesktop& d) { d.capture.unlisted = {1}; },
       "the display uuid-37d8832a-2d66-02ca-b9f7-8f30a301b230 is not available for capture", ""},
      {"shot fails", [](SimDesktop& d) { d.capture.shot = SimAnswer::kError; },
       "screen capture failed: Failed to start the stream", ""},
      {"shot gives nothing", [](SimDesktop& d) { d.capture.shot = SimAnswer::kNothing; },
       "screen capture failed: no image", ""},
      {"shot never answers", [](SimDesktop& d) { d.capture.shot = SimAnswer::kNever; },
       "the screen capture did not finish in time", ""},
      {"older call missing",
       [](SimDesktop& d) {
         d.os = {13, 6, 0};
         d.capture.legacy_call = false;
       },
       "CGDisplayCreateImageForRect is not available on this macOS", ""},
      {"older call gives no image",
       [](SimDesktop& d) {
         d.os = {13, 6, 0};
         d.capture.legacy_image = false;
       },
       "screen capture returned no image", "screen-recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDesktop d;
    c.setup(d);
    GrabRig rig(d, 0.2);
    for (const char* op : {"grab", "pixel"}) {
      Answer a = rig.Do(std::string(R"({"id":9,"op":")") + op + R"(","x":1,"y":1,"w":4,"h":4})");
      EXPECT_EQ(a.msg, c.err) << op;
      EXPECT_EQ(a.need, c.need) << op;
    }
  }
}

TEST(GrabService, OlderCallIsLookedUpOnceAndScaledToTheOutput) {
  SimDesktop d;
  d.os = {13, 6, 0};
  GrabRig rig(d);
  Answer a = rig.Do(R"({"id":1,"op":"grab","x":10,"y":10,"w":3,"h":2,"fmt":"rgba"})");
  ASSERT_EQ(a.msg, "");
  auto rgba = common::Base64Decode(Field(a.line, "data"));
  ASSERT_TRUE(rgba.ok());
  ASSERT_EQ(rgba->size(), 6u * 4 * 4);
  const uint32_t p = Pattern(25, 23);
  const size_t at = 4 * (3 * 6 + 5);
  EXPECT_EQ(static_cast<uint8_t>((*rgba)[at]), p >> 24);
  EXPECT_EQ(static_cast<uint8_t>((*rgba)[at + 1]), (p >> 16) & 0xff);
  rig.Do(R"({"id":2,"op":"pixel","x":1,"y":1})");
  EXPECT_EQ(rig.spy.lookups, 1);
  EXPECT_TRUE(rig.spy.shots.empty());

  // The older call answers at the display's own resolution; the conversion scales it to the
  // plan's pixel size (here a 2 x 2-point region read at scale 1 and drawn at scale 2).
  PixelImage small{2, 2, std::string(16, '\x7f')};
  for (size_t i = 3; i < 16; i += 4) small.rgba[i] = '\xff';
  std::optional<std::string> drawn = Pixels::rgba(small, 4, 4);
  ASSERT_TRUE(drawn);
  for (size_t i = 0; i < drawn->size(); i += 4) EXPECT_EQ((*drawn)[i], '\x7f');
}

TEST(GrabService, ExcludedProcessesAreTheContentsApplications) {
  SimDesktop d;
  d.apps.push_back({400, "com.example.a", "A"});
  d.apps.push_back({401, "com.example.b", "B"});
  GrabRig rig(d);
  // 4294967697 has the low 32 bits 401; 9999 owns no application; strings are skipped.
  Answer a = rig.Do(
      R"({"id":1,"op":"grab","x":0,"y":0,"w":2,"h":2,"exclude":[401,"400",9999,4294967697,312]})");
  ASSERT_EQ(a.msg, "");
  ASSERT_EQ(rig.spy.shots.size(), 1u);
  // In the content's order: Finder (312) was listed before 401.
  EXPECT_EQ(rig.spy.shots[0].excluded_pids, (std::vector<int32_t>{312, 401}));
  Answer b = rig.Do(R"({"id":2,"op":"grab","x":0,"y":0,"w":2,"h":2,"exclude":[9999]})");
  EXPECT_EQ(Field(b.line, "data"), Field(a.line, "data"));  // no such application: no change
}

TEST(GrabService, LateAnswersAreIgnored) {
  SimDesktop d;
  d.capture.delay_s = 0.3;
  GrabRig rig(d, 0.05);
  EXPECT_EQ(rig.Do(R"({"id":1,"op":"pixel","x":1,"y":1})").msg,
            "ScreenCaptureKit did not list the displays in time");
  rig.sim.Update([](SimDesktop& desk) { desk.capture.delay_s = 0; });
  // The late answer of the first request lands in its own holder; later requests are unaffected.
  Answer ok = rig.Do(R"({"id":2,"op":"pixel","x":1,"y":1})");
  EXPECT_EQ(ok.msg, "");
  EXPECT_EQ(Field(ok.line, "x"), "1");
}

TEST(GrabService, PictureDisplaysAreStretchedOverTheirPixels) {
  // A 2 x 1 picture: red on the left half of the display, blue on the right.
  std::string rgba("\xff\x00\x00\xff\x00\x00\xff\xff", 8);
  std::optional<std::string> png = platform::EncodePNG(rgba, 2, 1, true);
  ASSERT_TRUE(png);
  char path[] = "/tmp/tapmill-grab-picture-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, png->data(), png->size()), static_cast<ssize_t>(png->size()));
  close(fd);
  SimDesktop d;
  std::string err = SimPlatform::ApplyDesktopJSON(
      std::string(R"({"displays":[{"picture":")") + path + R"("}]})", d);
  unlink(path);
  ASSERT_EQ(err, "");
  GrabRig rig(d);
  EXPECT_EQ(Field(rig.Do(R"({"id":1,"op":"pixel","x":100,"y":800})").line, "rgb"), "[255,0,0]");
  EXPECT_EQ(Field(rig.Do(R"({"id":2,"op":"pixel","x":1439,"y":0})").line, "rgb"), "[0,0,255]");
  EXPECT_NE(SimPlatform::ApplyDesktopJSON(R"({"displays":[{"picture":"/nonexistent.png"}]})", d), "");
}

}  // namespace
}  // namespace tapmill::helper::service
