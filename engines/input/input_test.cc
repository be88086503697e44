#include "engines/input/input.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"

namespace tapmill::input {
namespace {

TEST(ProductName, TrimsAndRestoresTheDefault) {
  SetProductName("  QV Tapmill \t");
  EXPECT_EQ(ProductName(), "QV Tapmill");
  EXPECT_EQ(PermissionLabel("accessibility"),
            "Accessibility: System Settings \u203a Privacy & Security \u203a Accessibility, turn on QV Tapmill");
  EXPECT_EQ(PermissionLabel("screen-recording"),
            "Screen Recording: System Settings \u203a Privacy & Security \u203a Screen & System Audio Recording, "
            "turn on QV Tapmill (only for pixel and image steps)");
  EXPECT_EQ(PermissionLabel("post"), "");
  SetProductName(" \n ");
  EXPECT_EQ(ProductName(), "QV Deskrelay");
  EXPECT_EQ(PermissionLabel("ui-access"), "Install QV Deskrelay in Program Files (UI access for elevated windows)");
  EXPECT_EQ(PermissionLabel("uinput"), "Access to /dev/uinput (the permission check shows the commands)");
}

TEST(ProductName, ReadersSeeAWholeName) {
  std::jthread writer([] {
    for (int i = 0; i < 2000; i++) SetProductName(i % 2 ? "QV Tapmill" : "");
  });
  for (int i = 0; i < 2000; i++) {
    std::string n = ProductName();
    ASSERT_TRUE(n == "QV Tapmill" || n == "QV Deskrelay") << n;
  }
}

TEST(CheckGrabRect, Table) {
  struct Case {
    vision::Rectangle r;
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {{10, 10, 10, 20}, "input: grab: the rectangle is empty"},
      {{10, 20, 30, 20}, "input: grab: the rectangle is empty"},
      // The bound itself is in range; this one is then refused only for its size.
      {{-1073741824, 0, 0, 10}, "input: grab: 1073741824\u00d710 pixels is more than one grab may take"},
      {{-1073741824, 0, -1073741814, 10}, ""},
      {{1073741814, 1073741814, 1073741824, 1073741824}, ""},
      {{-1073741825, 0, 0, 10}, "input: grab: rectangle (-1073741825,0)-(0,10) out of range"},
      {{0, 0, 10, 1073741825}, "input: grab: rectangle (0,0)-(10,1073741825) out of range"},
      {{0, 0, 8192, 8192}, ""},
      {{0, 0, 8193, 8192}, "input: grab: 8193\u00d78192 pixels is more than one grab may take"},
      {{-1073741824, -1073741824, 1073741824, 1073741824},
       "input: grab: 2147483648\u00d72147483648 pixels is more than one grab may take"},
  };
  for (const Case& c : cases) {
    common::Error e = CheckGrabRect(c.r);
    EXPECT_EQ(e.ok() ? "" : e.Message(), c.want) << RectText(c.r);
  }
}

class OneColourGrabber : public Grabber {
 public:
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override {
    asked = r;
    // Device pixels at scale 2: bounds are the corners times two.
    vision::Image img = vision::Image::New(vision::ColorModel::kRGBA, {r.min_x * 2, r.min_y * 2, r.max_x * 2, r.max_y * 2});
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      img.pix[i] = 10;
      img.pix[i + 1] = 20;
      img.pix[i + 2] = 30;
      img.pix[i + 3] = 255;
    }
    img.pix[0] = 99;  // the minimum corner
    return img;
  }
  input::GrabSupport GrabSupport() override { return {}; }
  vision::Rectangle asked;
};

class PixelGrabber : public OneColourGrabber, public Pixeler {
 public:
  common::Result<vision::Color> Pixel(int64_t x, int64_t y) override { return vision::Color{uint8_t(x), uint8_t(y), 0, 255}; }
};

TEST(PixelAt, GrabsOnePointOrAsksThePixeler) {
  OneColourGrabber g;
  auto c = PixelAt(g, 7, -3);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(g.asked, (vision::Rectangle{7, -3, 8, -2}));
  EXPECT_EQ(*c, (vision::Color{99, 20, 30, 255}));

  PixelGrabber p;
  auto d = PixelAt(p, 5, 6);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (vision::Color{5, 6, 0, 255}));
  EXPECT_EQ(p.asked, vision::Rectangle{});  // no grab
}

TEST(Records, WireForms) {
  Event e = ButtonEvent(1, true, 2, 10, -4);
  e.Time = common::NowUTC();
  EXPECT_EQ(*common::json::EncodeText(e), R"({"k":"button","x":10,"y":-4,"b":1,"d":true,"c":2})");
  Event back;
  ASSERT_TRUE(common::json::DecodeText(R"({"k":"key","u":4,"m":8,"r":true,"t":"a<","ts":12,"id":"stop"})", back).ok());
  EXPECT_EQ(back.Kind, "key");
  EXPECT_EQ(back.Usage, 4);
  EXPECT_EQ(back.Mods, 8);
  EXPECT_TRUE(back.Repeat);
  EXPECT_EQ(back.TS, 12);
  EXPECT_EQ(*common::json::EncodeText(back), R"({"k":"key","u":4,"m":8,"r":true,"t":"a\u003c","id":"stop","ts":12})");
  // Usage is 16 bits wide.
  EXPECT_FALSE(common::json::DecodeText(R"({"k":"key","u":70000})", back).ok());

  EXPECT_EQ(*common::json::EncodeText(Hotkey{"stop", 19, 0x50}), R"({"id":"stop","usage":19,"mods":80})");
  EXPECT_EQ(*common::json::EncodeText(Status{}), R"({"canCapture":false,"canInject":false,"session":"","locked":false})");
  EXPECT_EQ(*common::json::EncodeText(input::GrabSupport{true, "", {}, {"n"}}), R"({"ok":true,"notes":["n"]})");
  Display d;
  d.ID = "1";
  d.Scale = 2;
  EXPECT_EQ(*common::json::EncodeText(d),
            R"({"id":"1","name":"","x":0,"y":0,"w":0,"h":0,"wpx":0,"hpx":0,"scale":2,"widthMm":0,"heightMm":0,"primary":false,"rotation":0})");

  ClipItem c{"text/plain;charset=utf-8", std::string("hi\0", 3)};
  std::string text = *common::json::EncodeText(c);
  EXPECT_EQ(text, R"({"format":"text/plain;charset=utf-8","data":"aGkA"})");
  ClipItem c2;
  ASSERT_TRUE(common::json::DecodeText(text, c2).ok());
  EXPECT_EQ(c2, c);
  EXPECT_FALSE(common::json::DecodeText(R"({"data":"!!"})", c2).ok());
}

TEST(ErrUnsupported, RecognisedThroughWrapping) {
  common::Error e = common::Errorf("darwin: inject gesture: {}", ErrUnsupported);
  EXPECT_TRUE(common::Is(e, ErrUnsupported));
  EXPECT_EQ(e.Message(), "darwin: inject gesture: not supported on this system");
}

}  // namespace
}  // namespace tapmill::input
