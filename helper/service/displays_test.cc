#include "helper/service/displays.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "helper/platform/sim_platform.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {
namespace {

using platform::SimDesktop;
using platform::SimDisplay;
using platform::SimPlatform;

SimDisplay External(uint32_t cg, double x) {
  SimDisplay d;
  d.cg = cg;
  d.bounds = {x, 0, 1920, 1080};
  d.mode = platform::DisplayMode{1920, 1080, 1920, 1080};
  d.main = false;
  d.builtin = false;
  d.vendor = 0x10ac;
  d.model = 0xa0c4;
  d.serial = 0;
  d.uuid.reset();
  d.screen = platform::ScreenInfo{cg, 1.0, "DELL U2720Q"};
  return d;
}

std::vector<DisplayInfo> Enumerate(SimDesktop desk) {
  SimPlatform sim(std::move(desk));
  Displays displays(sim.AsPlatform(), nullptr, nullptr, nullptr);
  return displays.enumerate();
}

TEST(Displays, DefaultDesktopRecord) {
  SimPlatform sim;
  Displays displays(sim.AsPlatform(), nullptr, nullptr, nullptr);
  EXPECT_EQ(displays.json(), "[]");
  EXPECT_TRUE(displays.refresh());
  EXPECT_FALSE(displays.refresh());  // same displays: no change
  EXPECT_EQ(displays.json(),
            R"([{"id":"uuid-37d8832a-2d66-02ca-b9f7-8f30a301b230","name":"Built-in Retina Display",)"
            R"("x":0,"y":0,"w":1440,"h":900,"wpx":2880,"hpx":1800,"scale":2,"widthMm":286,)"
            R"("heightMm":179,"primary":true,"rotation":0,"cg":1}])");
  EXPECT_EQ(displays.rects(), (std::vector<platform::Rect>{{0, 0, 1440, 900}}));
}

TEST(Displays, IdentifiersAndNames) {
  SimDesktop desk;
  desk.displays = {External(3, 0), External(4, 1920), External(5, 3840), External(6, 5760),
                   External(7, 7680)};
  desk.displays[1].screen.reset();                                   // no screen entry
  desk.displays[2].serial = 0x4c4c3830;                              // serial wins
  desk.displays[3].serial = 0x4c4c3830;                              // same serial: "-2"
  desk.displays[4].serial = 0x4c4c3830;                              // "-3"
  desk.displays[4].screen->screen_number.reset();                    // entry passed over
  desk.displays[4].builtin = true;
  std::vector<DisplayInfo> list = Enumerate(desk);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, "10ac-a0c4-cg3");
  EXPECT_EQ(list[0].name, "DELL U2720Q");
  EXPECT_EQ(list[1].id, "10ac-a0c4-cg4");
  EXPECT_EQ(list[1].name, "Display 10AC-A0C4");
  EXPECT_EQ(list[2].id, "10ac-a0c4-4c4c3830");
  EXPECT_EQ(list[3].id, "10ac-a0c4-4c4c3830-2");
  EXPECT_EQ(list[4].id, "10ac-a0c4-4c4c3830-3");
  EXPECT_EQ(list[4].name, "Built-in Display");

  SimDesktop one;
  one.displays = {External(1, 0)};
  one.displays[0].vendor = 0x610;
  one.displays[0].model = 0xa050;
  EXPECT_EQ(Enumerate(one)[0].id, "0610-a050-cg1");
  one.displays[0].uuid = "";
  EXPECT_EQ(Enumerate(one)[0].id, "0610-a050-cg1");  // an empty UUID text counts as none
}

TEST(Displays, MirrorsAreLeftOut) {
  SimDesktop desk;
  desk.displays.push_back(External(2, 0));
  desk.displays.back().mirrors = 1;
  std::vector<DisplayInfo> list = Enumerate(desk);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].cg, 1u);
}

TEST(Displays, RoundingRotationAndScale) {
  struct Case {
    const char* name;
    platform::Rect bounds;
    std::optional<platform::DisplayMode> mode;
    double rotation;
    std::optional<double> screen_scale;
    platform::Size mm;
    DisplayInfo want;  // x y w h wpx hpx scale widthMm heightMm rotation
  } cases[] = {
      {"halves away from zero", {-0.5, 10.5, 1439.5, 899.4}, platform::DisplayMode{2880, 1800, 1440, 900},
       0, 2.0, {300.5, 0.4},
       {"", "", -1, 11, 1440, 899, 2880, 1800, 2.0, 301, 0, false, 0, 0}},
      {"no mode on a 2x screen", {0, 0, 1440, 900}, std::nullopt, -90, 2.0, {},
       {"", "", 0, 0, 1440, 900, 2880, 1800, 2.0, 0, 0, false, 270, 0}},
      {"no mode, no screen", {0, 0, 800, 600}, std::nullopt, 450, std::nullopt, {},
       {"", "", 0, 0, 800, 600, 800, 600, 1.0, 0, 0, false, 90, 0}},
      {"mode without width", {0, 0, 800, 600}, platform::DisplayMode{1600, 1200, 0, 0}, 359.6,
       2.0, {}, {"", "", 0, 0, 800, 600, 1600, 1200, 1.0, 0, 0, false, 0, 0}},
      {"fractional scale", {0, 0, 1280, 800}, platform::DisplayMode{1920, 1200, 1280, 800}, 0,
       2.0, {}, {"", "", 0, 0, 1280, 800, 1920, 1200, 1.5, 0, 0, false, 0, 0}},
  };
  for (const Case& c : cases) {
    SimDesktop desk;
    SimDisplay& d = desk.displays[0];
    d.bounds = c.bounds;
    d.mode = c.mode;
    d.rotation = c.rotation;
    d.size_mm = c.mm;
    if (c.screen_scale) {
      d.screen->backing_scale_factor = *c.screen_scale;
    } else {
      d.screen.reset();
    }
    DisplayInfo got = Enumerate(desk).at(0);
    EXPECT_EQ(got.x, c.want.x) << c.name;
    EXPECT_EQ(got.y, c.want.y) << c.name;
    EXPECT_EQ(got.w, c.want.w) << c.name;
    EXPECT_EQ(got.h, c.want.h) << c.name;
    EXPECT_EQ(got.wpx, c.want.wpx) << c.name;
    EXPECT_EQ(got.hpx, c.want.hpx) << c.name;
    EXPECT_EQ(got.scale, c.want.scale) << c.name;
    EXPECT_EQ(got.widthMm, c.want.widthMm) << c.name;
    EXPECT_EQ(got.heightMm, c.want.heightMm) << c.name;
    EXPECT_EQ(got.rotation, c.want.rotation) << c.name;
  }
  DisplayInfo frac;
  frac.scale = 1.5;
  EXPECT_NE(frac.json().find("\"scale\":1.5,"), std::string::npos);
}

TEST(Displays, FailuresGiveAnEmptyList) {
  SimDesktop desk;
  desk.display_list_error = 1001;
  EXPECT_TRUE(Enumerate(desk).empty());
  desk.display_list_error = 0;
  desk.displays.clear();
  EXPECT_TRUE(Enumerate(desk).empty());
}

TEST(Displays, ReconfigurationBurstRefreshesOnce) {
  // The queue thread lives on after the test, so everything it can reach is leaked with it.
  auto* sim = new SimPlatform();
  auto* main = new TaskQueue("test-main");
  auto* mu = new std::mutex();
  auto* cv = new std::condition_variable();
  auto* changes = new int(0);
  auto* displays = new Displays(sim->AsPlatform(), main, nullptr, [=] {
    std::lock_guard l(*mu);
    ++*changes;
    cv->notify_all();
  });
  displays->refresh();
  displays->registerCallback();
  main->startThread();
  sim->Reconfigure(1, platform::kDisplayBeginConfigurationFlag);  // ignored
  sim->Update([](SimDesktop& d) { d.displays[0].bounds.width = 1280; });
  for (int i = 0; i < 5; ++i) sim->Reconfigure(1, 4);
  {
    std::unique_lock l(*mu);
    ASSERT_TRUE(cv->wait_for(l, std::chrono::seconds(10), [&] { return *changes > 0; }));
  }
  EXPECT_EQ(displays->rects()[0].width, 1280);
  // A later callback finds the same list and reports nothing. The marker task is queued behind
  // the callback's scheduling task, so its deadline lies after the delayed refresh.
  sim->Reconfigure(1, 4);
  auto* done = new std::atomic<bool>(false);
  main->async([=] { main->asyncAfter(0.3, [=] { *done = true; }); });
  while (!*done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard l(*mu);
  EXPECT_EQ(*changes, 1);
}

TEST(Displays, CallbackRegistrationFailureIsLogged) {
  SimDesktop desk;
  desk.reconfiguration_error = 1000;
  SimPlatform sim(desk);
  std::vector<std::string> lines;
  Displays displays(sim.AsPlatform(), nullptr, [&](std::string l) { lines.push_back(l); }, nullptr);
  displays.registerCallback();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"ev":"log","l":"warn","msg":"display change callback not registered (error 1000); polling only"})"}));
}

}  // namespace
}  // namespace tapmill::helper::service
