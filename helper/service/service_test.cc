// The service's own logic over the simulated desktop and stand-in components: the watchdog, the
// status tick's reasons, and the main-thread requests that reach the capture.
#include "helper/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "common/json.h"
#include "helper/platform/sim_platform.h"
#include "helper/service/capture_component.h"

namespace tapmill::helper::service {
namespace {

using platform::SimDesktop;
using platform::SimPlatform;

struct FakeCapture : CaptureComponent {
  bool started_ = false, captured_ = false, tap_ok_ = true;
  int ensure_calls = 0;
  std::vector<std::string> released;
  std::vector<HotkeyDef> hotkeys;
  std::optional<bool> edges, private_cursor;
  bool ensureTap() override { return ++ensure_calls, tap_ok_; }
  bool checkTap() override { return tap_ok_; }
  bool started() override { return started_; }
  void setStarted(bool on) override { started_ = on; }
  bool captured() override { return captured_; }
  bool tapWorking() override { return tap_ok_; }
  int64_t disabledCount() override { return 0; }
  std::string setCaptured(bool on, std::optional<platform::Point>) override {
    captured_ = on;
    return "";
  }
  void release(std::optional<platform::Point>, const std::string& reason, bool) override {
    if (!captured_) return;
    captured_ = false;
    released.push_back(reason);
  }
  void warpCursor(platform::Point) override {}
  void setHotkeys(std::vector<HotkeyDef> keys) override { hotkeys = std::move(keys); }
  void setEdges(bool on) override { edges = on; }
  void setPrivateCursor(bool on) override { private_cursor = on; }
};

struct FakeScheduler : SchedulerComponent {
  bool running = false, armed = false;
  std::vector<std::string> ended;
  void handle(const std::string&, const Req&, std::optional<int64_t>) override {}
  void halt(double) override {}
  bool endRunning(const std::string& reason) override {
    if (!running) return false;
    running = false;
    ended.push_back(reason);
    return true;
  }
  bool stopConditionsArmed() override { return armed; }
};

struct FakeInjector : InjectorComponent {
  int64_t keys = 0, buttons = 0;
  int refreshes = 0;
  std::string inject(const Req&, std::stop_token) override { return ""; }
  void releaseAll(const std::vector<int64_t>&, const std::vector<int64_t>&) override {
    keys = buttons = 0;
  }
  std::pair<int64_t, int64_t> heldCounts() override { return {keys, buttons}; }
  void refreshSystemValues() override { ++refreshes; }
};

// The desktop's workspace with a hook in the front-application query. The status tick makes that
// query after it has checked the event tap and before it reports the status, so the hook runs
// between the two.
struct FrontHook final : platform::Workspace {
  explicit FrontHook(platform::Workspace& base) : base(base) {}
  std::optional<platform::RunningApp> FrontmostApplication() override {
    if (auto run = std::exchange(once, {})) run();
    return base.FrontmostApplication();
  }
  std::optional<platform::RunningApp> RunningApplication(int32_t pid) override {
    return base.RunningApplication(pid);
  }
  bool OpenURL(const std::string& url) override { return base.OpenURL(url); }
  void AddObserver(platform::NotificationCenter center, const std::string& name,
                   std::function<void()> cb) override {
    base.AddObserver(center, name, std::move(cb));
  }
  platform::Workspace& base;
  std::function<void()> once;  // runs at the next query
};

// The services of `p` with `w` as the workspace; leaked with the rig.
platform::Platform* WithWorkspace(platform::Platform& p, platform::Workspace& w) {
  return new platform::Platform{p.displays, p.screens, p.cursor, p.events, p.permissions,
                                p.session, w, p.processes, p.system, p.pasteboard,
                                p.input_sources, p.capture, p.hid, p.preferences, p.timing,
                                p.taps};
}

// A service over its own desktop, writing to a pipe the test reads. Leaked with the output's
// writer thread. With `real_capture` the service has the product's capture component over the
// desktop instead of the stand-in.
struct Rig {
  SimPlatform* sim = new SimPlatform();
  FrontHook* front = new FrontHook(sim->AsPlatform().workspace);
  devices::Layout* layout = new devices::Layout(sim->AsPlatform());
  int fds[2];
  Output* out;
  double now = 1000;
  Service* svc;
  FakeCapture* capture = new FakeCapture();
  FakeScheduler* scheduler = new FakeScheduler();
  FakeInjector* injector = new FakeInjector();

  explicit Rig(bool real_capture = false) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    out = new Output(fds[1]);
    out->start();
    svc = new Service(*WithWorkspace(sim->AsPlatform(), *front), *out, *layout,
                      [this] { return now; });
    ComponentFactories f;
    f.capture = [this](ComponentContext&) { return std::unique_ptr<CaptureComponent>(capture); };
    if (real_capture) f.capture = NewCapture;
    f.scheduler = [this](ComponentContext&) {
      return std::unique_ptr<SchedulerComponent>(scheduler);
    };
    f.injector = [this](ComponentContext&) {
      return std::unique_ptr<InjectorComponent>(injector);
    };
    svc->install(std::move(f));
    svc->buildComponents();
  }

  // Every line written so far (waits briefly for the writer).
  std::vector<std::string> Lines() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out->drained() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> lines;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      char buf[65536];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return lines;
  }
  std::string pending;

  void Main(const std::string& line) {
    std::optional<Req> req = Req::parse(line);
    ASSERT_TRUE(req);
    svc->handleMain(req->str("op").value_or(""), *req, req->integer("id"));
  }
};

// Rigs live as long as the test program: the output's writer thread keeps using them.
Rig& NewRig(bool real_capture = false) {
  static auto* rigs = new std::vector<Rig*>();
  rigs->push_back(new Rig(real_capture));
  return *rigs->back();
}

TEST(Watchdog, SilentEngineReleasesEverythingOnce) {
  Rig& r = NewRig();
  r.capture->captured_ = true;
  r.scheduler->running = true;
  r.injector->keys = 1;
  r.injector->buttons = 2;
  r.now += 3.0;  // not more than 3 s yet
  r.svc->watchdogTick();
  EXPECT_TRUE(r.Lines().empty());
  EXPECT_TRUE(r.capture->captured_);

  r.now += 0.2;
  r.svc->watchdogTick();
  EXPECT_EQ(r.capture->released, (std::vector<std::string>{"watchdog"}));
  EXPECT_EQ(r.scheduler->ended, (std::vector<std::string>{"watchdog"}));
  EXPECT_EQ(r.Lines(),
            (std::vector<std::string>{
                R"({"ev":"log","l":"warn","msg":"the engine went silent: cancelled the running schedule"})",
                R"({"ev":"log","l":"warn","msg":"the engine went silent: released 1 injected keys and 2 buttons"})"}));
  r.now += 1.0;
  r.svc->watchdogTick();
  r.svc->watchdogTick();
  EXPECT_TRUE(r.Lines().empty());
}

TEST(Watchdog, LostTapLeavesCapturedMode) {
  Rig& r = NewRig();
  r.capture->captured_ = true;
  r.capture->tap_ok_ = false;
  r.svc->watchdogTick();
  EXPECT_EQ(r.capture->released, (std::vector<std::string>{"tap"}));
}

TEST(StatusTick, SessionReasonsAndPermission) {
  Rig& r = NewRig();
  r.capture->captured_ = true;
  r.scheduler->running = true;
  r.sim->Update([](SimDesktop& d) { (*d.session)["CGSSessionScreenIsLocked"] = true; });
  r.svc->statusTick();  // tick 1
  EXPECT_EQ(r.capture->released, (std::vector<std::string>{"locked"}));
  EXPECT_EQ(r.scheduler->ended, (std::vector<std::string>{"locked"}));

  r.capture->captured_ = true;
  r.scheduler->running = true;
  r.sim->Update([](SimDesktop& d) {
    (*d.session)["CGSSessionScreenIsLocked"] = false;
    (*d.session)["kCGSSessionOnConsoleKey"] = false;
  });
  r.svc->statusTick();  // tick 2
  EXPECT_EQ(r.capture->released.back(), "session");
  EXPECT_EQ(r.scheduler->ended.back(), "session");
  EXPECT_EQ(r.injector->refreshes, 1);  // even ticks only

  r.sim->Update([](SimDesktop& d) {
    (*d.session)["kCGSSessionOnConsoleKey"] = true;
    d.accessibility = false;
  });
  r.capture->captured_ = true;
  r.svc->statusTick();  // tick 3: permissions are not read on odd ticks
  EXPECT_TRUE(r.capture->captured_);
  r.svc->statusTick();  // tick 4
  EXPECT_EQ(r.capture->released.back(), "permission");
}

TEST(StatusTick, TapIsRecreatedWhileStartedOrArmed) {
  Rig& r = NewRig();
  r.svc->statusTick();
  EXPECT_EQ(r.capture->ensure_calls, 0);
  r.scheduler->armed = true;
  r.svc->statusTick();
  EXPECT_EQ(r.capture->ensure_calls, 1);
  r.scheduler->armed = false;
  r.capture->started_ = true;
  r.svc->statusTick();
  EXPECT_EQ(r.capture->ensure_calls, 2);
}

// The status events call a lost tap down from its loss until a tick has made a new one, wherever
// the loss falls in the tick: lost before a tick, that tick drops it with a warning and reports it
// down; lost between a tick's check and its report, the report says down first and the next tick
// drops it. The tick after the drop makes a new tap and reports it working.
TEST(StatusTick, ALostTapIsReportedDownUntilANewOneIsMade) {
  const std::string dropped = "warn: the event tap became invalid; it will be created again";
  const std::string made = "info: event tap installed";
  struct Case {
    const char* when;
    bool between_check_and_report;
    std::vector<std::vector<std::string>> ticks;  // the log and status lines of each tick after it
  } cases[] = {
      {"before a tick", false, {{dropped, "tap:false"}, {made, "tap:true"}}},
      {"between a tick's check and its report", true,
       {{"tap:false"}, {dropped}, {made, "tap:true"}}},
  };
  // Log lines as "level: message", status events as their tap value; nothing else.
  auto summary = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      auto doc = common::json::Document::Parse(line);
      EXPECT_TRUE(doc.ok()) << line;
      if (!doc.ok()) continue;
      common::json::Value root = doc->Root();
      if (root.Find("ev").Str() == "log") {
        out.push_back(std::string(root.Find("l").Str()) + ": " + std::string(root.Find("msg").Str()));
      } else if (root.Find("ev").Str() == "status") {
        out.push_back(root.Find("status").Find("tap").Bool() ? "tap:true" : "tap:false");
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    Rig& r = NewRig(true);
    r.Main(R"({"id":1,"op":"start"})");
    for (int i = 0; i < 4; ++i) r.svc->statusTick();  // every periodic read has run once
    const std::vector<std::string> before = summary(r.Lines());
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.front(), made);
    ASSERT_EQ(before.back(), "tap:true");
    auto lose = [&r] { EXPECT_EQ(r.sim->ApplyInputCommand("tap.invalidate", "{}"), ""); };
    if (c.between_check_and_report) {
      r.front->once = lose;
    } else {
      lose();
    }
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      r.svc->statusTick();
      EXPECT_EQ(summary(r.Lines()), c.ticks[i]) << c.when << ", tick " << i + 1;
    }
  }
}

TEST(LogLimited, OncePerTextAndTableEmptiedPastItsSize) {
  Rig& r = NewRig();
  auto warn = [](int i) {
    return R"({"ev":"log","l":"warn","msg":"t)" + std::to_string(i) + R"("})";
  };
  for (int i = 0; i < 300; ++i) r.svc->logLimited("t" + std::to_string(i));
  r.svc->logLimited("t299");  // logged a moment ago: silent
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back(warn(i));
  EXPECT_EQ(r.Lines(), want);
  // The 257th text emptied the table, so an early text is logged again at once, while a text
  // stored after the emptying is still held back.
  r.svc->logLimited("t0");
  r.svc->logLimited("t280");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{warn(0)}));
  r.now += 5.0;
  r.svc->logLimited("t280");
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{warn(280)}));
}

TEST(MainRequests, Hotkeys) {
  Rig& r = NewRig();
  r.Main(R"({"id":1,"op":"hotkeys","keys":[{"id":"a","usage":41,"mods":84},)"
         R"({"id":"b","usage":4,"mods":258},{"id":"c","usage":65535,"mods":"x"},7]})");
  EXPECT_EQ(r.capture->hotkeys, (std::vector<HotkeyDef>{{"a", 41, 14}, {"b", 4, 1}, {"c", 65535, 0}}));
  for (const char* bad : {R"({"id":"x","usage":0})", R"({"id":"x","usage":65536})",
                          R"({"id":"x","usage":"4"})", R"({"id":"","usage":4})", R"({"usage":4})"}) {
    r.Main(std::string(R"({"id":2,"op":"hotkeys","keys":[{"id":"ok","usage":5},)") + bad + "]}");
    EXPECT_EQ(r.capture->hotkeys.size(), 3u) << bad;  // unchanged
  }
  r.Main(R"({"id":3,"op":"hotkeys"})");
  EXPECT_TRUE(r.capture->hotkeys.empty());
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], R"({"id":1})");
  EXPECT_EQ(lines[1], R"({"id":2,"err":"invalid hotkey"})");
  EXPECT_EQ(lines[6], R"({"id":3})");
}

TEST(MainRequests, OptionsAndCapture) {
  Rig& r = NewRig();
  r.Main(R"({"id":1,"op":"options","edges":null})");
  EXPECT_FALSE(r.capture->edges.has_value());
  r.Main(R"({"id":2,"op":"options","edges":1,"privateCursor":false})");
  EXPECT_EQ(r.capture->edges, true);
  EXPECT_EQ(r.capture->private_cursor, false);
  r.Main(R"({"id":3,"op":"options","edges":"yes"})");
  EXPECT_EQ(r.capture->edges, false);
  r.Lines();

  // The reply comes before the status event that reports the new mode.
  r.svc->statusJSON();
  r.Main(R"({"id":4,"op":"capture","on":true,"x":5})");
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":4})");
  EXPECT_EQ(lines[1].rfind(R"({"ev":"status","status":{"tap":true,"started":false,"captured":true,)", 0), 0u)
      << lines[1];
  // Nothing changed since: no second status event.
  r.svc->emitStatusIfChanged();
  EXPECT_TRUE(r.Lines().empty());
}

}  // namespace
}  // namespace tapmill::helper::service
