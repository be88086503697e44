// Process-level tests: start the built helper with pipes and talk to it as the engine does.
#include "helper/service/helper_process.h"

namespace {

using tapmill::helper::service::testing::Helper;
using tapmill::helper::service::testing::Keys;
namespace json = tapmill::common::json;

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

TEST(HelperProcess, MissingComponentsAnswerErrors) {
  // Operations whose component this build lacks never answer success.
  Helper h;
  std::string hello = h.Hello();
  const char* ops[] = {"grab", "pixel", "clipRead",
                       "clipWrite", "start", "stop", "capture", "options"};
  int id = 1;
  for (const char* op : ops) {
    h.Send("{\"id\":" + std::to_string(id) + ",\"op\":\"" + op + "\"}");
    std::optional<std::string> line = h.Line();
    ASSERT_TRUE(line) << op;
    auto doc = json::Document::Parse(*line);
    ASSERT_TRUE(doc.ok()) << *line;
    EXPECT_EQ(doc->Root().Find("id").Int64(), id) << *line;
    EXPECT_TRUE(doc->Root().Find("err").IsString()) << *line;
    ++id;
  }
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

}  // namespace
