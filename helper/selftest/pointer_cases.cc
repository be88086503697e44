// Wheel and click conversions, typed-text chunks, screen edges, display identifiers and grabs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/devices/capture.h"
#include "helper/devices/layouts.h"
#include "helper/devices/router.h"
#include "helper/devices/text_chunks.h"
#include "helper/platform/platform.h"
#include "helper/selftest/selftest.h"
#include "helper/service/displays.h"
#include "helper/service/grab.h"
#include "helper/service/injector.h"

namespace tapmill::helper::selftest::SelfTest {
namespace {

using devices::Edges;
using devices::TextChunks;
using platform::Point;
using platform::Rect;
using service::Wheel;

// A captured scroll event replayed through the injector under one scrolling mode: the lines the
// injector posts must be the event's own, each event at once (nothing left over for the next).
bool Replays(bool natural) {
  Wheel::Lines lines;
  for (const auto& [axis1, axis2] : {std::pair{1.0, 0.0}, {-3.0, 0.0}, {0.0, 2.0}, {2.0, -1.0}}) {
    const auto [dx, dy] = devices::WheelWireAmounts(false, axis1, axis2, natural);
    const auto [h, v] = Wheel::postedAxes(dx, dy, natural);
    if (lines.add(h, v) != std::pair{axis2, axis1}) return false;
  }
  return lines.x == 0 && lines.y == 0;
}

// An image whose format has no alpha: the fourth byte of each pixel is skipped (opaque).
platform::PixelImage Opaque(int64_t w, int64_t h, std::string bytes) {
  for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = static_cast<char>(255);
  return platform::PixelImage{w, h, std::move(bytes)};
}

std::vector<int> Rgb(std::string_view bytes) {
  std::vector<int> out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 4 != 3) out.push_back(static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

std::vector<size_t> Lengths(const std::vector<std::u16string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

}  // namespace

void wheel() {
  bool round = true;
  for (int64_t p : {0, 1, 2, 4, 8, 128}) {
    for (int64_t q : {0, 1, 2, 3}) {
      round = round && Wheel::phaseFromWire(Wheel::phaseToWire(p, q)) == std::pair{p, q};
    }
  }
  check("wheel.phase-roundtrip", round);
  check("wheel.replay-classic", Replays(false));
  check("wheel.replay-natural", Replays(true));

  // Two lines down the first axis travel as 240 units and are posted as two lines again; half a
  // line (60 units) waits until the other half comes.
  const auto [ldx, ldy] = devices::WheelWireAmounts(false, 2, 0, false);
  const auto [lh, lv] = Wheel::postedAxes(ldx, ldy, false);
  Wheel::Lines lines;
  const bool two = lines.add(lh, lv) == std::pair{0.0, 2.0};
  const bool half = lines.add(0, 60) == std::pair{0.0, 0.0} && lines.add(0, 60) == std::pair{0.0, 1.0} &&
                    lines.x == 0 && lines.y == 0;
  check("wheel.line-units", ldy == 240 && ldx == 0 && two && half);

  // The same finger motion reads with opposite signs under the two settings and travels alike.
  check("wheel.device-direction",
        devices::WheelWireAmounts(false, 1, 0, false) == devices::WheelWireAmounts(false, -1, 0, true) &&
            devices::WheelWireAmounts(true, 5, -4, false) ==
                devices::WheelWireAmounts(true, -5, 4, true));
  check("wheel.horizontal-sign", devices::WheelWireAmounts(false, 0, 1, false).first == -120 &&
                                     devices::WheelWireAmounts(true, 0, -7, false).first == 7);

  // The window server's scroll phases (began 1, changed 2, ended 4, cancelled 8, may-begin 128)
  // fill the low byte in that order; the momentum phase sits in the byte above.
  check("wheel.ns-phase", Wheel::phaseToWire(1, 0) == 1 && Wheel::phaseToWire(4, 0) == 3 &&
                              Wheel::phaseToWire(128, 0) == 5 && Wheel::phaseToWire(0, 3) == 0x300 &&
                              Wheel::phaseToWire(16, 0) == 0);
}

void clicks() {
  service::ClickCounter c;
  const Point at{100, 100};
  const int64_t first = c.press(1, 10.0, at, 0.5);
  const int64_t second = c.press(1, 10.2, Point{102, 101}, 0.5);
  const int64_t up = c.release(1);
  const int64_t third = c.press(1, 10.4, at, 0.5);
  const int64_t late = c.press(1, 11.5, at, 0.5);
  const int64_t other = c.press(2, 11.6, at, 0.5);
  const int64_t far = c.press(2, 11.7, Point{120, 100}, 0.5);
  check("clicks.count", first == 1 && second == 2 && up == 2 && third == 3 && late == 1 &&
                            other == 1 && far == 1);
}

void text() {
  std::u16string s(19, u'a');
  s += u"\U0001F600";
  s += u'b';
  const std::vector<size_t> lengths = Lengths(TextChunks::split(s, 20));
  check("text.chunks", lengths == std::vector<size_t>{19, 3}, listOf(lengths));

  const std::u16string family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const std::vector<std::u16string> chunks = TextChunks::split(family + family + family, 20);
  bool whole = Lengths(chunks) == std::vector<size_t>{11, 11, 11};
  for (const auto& chunk : chunks) whole = whole && chunk == family;
  check("text.graphemes-whole", whole, listOf(Lengths(chunks)));

  using devices::Layout;
  check("text.printable", Layout::printable("\r").empty() && Layout::printable("\uF700").empty() &&
                              Layout::printable("\x7f").empty() &&
                              Layout::printable("\u00e9") == "\u00e9" && Layout::printable(" ") == " ");
}

void edges() {
  const std::vector<Rect> r1{{0, 0, 1440, 900}, {1440, -100, 1920, 1080}};
  const std::vector<Rect> r2{{0, 0, 1440, 900}, {-1920, 0, 1920, 1080}};
  const std::vector<Rect> r3{{0, 0, 10, 10}};
  using Name = std::optional<std::string>;
  const Name none;
  auto edge = [](const std::vector<Rect>& rects, Point p, double dx, double dy) {
    return Edges::edge(p, dx, dy, rects);
  };
  check("edges.left", edge(r1, {0, 500}, -3, 0) == Name("left"));
  check("edges.adjacent-display", edge(r1, {1439, 500}, 5, 0) == none);
  check("edges.right", edge(r1, {3359, 500}, 5, 0) == Name("right"));
  check("edges.top", edge(r1, {100, 0}, 0, -2) == Name("top"));
  check("edges.top-negative", edge(r1, {2000, -100}, 0, -2) == Name("top"));
  check("edges.bottom", edge(r1, {100, 899}, 0, 4) == Name("bottom"));
  check("edges.moving-away", edge(r1, {0, 500}, 3, 0) == none);
  check("edges.inside", edge(r1, {700, 500}, -3, 0) == none);
  check("edges.corner",
        edge(r1, {0, 0}, -5, -1) == Name("left") && edge(r1, {0, 0}, -1, -5) == Name("top"));
  check("edges.partial-overlap", edge(r1, {1440, -50}, -3, 0) == Name("left"));
  check("edges.negative-origin",
        edge(r2, {0, 10}, -3, 0) == none && edge(r2, {-1920, 10}, -3, 0) == Name("left"));
  check("edges.park-inset", Edges::inset({0, 899}, r1, 8) == Point{8, 891} &&
                                Edges::inset({700, 400}, r1, 8) == Point{700, 400} &&
                                Edges::inset({3359, -100}, r1, 8) == Point{3351, -92} &&
                                Edges::inset({5, 5}, r3, 8) == Point{5, 5});
  check("edges.clamp", Edges::clamp({5000, 50}, r1) == Point{3359, 50} &&
                           Edges::clamp({10, 10}, r1) == Point{10, 10} &&
                           Edges::clamp({9, 9}, {}) == Point{9, 9});
}

void displayIds() {
  check("display.id-edid", service::DisplayIdEDID(0x10AC, 0xA0C4, 0x4C4C3830) == "10ac-a0c4-4c4c3830");
  check("display.id-uuid", service::DisplayIdUUID("37D8832A-2D66-02CA-B9F7-8F30A301B230") ==
                               "uuid-37d8832a-2d66-02ca-b9f7-8f30a301b230");
  check("display.id-fallback", service::DisplayIdFallback(0x0610, 0xA050, 1) == "0610-a050-cg1");
}

void grab() {
  using service::GrabPlan;
  std::vector<service::DisplayInfo> displays(2);
  displays[0].id = "main";
  displays[0].x = 0, displays[0].y = 0, displays[0].w = 1440, displays[0].h = 900;
  displays[0].scale = 2.0;
  displays[0].cg = 1;
  displays[1].id = "side";
  displays[1].x = 1440, displays[1].y = -200, displays[1].w = 1920, displays[1].h = 1080;
  displays[1].scale = 1.0;
  displays[1].cg = 2;
  std::string err;

  std::optional<GrabPlan> p = GrabPlan::make({100, 50, 30, 20}, displays, &err);
  check("grab.plan", p && p->cg == 1 && p->local == Rect{100, 50, 30, 20} && p->wpx == 60 &&
                         p->hpx == 40);
  p = GrabPlan::make({1400, 0, 200, 100}, displays, &err);
  check("grab.plan-most-overlap", p && p->cg == 2 && p->rect == Rect{1440, 0, 160, 100} &&
                                      p->local == Rect{0, 200, 160, 100} && p->wpx == 160);
  check("grab.plan-invalid", !GrabPlan::make({1500, -150, 0.4, 10}, displays, &err) &&
                                 !GrabPlan::make({-500, -500, 10, 10}, displays, &err) &&
                                 !GrabPlan::make({0, 0, 20000, 10}, displays, &err));
  p = GrabPlan::make({1439, 899, 1, 1}, displays, &err);
  check("grab.plan-pixel", p && p->cg == 1 && p->wpx == 2 && p->hpx == 2);

  const uint8_t raw[24] = {255, 0,   0, 255, 0, 255, 0,  255, 0,   0,  255, 255,
                           255, 255, 255, 255, 0, 0,   0, 255, 128, 64, 32,  255};
  const std::string source(reinterpret_cast<const char*>(raw), sizeof raw);
  const platform::PixelImage image = Opaque(3, 2, source);
  const std::optional<std::string> drawn = service::Pixels::rgba(image, 3, 2);
  if (!drawn) {
    check("grab.pixels", false, "no image");
    return;
  }
  check("grab.pixels", Rgb(*drawn) == Rgb(source), listOf(Rgb(*drawn)));

  std::vector<int> gray;
  for (char c : service::Pixels::gray(source)) gray.push_back(static_cast<uint8_t>(c));
  check("grab.gray", gray == std::vector<int>{77, 149, 29, 255, 0, 80}, listOf(gray));

  const std::optional<std::string> png = service::Pixels::png(image.rgba, 3, 2);
  bool png_ok = png && png->size() >= 4 && png->compare(0, 4, "\x89PNG") == 0;
  if (png_ok) {
    const std::optional<service::Pixels::Decoded> back = service::Pixels::decodePNG(*png);
    png_ok = back && back->width == 3 && back->height == 2 && Rgb(back->rgba) == Rgb(source);
  }
  check("grab.png", png_ok);

  const std::optional<std::string> scaled =
      service::Pixels::rgba(Opaque(4, 4, std::string(64, static_cast<char>(200))), 2, 2);
  if (!scaled) return;
  const std::vector<int> rgb = Rgb(*scaled);
  check("grab.scaled-draw", scaled->size() == 16 && rgb == std::vector<int>(12, 200));
}

}  // namespace tapmill::helper::selftest::SelfTest
