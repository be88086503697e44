// Process-level tests: start the built helper with pipes and talk to it as the engine does.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "helper/platform/sim_control_client_test.h"
#include "helper/service/helper_process.h"

namespace {

using tapmill::helper::service::testing::Helper;
using tapmill::helper::service::testing::Keys;
using tapmill::helper::service::testing::TempFile;
namespace json = tapmill::common::json;
using tapmill::helper::service::testing::Clock;
using tapmill::helper::service::testing::kLineWait;

TEST(HelperProcess, CommandLine) {
  const std::string usage =
      "qv-tapmill-input 1.2.0: keyboard, mouse, display, clipboard, schedule and screen helper "
      "for QV Tapmill.\nStarted by the QV Tapmill engine, which talks to it over stdin/stdout "
      "(JSON lines).\n  --selftest [--json]   run the pure-logic self-test\n  --version         "
      "    print the version\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"--version"}, "1.2.0\n", "", 0},
      {{"--help", "--version"}, "1.2.0\n", "", 0},
      {{"--help"}, usage, "", 0},
      {{"-h", "--selftest"}, usage, "", 0},
      {{"--json"}, "", "qv-tapmill-input: unknown argument --json (try --help)\n", 2},
      {{"serve", "--json"}, "", "qv-tapmill-input: unknown argument serve (try --help)\n", 2},
      {{""}, "", "qv-tapmill-input: unknown argument  (try --help)\n", 2},
  };
  for (Case& c : cases) {
    Helper h(c.args);
    h.CloseInput();
    EXPECT_EQ(h.Rest(), c.out) << c.args[0];
    EXPECT_EQ(h.Stderr(), c.err) << c.args[0];
    EXPECT_EQ(h.Wait(), c.status) << c.args[0];
  }
}

TEST(HelperProcess, SelftestWordIsFoundAnywhere) {
  // Whatever the self-test reports, an unknown word beside --selftest is not refused.
  Helper h({"word", "--selftest"});
  h.CloseInput();
  h.Rest();
  EXPECT_EQ(h.Stderr().find("unknown argument"), std::string::npos);
  EXPECT_NE(h.Wait(), 2);
}

TEST(HelperProcess, SelftestWithoutAReaderEndsWithItsOwnStatus) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--selftest"}, {"--selftest", "--json"}}) {
    Helper read(args);
    read.CloseInput();
    ASSERT_FALSE(read.Rest().empty());
    const int status = read.Wait();
    ASSERT_TRUE(status == 0 || status == 1) << status;
    // Nobody reads the report: its write fails unseen and the status is the run's own.
    Helper gone(args, {}, true);
    gone.CloseInput();
    EXPECT_EQ(gone.Wait(std::chrono::seconds(60)), status) << args.back();
    EXPECT_EQ(gone.Stderr(), "") << args.back();
  }
}

TEST(HelperProcess, HelloThenFrontThenExitAtEndOfInput) {
  Helper h;
  h.CloseInput();
  std::optional<std::string> hello = h.Line();
  ASSERT_TRUE(hello);
  EXPECT_EQ(Keys(*hello), (std::vector<std::string>{"ev", "v", "proto", "name", "caps", "pid",
                                                    "arch", "os", "keymap", "status",
                                                    "displays"}));
  auto doc = json::Document::Parse(*hello);
  ASSERT_TRUE(doc.ok());
  json::Value root = doc->Root();
  EXPECT_EQ(root.Find("ev").Str(), "hello");
  EXPECT_EQ(root.Find("v").Str(), "1.2.0");
  EXPECT_EQ(root.Find("proto").Int64(), 1);
  EXPECT_EQ(root.Find("name").Str(), "qv-tapmill-input");
  EXPECT_TRUE(root.Find("caps").IsArray());
  EXPECT_EQ(root.Find("pid").Int64(), h.pid());
  EXPECT_EQ(root.Find("arch").Str(), "x86_64");
  EXPECT_EQ(root.Find("os").Str(), "14.5.0");
  EXPECT_EQ(root.Find("keymap").Str(), "59dcae0cfc93462b");
  EXPECT_TRUE(root.Find("status").IsObject());
  ASSERT_TRUE(root.Find("displays").IsArray());
  ASSERT_EQ(root.Find("displays").Size(), 1u);
  EXPECT_EQ(root.Find("displays").At(0).Find("scale").Raw(), "2");

  EXPECT_EQ(h.Line(), R"({"ev":"front","app":"com.apple.finder"})");
  EXPECT_EQ(h.Line(), R"({"ev":"log","l":"info","msg":"exiting: stdin closed"})");
  EXPECT_EQ(h.Line(), std::nullopt);
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_EQ(h.Stderr(), "");
}

TEST(HelperProcess, RequestsAndReplies) {
  Helper h;
  h.Hello();
  // Requests without a numeric id are carried out but never answered; ids are cut toward zero
  // and saturate; booleans are numbers.
  h.Send(R"({"id":"a","op":"ping"})");
  h.Send(R"({"id":7.9,"op":"ping"})");
  h.Send(R"({"id":true,"op":"ping"})");
  h.Send(R"({"id":-3.7,"op":"ping"})");
  h.Send(R"({"id":1e300,"op":"ping"})");
  h.Send(R"({"id":-1e300,"op":"ping"})");
  h.Send(R"({"id":5})");
  h.Send(R"({"id":6,"op":"frob"})");
  h.Send(R"({"ID":8,"op":"ping"})");
  h.Send(R"({"id":9,"op":"Ping"})");
  h.Send(R"({"op":"ping","id":10,"id":11})");
  // A request split over two writes is handled once its line feed arrives.
  h.Write(R"({"id":12,)");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.Write("\"op\":\"ping\"}\n");
  EXPECT_EQ(h.Line(), R"({"id":7})");
  EXPECT_EQ(h.Line(), R"({"id":1})");
  EXPECT_EQ(h.Line(), R"({"id":-3})");
  EXPECT_EQ(h.Line(), R"({"id":9223372036854775807})");
  EXPECT_EQ(h.Line(), R"({"id":-9223372036854775808})");
  EXPECT_EQ(h.Line(), R"({"id":5,"err":"unknown op "})");
  EXPECT_EQ(h.Line(), R"({"id":6,"err":"unknown op frob"})");
  // "ID" is not "id": the request has no id, and its failure-free ping sends nothing.
  EXPECT_EQ(h.Line(), R"({"id":9,"err":"unknown op Ping"})");
  EXPECT_EQ(h.Line(), R"({"id":11})");
  EXPECT_EQ(h.Line(), R"({"id":12})");
}

TEST(HelperProcess, MainThreadRequests) {
  Helper h;
  h.Hello();
  h.Send(R"({"id":1,"op":"cursor"})");
  EXPECT_EQ(h.Line(), R"({"id":1,"x":720,"y":450})");
  h.Send(R"({"id":2,"op":"request","perm":"camera"})");
  EXPECT_EQ(h.Line(), R"({"id":2,"err":"unknown permission camera"})");
  h.Send(R"({"id":3,"op":"request"})");
  EXPECT_EQ(h.Line(), R"({"id":3,"err":"unknown permission "})");
  h.Send(R"({"id":4,"op":"request","perm":"post"})");
  EXPECT_EQ(h.Line(), R"({"id":4,"granted":true})");
  h.Send(R"({"id":5,"op":"openSettings","perm":"post"})");
  EXPECT_EQ(h.Line(), R"({"id":5,"err":"cannot open System Settings for post"})");
  h.Send(R"({"id":6,"op":"warp","x":3})");
  EXPECT_EQ(h.Line(), R"({"id":6,"err":"warp needs x and y"})");
  h.Send(R"({"id":7,"op":"hotkeys","keys":[{"id":"a","usage":65536}]})");
  EXPECT_EQ(h.Line(), R"({"id":7,"err":"invalid hotkey"})");
  h.Send(R"({"id":8,"op":"displays"})");
  std::optional<std::string> displays = h.Line();
  ASSERT_TRUE(displays);
  EXPECT_EQ(displays->rfind(R"({"id":8,"displays":[{"id":"uuid-)", 0), 0u) << *displays;
  h.Send(R"({"id":9,"op":"status"})");
  std::optional<std::string> status = h.Line();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind(R"({"id":9,"status":{"tap":false,)", 0), 0u) << *status;
}

TEST(HelperProcess, MalformedLinesAndRateLimitedWarnings) {
  Helper h;
  h.Hello();
  h.Send("");                                         // skipped silently
  h.Send("not json");                                 // warned
  h.Send("   ");                                      // malformed too, but within 5 s: silent
  h.Send(R"({"id":1,"op":"ping"}{"id":2,"op":"ping"})");  // two on one line: malformed
  h.Send("[1,2]");
  h.Send(R"({"op":"frob"})");  // no id: its failure becomes a warning
  h.Send(R"({"op":"frob"})");  // the same text again within 5 s: silent
  h.Send(R"({"op":"frab"})");
  h.Send(R"({"id":3,"op":"ping"})");
  std::vector<std::string> lines = h.LinesUntil(R"({"id":3})");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"ev":"log","l":"warn","msg":"ignored a malformed request line"})",
                       R"({"ev":"log","l":"warn","msg":"unknown op frob"})",
                       R"({"ev":"log","l":"warn","msg":"unknown op frab"})",
                       R"({"id":3})",
                   }));
}

TEST(HelperProcess, OverlongLineIsDroppedAndReadingGoesOn) {
  Helper h;
  h.Hello();
  // One line over the cap, written in pieces, then an ordinary request.
  const size_t cap = 536870912;
  std::string chunk(1 << 20, ' ');
  for (size_t sent = 0; sent <= cap; sent += chunk.size()) h.Write(chunk);
  h.Write("\n");
  h.Send(R"({"id":1,"op":"ping"})");
  EXPECT_EQ(h.Line(std::chrono::seconds(60)),
            R"({"ev":"log","l":"error","msg":"dropped a request line longer than 536870912 bytes"})");
  EXPECT_EQ(h.Line(), R"({"id":1})");
}

TEST(HelperProcess, QuitEndsWithReplyThenExitingLine) {
  {
    Helper h;
    h.Hello();
    h.Send(R"({"id":4,"op":"quit"})");
    EXPECT_EQ(h.Line(), R"({"id":4})");
    EXPECT_EQ(h.Line(), R"({"ev":"log","l":"info","msg":"exiting: quit"})");
    EXPECT_EQ(h.Line(), std::nullopt);
    EXPECT_EQ(h.Wait(), 0);
  }
  {
    Helper h;
    h.Hello();
    h.Send(R"({"op":"quit"})");
    EXPECT_EQ(h.Line(), R"({"ev":"log","l":"info","msg":"exiting: quit"})");
    EXPECT_EQ(h.Wait(), 0);
  }
}

TEST(HelperProcess, TerminationSignalsEndInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Helper h;
    h.Hello();
    // The reply proves the helper is serving before the signal arrives.
    h.Send(R"({"id":1,"op":"ping"})");
    ASSERT_EQ(h.Line(), R"({"id":1})");
    kill(h.pid(), sig);
    kill(h.pid(), sig);  // a second one during the shutdown changes nothing
    EXPECT_EQ(h.Line(), "{\"ev\":\"log\",\"l\":\"info\",\"msg\":\"exiting: signal " +
                            std::to_string(sig) + "\"}");
    EXPECT_EQ(h.Line(), std::nullopt);
    EXPECT_EQ(h.Wait(), 0) << sig;
  }
}

TEST(HelperProcess, ClosedOutputEndsTheHelper) {
  Helper h;
  h.Hello();
  // The engine closes its end of the output: the next write fails and the helper exits 0.
  h.CloseOutput();
  h.Send(R"({"id":1,"op":"ping"})");
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_EQ(h.Stderr(), "");
}

TEST(HelperProcess, StaysQuietThroughTheWatchdog) {
  // With nothing captured, posted or held, a silent engine costs nothing: the watchdog sends no
  // line and the helper keeps serving.
  Helper h;
  h.Hello();
  EXPECT_EQ(h.Line(std::chrono::milliseconds(3600)), std::nullopt);
  h.Send(R"({"id":1,"op":"ping"})");
  EXPECT_EQ(h.Line(), R"({"id":1})");
}

// The media keys posted on the journal's text, in order: "down" or "up" for each.
std::vector<std::string> MediaKeysOn(const std::string& journal) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = journal.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto doc = json::Document::Parse(journal.substr(start, nl - start));
    if (!doc.ok() || doc->Root().Find("fx").Str() != "post" || doc->Root().Find("type").Str() != "systemDefined") {
      continue;
    }
    const int64_t data1 = doc->Root().Find("data1").Int64().value_or(0);
    out.push_back((data1 & 0xff00) == 0xA00 ? "down" : "up");
  }
  return out;
}

// A media key the helper pressed (Volume Up) is held until it is released, and every road that
// lets go of held input lets go of it, once, before it is done: the releaseAll request before its
// answer, a posting session's end before its sched.end, the watchdog, and shutdown at the end of
// input and at a signal.
TEST(HelperProcess, EveryRoadThatLetsGoOfHeldInputLetsGoOfAHeldMediaKey) {
  struct Case {
    std::string name;
    std::function<void(Helper&)> let_go;  // returns once the road says it is done
  };
  const std::vector<Case> cases = {
      {"releaseAll",
       [](Helper& h) {
         h.Send(R"({"id":2,"op":"releaseAll"})");
         EXPECT_EQ(h.Line(), R"({"id":2})");
       }},
      {"a session's end",
       [](Helper& h) {
         h.Send(R"({"id":2,"op":"sched.begin"})");
         EXPECT_NE(h.LinesUntil(R"({"id":2,)").back().find(R"("sid":1)"), std::string::npos);
         h.Send(R"({"id":3,"op":"sched.cancel"})");
         EXPECT_EQ(h.LinesUntil("sched.end").back(), R"({"ev":"sched.end","sid":1,"why":"cancel","posted":0,"dropped":0})");
       }},
      {"the watchdog",
       [](Helper& h) {
         EXPECT_FALSE(h.LinesUntil("the engine went silent: released 1 injected keys and 0 buttons").empty());
       }},
      {"the end of input",
       [](Helper& h) {
         h.CloseInput();
         EXPECT_EQ(h.Wait(), 0);
       }},
      {"a signal",
       [](Helper& h) {
         kill(h.pid(), SIGTERM);
         EXPECT_EQ(h.Wait(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile journal;
    Helper h({}, {"TAPMILL_SIM_JOURNAL=" + journal.path});
    h.Hello();
    h.Send(R"({"id":1,"op":"inject","ev":"key","u":128,"d":true})");
    EXPECT_EQ(h.Line(), R"({"id":1})");
    EXPECT_EQ(MediaKeysOn(journal.Read()), std::vector<std::string>{"down"});
    c.let_go(h);
    EXPECT_EQ(MediaKeysOn(journal.Read()), (std::vector<std::string>{"down", "up"}));
  }
}

TEST(HelperProcess, SimulatedDesktopFile) {
  char path[] = "/tmp/tapmill-desktop-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string desktop = R"({"os":"15.4.1","displays":[],"session":null,
    "clipboardAccess":"ask","permissions":{"post":false}})";
  ASSERT_EQ(write(fd, desktop.data(), desktop.size()), static_cast<ssize_t>(desktop.size()));
  close(fd);
  Helper h({}, {std::string("TAPMILL_SIM_DESKTOP=") + path});
  std::string hello = h.Hello();
  unlink(path);
  auto doc = json::Document::Parse(hello);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Root().Find("os").Str(), "15.4.1");
  EXPECT_EQ(doc->Root().Find("displays").Raw(), "[]");
  EXPECT_EQ(doc->Root().Find("status").Raw(),
            R"({"tap":false,"started":false,"captured":false,"ax":true,"listen":true,)"
            R"("post":false,"screen":true,"secure":false,"locked":false,"console":true,)"
            R"("kbd":"ansi","layout":"com.apple.keylayout.US","layoutLang":"en",)"
            R"("layoutName":"U.S.","clipAccess":"ask","need":["accessibility"],)"
            R"("notes":["Not running inside a logged-in user session."]})");
}

// A desktop file that cannot be used leaves the default desktop, and the engine is told why in a
// log line after the hello: the helper's standard error is read by no one.
TEST(HelperProcess, AnUnusableDesktopFileIsReportedToTheEngine) {
  char dir[] = "/tmp/tapmill-desktops-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string not_json = base + "/not-json.json";
  const std::string not_object = base + "/array.json";
  for (const auto& [path, text] : {std::pair{not_json, "{\"os\": 14.5.0}"}, std::pair{not_object, "[]"}}) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  const struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {base + "/missing.json", "open " + base + "/missing.json: no such file or directory"},
      {base, "read " + base + ": is a directory"},
      {not_json, not_json + ": invalid character '.' after object key:value pair"},
      {not_object, not_object + ": the desktop must be a JSON object"},
  };
  for (const auto& c : cases) {
    Helper h({}, {"TAPMILL_SIM_DESKTOP=" + c.path});
    auto doc = json::Document::Parse(h.Hello());
    ASSERT_TRUE(doc.ok()) << c.path;
    EXPECT_EQ(doc->Root().Find("os").Str(), "14.5.0") << c.path;  // the default desktop
    const std::string problem = "simulated desktop: " + c.problem + "; using the default desktop";
    EXPECT_EQ(h.Line(), R"({"ev":"log","l":"warn","msg":")" + problem + R"("})");
    h.CloseInput();
    EXPECT_EQ(h.Line(), R"({"ev":"log","l":"info","msg":"exiting: stdin closed"})");
    EXPECT_EQ(h.Wait(), 0);
    EXPECT_EQ(h.Stderr(), problem + "\n");
  }
  std::remove(not_json.c_str());
  std::remove(not_object.c_str());
  ::rmdir(dir);
}

TEST(HelperProcess, JournalRecordsSideEffects) {
  char path[] = "/tmp/tapmill-journal-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    Helper h({}, {std::string("TAPMILL_SIM_JOURNAL=") + path});
    h.Hello();
    h.Send(R"({"id":1,"op":"openSettings","perm":"accessibility"})");
    EXPECT_EQ(h.Line(), R"({"id":1,"err":"cannot open System Settings for accessibility"})");
    h.Send(R"({"id":2,"op":"request","perm":"screen-recording"})");
    EXPECT_EQ(h.Line(), R"({"id":2,"granted":true})");
    h.CloseInput();
    EXPECT_EQ(h.Wait(), 0);
  }
  std::string text;
  char buf[4096];
  fd = open(path, O_RDONLY);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  EXPECT_NE(text.find(R"("fx":"settings","url":"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("fx":"prompt","perm":"screen-recording"})"), std::string::npos) << text;
}

// ---- The simulated desktop driven from outside the process --------------------------------------

using Control = tapmill::helper::platform::testing::ControlClient;

std::string TempPath(const char* stem) {
  return std::string("/tmp/") + stem + "-" + std::to_string(getpid()) + "-" +
         std::to_string(Clock::now().time_since_epoch().count());
}

// The first line (read until it comes) that contains every needle; empty when none did. Every
// line read on the way, that one included, goes to `seen` when one is given.
std::string LineWith(Helper& h, std::vector<std::string> needles,
                     const std::function<void(const std::string&)>& seen = {}) {
  while (auto l = h.Line()) {
    if (seen) seen(*l);
    bool all = true;
    for (const std::string& n : needles) all = all && l->find(n) != std::string::npos;
    if (all) return *l;
  }
  return "";
}

TEST(DesktopControl, SessionNotificationsThroughTheService) {
  const std::string sock = TempPath("tapmill-ctl");
  Helper h({}, {"TAPMILL_SIM_CONTROL=" + sock});
  h.Hello();
  Control ctl(sock);
  // Locking the screen ends captured mode with the reason, then reports the session change.
  h.Send(R"({"id":1,"op":"start"})");
  h.Send(R"({"id":2,"op":"capture","on":true})");
  EXPECT_NE(LineWith(h, {R"({"id":2})"}), "");
  ASSERT_EQ(ctl.Do(R"({"do":"notify","name":"com.apple.screenIsLocked"})"), "ok");
  EXPECT_NE(LineWith(h, {R"({"ev":"released","why":"locked"})"}), "");
  EXPECT_NE(LineWith(h, {R"({"ev":"session","kind":"lock"})"}), "");
  struct Case {
    std::string command;
    std::vector<std::string> expect;  // the needles of the line that must follow
  };
  const Case cases[] = {
      {R"({"do":"notify","name":"NSWorkspaceWillSleepNotification"})", {R"({"ev":"session","kind":"sleep"})"}},
      {R"({"do":"notify","name":"NSWorkspaceDidWakeNotification"})", {R"({"ev":"session","kind":"wake"})"}},
      {R"({"do":"notify","name":"NSWorkspaceSessionDidResignActiveNotification"})",
       {R"({"ev":"session","kind":"user-switch"})"}},
      {R"({"do":"notify","name":"com.apple.screenIsLocked"})", {R"({"ev":"session","kind":"lock"})"}},
      {R"({"do":"notify","name":"com.apple.screenIsUnlocked"})", {R"({"ev":"session","kind":"unlock"})"}},
      {R"({"do":"notify","name":"com.apple.screensaver.didstart"})",
       {R"({"ev":"session","kind":"screensaver"})"}},
      {R"({"do":"notify","name":"com.apple.screensaver.didstop"})",
       {R"({"ev":"session","kind":"screensaver-off"})"}},
      {R"({"do":"desktop","set":{"front":{"pid":77,"bundleId":"com.example.editor","name":"Editor"}}})",
       {}},
      {R"({"do":"notify","name":"NSWorkspaceDidActivateApplicationNotification"})",
       {R"("ev":"front")", "com.example.editor"}},
      {R"({"do":"desktop","set":{"layouts":{"current":"com.apple.keylayout.German"}}})", {}},
      {R"({"do":"notify","name":"kTISNotifySelectedKeyboardInputSourceChanged"})",
       {R"("ev":"status")", R"("layout":"com.apple.keylayout.German")"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ctl.Do(c.command), "ok") << c.command;
    if (!c.expect.empty()) {
      EXPECT_NE(LineWith(h, c.expect), "") << c.command;
    }
  }
  EXPECT_EQ(ctl.Do(R"({"do":"frob"})"), "error: unknown command frob");
  EXPECT_EQ(ctl.Do("not json").rfind("error: ", 0), 0u);
}

TEST(DesktopControl, HotkeysFailsafeAndCapturedMode) {
  const std::string sock = TempPath("tapmill-ctl");
  char journal[] = "/tmp/tapmill-journal-XXXXXX";
  int jfd = mkstemp(journal);
  ASSERT_GE(jfd, 0);
  close(jfd);
  {
    Helper h({}, {"TAPMILL_SIM_CONTROL=" + sock, std::string("TAPMILL_SIM_JOURNAL=") + journal});
    h.Hello();
    Control ctl(sock);
    h.Send(R"({"id":1,"op":"start"})");
    EXPECT_NE(LineWith(h, {R"({"id":1,"tap":true})"}), "");
    h.Send(R"({"id":2,"op":"hotkeys","keys":[{"id":"go","usage":4,"mods":64}]})");
    EXPECT_NE(LineWith(h, {R"({"id":2})"}), "");
    // Command-A (left Command: device 0x8, generic 0x100000) is the hotkey: reported, swallowed.
    ASSERT_EQ(ctl.Do(R"({"do":"key","vk":0,"flags":1048584})"), "ok");
    ASSERT_EQ(ctl.Do(R"({"do":"key","vk":0,"down":false,"flags":1048584})"), "ok");
    ASSERT_EQ(ctl.Do(R"({"do":"key","vk":11})"), "ok");
    EXPECT_EQ(h.Line(), R"({"ev":"hotkey","hk":"go"})");
    std::optional<std::string> b = h.Line();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->rfind(R"({"ev":"key","u":5,"d":true,"n":11,"ts":)", 0), 0u) << *b;

    // Captured mode: the failsafe keys release it and are swallowed.
    h.Send(R"({"id":3,"op":"capture","on":true})");
    EXPECT_NE(LineWith(h, {R"("captured":true)"}), "");
    ASSERT_EQ(ctl.Do(R"({"do":"key","vk":53,"flags":1835008})"), "ok");
    EXPECT_NE(LineWith(h, {R"({"ev":"released","why":"failsafe"})"}), "");
    EXPECT_NE(LineWith(h, {R"("ev":"status")", R"("captured":false)"}), "");
    ASSERT_EQ(ctl.Do(R"({"do":"key","vk":53,"down":false,"flags":1835008})"), "ok");
    h.Send(R"({"id":4,"op":"ping"})");
    EXPECT_EQ(h.Line(), R"({"id":4})");  // nothing came for the swallowed release
    h.CloseInput();
    EXPECT_EQ(h.Wait(), 0);
  }
  std::string text;
  char buf[4096];
  int fd = open(journal, O_RDONLY);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(journal);
  std::vector<std::string> verdicts;
  for (size_t at = 0; (at = text.find(R"("fx":"tap","type")", at)) != std::string::npos; ++at) {
    size_t v = text.find("\"verdict\":\"", at) + 11;
    verdicts.push_back(text.substr(v, text.find('"', v) - v));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"swallowed", "swallowed", "passed", "swallowed",
                                                "swallowed"}))
      << text;
  // Captured mode hid the cursor and the release showed it again.
  EXPECT_NE(text.find(R"("fx":"cursor.hide")"), std::string::npos);
  EXPECT_NE(text.find(R"("fx":"cursor.show")"), std::string::npos);
}

TEST(DesktopControl, ClipboardBridge) {
  const std::string sock = TempPath("tapmill-ctl");
  Helper h({}, {"TAPMILL_SIM_CONTROL=" + sock});
  h.Hello();
  Control ctl(sock);
  // What the pasteboard holds at start is never reported: a read on the clipboard queue makes sure
  // the poll's baseline was taken before the copy below.
  h.Send(R"({"id":9,"op":"clipRead"})");
  EXPECT_EQ(h.Line(), R"({"id":9,"items":[]})");
  // Another application copies text: one clip event naming the application in front.
  ASSERT_EQ(ctl.Do(R"({"do":"copy","items":[[["public.utf8-plain-text","hi"]]]})"), "ok");
  EXPECT_EQ(LineWith(h, {R"("ev":"clip")"}),
            R"({"ev":"clip","formats":["text/plain;charset=utf-8"],"app":"com.apple.finder"})");
  // Our own write is never reported; reading gives back what was written.
  h.Send(R"({"id":1,"op":"clipWrite","items":[{"format":"text/html","data":"PGI+eDwvYj4="},)"
         R"({"format":"text/plain;charset=utf-8","data":"eA=="}]})");
  EXPECT_EQ(h.Line(), R"({"id":1})");
  h.Send(R"({"id":2,"op":"clipRead","formats":["text/plain;charset=utf-8","text/html"]})");
  EXPECT_EQ(h.Line(), R"({"id":2,"items":[{"format":"text/plain;charset=utf-8","data":"eA=="},)"
                      R"({"format":"text/html","data":"PGI+eDwvYj4="}]})");
  h.Send(R"({"id":3,"op":"clipWrite","items":[{"format":"image/gif","data":""}]})");
  EXPECT_EQ(h.Line(), R"({"id":3,"err":"unsupported clipboard format image/gif"})");
  h.Send(R"({"id":4,"op":"clipWrite","items":[{"format":"text/rtf","data":"!!"}]})");
  EXPECT_EQ(h.Line(), R"({"id":4,"err":"invalid clipboard item"})");
  // Concealed content: no event, and nothing to read.
  ASSERT_EQ(ctl.Do(R"({"do":"copy","items":[[["public.utf8-plain-text","pw"],["org.nspasteboard.ConcealedType",""]]]})"),
            "ok");
  ASSERT_EQ(ctl.Do(R"({"do":"copy","items":[[["public.rtf","{}"]]]})"), "ok");
  std::string next = LineWith(h, {R"("ev":"clip")"});
  EXPECT_EQ(next, R"({"ev":"clip","formats":["text/rtf"],"app":"com.apple.finder"})");
  ASSERT_EQ(ctl.Do(R"({"do":"copy","items":[[["public.utf8-plain-text","pw"],["org.nspasteboard.TransientType",""]]]})"),
            "ok");
  h.Send(R"({"id":5,"op":"clipRead"})");
  EXPECT_EQ(LineWith(h, {R"("id":5)"}), R"({"id":5,"items":[]})");
}

TEST(DesktopControl, GrabsAndTheTapInTheStatus) {
  const std::string sock = TempPath("tapmill-ctl");
  TempFile journal;
  Helper h({}, {"TAPMILL_SIM_CONTROL=" + sock, "TAPMILL_SIM_JOURNAL=" + journal.path});
  std::string hello = h.Hello();
  EXPECT_NE(hello.find(R"("caps":["sched","grab"])"), std::string::npos) << hello;
  h.Send(R"({"id":1,"op":"grab","x":0,"y":0,"w":1440,"h":900,"fmt":"gray"})");
  // Reading the whole screen and writing it as 6.9 MB of text takes many seconds under a sanitizer
  // on a busy machine.
  std::optional<std::string> g = h.Line(std::chrono::seconds(60));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->rfind(R"({"id":1,"x":0,"y":0,"w":1440,"h":900,"wpx":2880,"hpx":1800,"scale":2,)", 0), 0u)
      << g->substr(0, 200);
  EXPECT_EQ(g->size(), 6912146u);  // 2880 x 1800 grey bytes in base64 and the keys around them
  h.Send(R"({"id":2,"op":"pixel","x":-5,"y":0})");
  EXPECT_EQ(h.Line(), R"({"id":2,"err":"the grab region is not on any display"})");

  // What the engine believes of the tap from here on: the "tap" of each status event, in order.
  const std::string status_tap = R"({"ev":"status","status":{"tap":)";
  std::vector<bool> believed;
  auto track = [&](const std::string& l) {
    if (l.rfind(status_tap, 0) == 0) {
      believed.push_back(l.compare(status_tap.size(), 5, "true,") == 0);
    }
  };
  Control ctl(sock);
  h.Send(R"({"id":3,"op":"start"})");
  EXPECT_NE(LineWith(h, {R"({"id":3,"tap":true})"}, track), "");
  // Switched off by the system: switched on again, and the status notes say so.
  ASSERT_EQ(ctl.Do(R"({"do":"tap.disable"})"), "ok");
  EXPECT_NE(LineWith(h, {"the system disabled the event tap (timeout); re-enabled"}, track), "");
  h.Send(R"({"id":4,"op":"status"})");
  EXPECT_NE(LineWith(h, {R"("id":4)", "macOS switched the event tap off 1 time(s); it was switched back on."},
                     track),
            "");
  // Invalid: a status tick drops it with a warning and a later one makes a new one. The status
  // record counts an invalid tap as not working before any check drops it, so its "tap":false
  // comes after the warning or, when the invalidation falls between a tick's check and its
  // report, before it. Either way the engine believes the tap down from the loss until the new
  // tap is made: the status before the first "tap":true after the warning says false.
  ASSERT_EQ(ctl.Do(R"({"do":"tap.invalidate"})"), "ok");
  EXPECT_NE(LineWith(h, {"the event tap became invalid; it will be created again"}, track), "");
  ASSERT_NE(LineWith(h, {status_tap + "true,"}, track), "");
  ASSERT_GE(believed.size(), 2u);  // the start's report and the new tap's
  EXPECT_FALSE(believed[believed.size() - 2]) << "no status said the lost tap was down";
  // The new tap hears the user.
  ASSERT_EQ(ctl.Do(R"({"do":"key","vk":11})"), "ok");
  EXPECT_NE(LineWith(h, {R"({"ev":"key","u":5,"d":true,"n":11,)"}), "");

  // The desktop's side: the first tap was switched off and invalidated, a second one was made,
  // and the key went through that one.
  std::vector<std::string> taps;
  std::vector<int64_t> made;
  const std::string text = journal.Read();
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto doc = json::Document::Parse(text.substr(at, nl - at));
    ASSERT_TRUE(doc.ok()) << text.substr(at, nl - at);
    const std::string fx(doc->Root().Find("fx").Str());
    if (fx.rfind("tap", 0) != 0) continue;
    taps.push_back(fx == "tap" ? "tap " + std::string(doc->Root().Find("verdict").Str()) : fx);
    if (fx == "tap.create") made.push_back(doc->Root().Find("tap").Int64().value_or(0));
  }
  EXPECT_EQ(taps, (std::vector<std::string>{"tap.create", "tap.disable", "tap.invalidate",
                                            "tap.create", "tap passed"}))
      << text;
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], made[1]);
}

TEST(DesktopControl, StopKeysMotionAndTheFailsafeEndPostingSessions) {
  const std::string sock = TempPath("tapmill-ctl");
  Helper h({}, {"TAPMILL_SIM_CONTROL=" + sock});
  h.Hello();
  Control ctl(sock);
  struct Case {
    const char* stop_on;
    const char* input;  // control command
    const char* why;
  };
  const Case cases[] = {
      {R"({"keys":[{"usage":4}]})", R"({"do":"key","vk":0})", "key"},
      {"{}", R"({"do":"key","vk":53,"flags":1835008})", "failsafe"},
      {R"({"move":10})", R"({"do":"move","dx":30,"dy":0})", "move"},
  };
  int id = 1;
  for (const Case& c : cases) {
    h.Send("{\"id\":" + std::to_string(id) + R"(,"op":"sched.begin","stopOn":)" + c.stop_on + "}");
    const std::string begun = LineWith(h, {"{\"id\":" + std::to_string(id) + ",\"sid\":"});
    auto doc = json::Document::Parse(begun);
    ASSERT_TRUE(doc.ok()) << begun;
    const int64_t sid = doc->Root().Find("sid").Int64().value_or(0);
    h.Send("{\"id\":" + std::to_string(id + 1) + R"(,"op":"sched","sid":)" + std::to_string(sid) +
           R"(,"items":[{"ev":"move","x":5,"y":5,"seq":1,"at":600000000000}]})");
    EXPECT_NE(LineWith(h, {"{\"id\":" + std::to_string(id + 1) + ",\"queued\":1}"}), "") << c.why;
    ASSERT_EQ(ctl.Do(c.input), "ok");
    EXPECT_NE(LineWith(h, {R"("ev":"sched.end")", std::string("\"why\":\"") + c.why + "\""}), "")
        << c.why;
    id += 2;
  }
  // The failsafe's release is swallowed too: nothing comes for it before the ping's answer.
  ASSERT_EQ(ctl.Do(R"({"do":"key","vk":53,"down":false,"flags":1835008})"), "ok");
  h.Send(R"({"id":99,"op":"ping"})");
  std::string next = LineWith(h, {R"("id":99)"});
  EXPECT_EQ(next, R"({"id":99})");
}

}  // namespace
