#include "helper/service/system_state.h"

#include <gtest/gtest.h>

#include "helper/platform/sim_platform.h"

namespace tapmill::helper::service {
namespace {

using platform::SimDesktop;
using platform::SimPlatform;

const LayoutStatus kUS{"ansi", "com.apple.keylayout.US", "en", "U.S."};

SysState AllGranted() {
  SysState s;
  s.ax = s.listen = s.post = s.screen = true;
  s.sessionKnown = true;
  return s;
}

TEST(StatusRecord, ExactText) {
  EXPECT_EQ(StatusJSON(AllGranted(), TapStatus{}, kUS, "QV Tapmill", true),
            R"({"tap":false,"started":false,"captured":false,"ax":true,"listen":true,"post":true,)"
            R"("screen":true,"secure":false,"locked":false,"console":true,"kbd":"ansi",)"
            R"("layout":"com.apple.keylayout.US","layoutLang":"en","layoutName":"U.S.",)"
            R"("need":[],"notes":[]})");

  SysState s = AllGranted();
  s.secure = true;
  s.secureApp = "Terminal";
  s.securePid = 77;
  s.clipAccess = "ask";
  EXPECT_EQ(StatusJSON(s, TapStatus{true, true, true, 2}, LayoutStatus{"iso", "", "", ""},
                       "QV Tapmill", true),
            R"({"tap":true,"started":true,"captured":true,"ax":true,"listen":true,"post":true,)"
            R"("screen":true,"secure":true,"secureApp":"Terminal","securePid":77,"locked":false,)"
            R"("console":true,"kbd":"iso","layout":"","clipAccess":"ask","need":[],"notes":[)"
            R"("Secure Event Input is on (Terminal): macOS hides typing from QV Tapmill, so its )"
            R"(stop keys and key recording do not work until that app's password field loses )"
            R"(focus.","macOS switched the event tap off 2 time(s); it was switched back on."]})");
}

TEST(StatusRecord, Need) {
  struct Case {
    const char* name;
    bool ax, post, listen;
    TapStatus tap;
    std::string want;
  } cases[] = {
      {"post refused", true, false, true, {}, R"("need":["accessibility"])"},
      {"started tap without input monitoring", true, true, false, {false, true, false, 0},
       R"("need":["input-monitoring"])"},
      {"no accessibility never asks for input monitoring", false, true, false,
       {false, true, false, 0}, R"("need":["accessibility"])"},
      {"working tap", true, true, false, {true, true, false, 0}, R"("need":[])"},
      {"tap not started", true, true, false, {}, R"("need":[])"},
  };
  for (const Case& c : cases) {
    SysState s = AllGranted();
    s.ax = c.ax;
    s.post = c.post;
    s.listen = c.listen;
    EXPECT_NE(StatusJSON(s, c.tap, kUS, "P", true).find(c.want), std::string::npos) << c.name;
  }
}

TEST(StatusRecord, NotesByWording) {
  SysState s = AllGranted();
  s.secure = true;
  s.clipAccess = "deny";
  s.sessionKnown = false;
  std::string other = StatusJSON(s, {}, kUS, "QV Deskrelay", false);
  EXPECT_NE(other.find(R"("notes":["Secure Event Input is on: typing on this Mac cannot reach )"
                       R"(other computers until the app holding it lets go.","Clipboard reading is )"
                       R"(denied in System Settings; copying from this Mac to other computers will )"
                       R"(not work.","Not running inside a logged-in user session."]})"),
            std::string::npos)
      << other;
  s.clipAccess = "ask";
  s.secure = false;
  s.sessionKnown = true;
  EXPECT_NE(StatusJSON(s, {}, kUS, "QV Deskrelay", false)
                .find("macOS asks before QV Deskrelay reads the clipboard; allow it in System "
                      "Settings \u2192 Privacy & Security."),
            std::string::npos);
  // The clicker wording has no clipboard notes.
  EXPECT_NE(StatusJSON(s, {}, kUS, "QV Tapmill", true).find(R"("notes":[])"), std::string::npos);
  s.secure = true;
  EXPECT_NE(StatusJSON(s, {}, kUS, "QV Tapmill", true)
                .find("Secure Event Input is on: macOS hides typing from QV Tapmill, so its stop "
                      "keys and key recording do not work until the app holding it lets go."),
            std::string::npos);
}

TEST(SystemProbe, SessionAndSecureInput) {
  SimDesktop desk;
  desk.secure_input = true;
  desk.session = platform::Dict{{"CGSSessionScreenIsLocked", int64_t{1}},
                                {"kCGSSessionOnConsoleKey", std::string("yes")},
                                {"kCGSSessionSecureInputPID", int64_t{312}}};
  SimPlatform sim(desk);
  SysState s = System::probe(sim.AsPlatform(), true, std::nullopt);
  EXPECT_TRUE(s.sessionKnown);
  EXPECT_TRUE(s.locked);
  EXPECT_TRUE(s.console);  // not a number: counts as true
  EXPECT_EQ(s.securePid, 312);
  EXPECT_EQ(s.secureApp, "Finder");
  EXPECT_EQ(s.clipAccess, "");  // before 15.4 there is no such setting

  sim.Update([](SimDesktop& d) {
    d.session.reset();
    d.accessibility = false;
    d.os = {15, 4, 0};
    d.clipboard_access = platform::PasteboardAccess::kAlwaysDeny;
  });
  SysState prev = AllGranted();
  SysState t = System::probe(sim.AsPlatform(), false, prev);
  EXPECT_TRUE(t.ax);  // copied, not read
  EXPECT_FALSE(t.sessionKnown);
  EXPECT_FALSE(t.locked);
  EXPECT_TRUE(t.console);
  EXPECT_EQ(t.securePid, 0);
  EXPECT_EQ(t.clipAccess, "deny");
  EXPECT_FALSE(System::probe(sim.AsPlatform(), true, prev).ax);
}

TEST(SystemProbe, AppNames) {
  SimDesktop desk;
  desk.apps.push_back({500, std::nullopt, ""});
  desk.process_names[500] = "helperd";
  SimPlatform sim(desk);
  EXPECT_EQ(System::appName(sim.AsPlatform(), 312), "Finder");
  EXPECT_EQ(System::appName(sim.AsPlatform(), 500), "helperd");
  EXPECT_EQ(System::appName(sim.AsPlatform(), 9), "PID 9");
}

TEST(SystemProbe, PermissionsAndSettings) {
  SimPlatform sim;
  EXPECT_TRUE(System::request(sim.AsPlatform(), "accessibility"));
  EXPECT_FALSE(System::request(sim.AsPlatform(), "camera"));
  EXPECT_FALSE(System::openSettings(sim.AsPlatform(), "post"));
  EXPECT_FALSE(System::openSettings(sim.AsPlatform(), "accessibility"));  // no pane here
  sim.Update([](SimDesktop& d) { d.open_url_works = true; });
  EXPECT_TRUE(System::openSettings(sim.AsPlatform(), "input-monitoring"));
}

TEST(FrontApplication, NameAndFullScreen) {
  SimDesktop desk;
  desk.front = platform::RunningApp{40, std::nullopt, "Preview"};
  desk.windows = std::vector<platform::WindowInfo>{
      {40, 3, platform::Rect{0, 0, 1440, 900}},     // not layer 0
      {41, 0, platform::Rect{0, 0, 1440, 900}},     // another process
      {40, 0, platform::Rect{10, 0, 1440, 900}},    // does not cover
  };
  SimPlatform sim(desk);
  EXPECT_EQ(FrontLine(sim.AsPlatform()), R"({"ev":"front","app":"Preview"})");
  sim.Update([](SimDesktop& d) {
    d.windows->push_back({40, 0, platform::Rect{0, 0, 1440, 900}});  // equal counts as covering
  });
  EXPECT_EQ(FrontLine(sim.AsPlatform()), R"({"ev":"front","app":"Preview","fs":true})");
  sim.Update([](SimDesktop& d) { d.front.reset(); });
  EXPECT_EQ(FrontLine(sim.AsPlatform()), R"({"ev":"front","app":""})");
}

}  // namespace
}  // namespace tapmill::helper::service
