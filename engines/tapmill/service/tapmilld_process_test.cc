// Process tests of the engine program: verbs, serve mode spoken to through JSON lines, and the
// command-line tools on a temporary data folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engines/tapmill/service/process_rig_test.h"

namespace tapmill::service {
namespace {

// ---- verbs ----

TEST(Verbs, HelpVersionUnknownAndTheRefusedServiceVerb) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  Ran none = RunTool({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.rfind("QV Tapmill engine 1.0.0\n\nUsage:\n  qv-tapmill serve --stdio\n", 0), 0u) << none.out;
  EXPECT_NE(none.out.find("\nCommands:\n  tapmilld bench [--interval 1ms] [--seconds 3] [--json]\n"), std::string::npos);
  EXPECT_EQ(none.out.substr(none.out.size() - 16), "to .tapreel v2.\n");
  EXPECT_EQ(RunTool({"help"}).out, none.out);
  EXPECT_EQ(RunTool({"--help"}).out, none.out);

  Ran version = RunTool({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "QV Tapmill engine 1.0.0 (darwin/amd64)\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"service"}, {"service", "install"}}) {
    Ran svc = RunTool(args);
    EXPECT_EQ(svc.status, 2);
    EXPECT_EQ(svc.out, "");
    EXPECT_EQ(svc.err,
              "QV Tapmill's engine runs only as the app's child process (tapmilld serve --stdio); there is no system "
              "service.\n");
  }

  Ran unknown = RunTool({"Serve"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command \"Serve\"\n\n" + none.out);
}

// ---- serve mode without input ----

std::map<std::string, std::string> NoHelper(const TempDir& d) {
  return {{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", d.path + "/no-such-helper"}};
}

TEST(Serve, WithoutAHelperEveryMethodAnswersAndInputMethodsSayNoInput) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  Proc p({"serve", "--stdio", "extra"}, NoHelper(d));

  std::string hello = p.Call("hello");
  EXPECT_EQ(Member(hello, "result.mode"), "\"child\"");
  EXPECT_EQ(Member(hello, "result.name"), "\"QV Tapmill engine\"");
  EXPECT_NE(Member(hello, "result.pid"), "<missing>");
  EXPECT_EQ(Member(hello, "result.version"), "\"1.0.0\"");

  struct Case {
    std::string method, params, code, message;  // message: a prefix
  };
  const Case errors[] = {
      {"cursor.get", "", "NO_INPUT", "input is not available on this computer"},
      {"clicker.start", "{}", "NO_INPUT", "input is not available on this computer"},
      {"recorder.start", "{}", "NO_INPUT", "input is not available on this computer"},
      {"macro.get", "null", "NOT_FOUND", "macro : not found"},
      {"macro.get", R"({"ID":"m1"})", "NOT_FOUND", "macro m1: not found"},
      {"macro.get", "[1]", "BAD_PARAMS", "invalid parameters: "},
      {"history.list", "7", "BAD_PARAMS", "invalid parameters: "},
      {"settings.set", R"({"safety":{"countdownSec":"3"}})", "FAILED", "invalid parameters: "},
      {"vision.import", R"({"png":"%%%"})", "BAD_PARAMS", "png is not base64"},
      {"recording.export", R"({"id":"current"})", "BAD_PARAMS", "no path"},
      {"profiles.delete", R"({"id":"nope"})", "NOT_FOUND", ""},
      {"playback.start", R"({"id":"nope","settings":5})", "NOT_FOUND", ""},
      {"vision.pixel", R"({"x":1,"y":2})", "UNSUPPORTED", "reading the screen: not supported on this system"},
      {"permissions.request", R"({"perm":"accessibility"})", "UNSUPPORTED",
       "asking for permissions: not supported on this system"},
      {"permissions.open", R"({"perm":"accessibility"})", "UNSUPPORTED",
       "opening the settings: not supported on this system"},
      {"run.start", R"({"target":"bogus"})", "FAILED", ""},
  };
  for (const Case& c : errors) {
    std::string reply = p.Call(c.method, c.params);
    EXPECT_EQ(Member(reply, "error.code"), "\"" + c.code + "\"") << c.method << " " << c.params << ": " << reply;
    EXPECT_EQ(Member(reply, "error.message").rfind("\"" + c.message, 0), 0u) << c.method << ": " << reply;
  }

  EXPECT_EQ(Member(p.Call("displays.get"), "result"), R"([])");
  EXPECT_EQ(Member(p.Call("run.get"), "result"), R"(null)");
  EXPECT_EQ(Member(p.Call("history.list", "null"), "result"), R"([])");
  EXPECT_EQ(Member(p.Call("profiles.list"), "result"), R"([])");
  EXPECT_EQ(Member(p.Call("macro.list"), "result"), R"([])");
  EXPECT_EQ(Member(p.Call("run.pause"), "result"), R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("app.windows", R"({"rects":[{"x":0,"y":0,"w":0,"h":5},{"x":1,"y":1,"w":2,"h":2}]})"), "result"), R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("vision.support"), "result.ok"), "false");
  EXPECT_EQ(Member(p.Call("status.get"), "error"), "<missing>");
  EXPECT_EQ(Member(p.Call("recorder.status"), "result"), R"({"recording":false,"events":0})");

  // A macro with errors is stored all the same; validation never stores.
  std::string saved = p.Call("macro.save", R"({"macro":{"name":"M","steps":[{"type":"jump","label":"nowhere"}]}})");
  EXPECT_EQ(Member(saved, "result.validation.ok"), "false") << saved;
  EXPECT_EQ(Member(p.Call("macro.validate", R"({"macro":{"name":"V","steps":[]}})"), "result.ok"), "true");
  std::string list = p.Call("macro.list");
  EXPECT_NE(list.find("\"M\""), std::string::npos);
  EXPECT_EQ(list.find("\"V\""), std::string::npos);

  // The end of input shuts the engine down in order, with status 0.
  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("[error] input backend: "), std::string::npos) << p.Stderr();
}

TEST(Serve, StartsStoreTheWholeNormalisedRecordUnlessSaveIsFalse) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  Proc p({"serve"}, NoHelper(d));
  ASSERT_EQ(Member(p.Call("settings.set", R"({"clicker":{"humanPath":true,"jitterPx":3}})"), "result.clicker.humanPath"),
            "true");
  // Turning members off must reach settings.json although the start is then refused.
  std::string r = p.Call("clicker.start", R"({"settings":{"humanPath":false,"jitterPx":0},"name":"x"})");
  EXPECT_EQ(Member(r, "error.code"), "\"NO_INPUT\"");
  std::string file = ReadFile(d.path + "/data/settings.json");
  EXPECT_EQ(file.find("humanPath"), std::string::npos) << file;
  EXPECT_EQ(file.find("jitterPx"), std::string::npos) << file;
  EXPECT_EQ(Member(p.Call("settings.get"), "result.clicker.humanPath"), "<missing>");

  // save false: the run would use the merged settings, the stored ones stay.
  r = p.Call("clicker.start", R"({"settings":{"humanPath":true},"save":false})");
  EXPECT_EQ(Member(r, "error.code"), "\"NO_INPUT\"");
  EXPECT_EQ(Member(p.Call("settings.get"), "result.clicker.humanPath"), "<missing>");

  // A malformed settings member is BAD_PARAMS and stores nothing.
  r = p.Call("keys.start", R"({"settings":{"text":5}})");
  EXPECT_EQ(Member(r, "error.code"), "\"BAD_PARAMS\"") << r;
  // keys.start stores its settings even when the run is refused.
  r = p.Call("keys.start", R"({"settings":{"text":"hi"}})");
  EXPECT_EQ(Member(r, "error.code"), "\"NO_INPUT\"");
  EXPECT_EQ(Member(p.Call("settings.get"), "result.keys.text"), "\"hi\"");

  std::string bye = p.Call("shutdown");
  EXPECT_EQ(Member(bye, "error"), "<missing>") << bye;
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

// settings.set with a hotkeys member leaves exactly the bindings it names, whichever way the app
// writes the whole numbers in them.
TEST(Serve, AHotkeysPatchLeavesOnlyTheBindingsItNamesWhateverItsNumbers) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  Proc p({"serve"}, NoHelper(d));
  for (const char* patch : {R"({"hotkeys":{"stop":{"usage":19,"mods":80}}})",
                            R"({"hotkeys":{"stop":{"usage":19.0,"mods":80}}})",
                            R"({"hotkeys":{"stop":{"usage":1.9e1,"mods":80.0}}})"}) {
    SCOPED_TRACE(patch);
    // Back to the defaults first: "start" and "stop" bound.
    ASSERT_EQ(Member(p.Call("settings.set", R"({"hotkeys":null})"), "result.hotkeys.start"),
              R"({"usage":22,"mods":80})");
    std::string set = p.Call("settings.set", patch);
    EXPECT_EQ(Member(set, "result.hotkeys"), R"({"stop":{"usage":19,"mods":80}})") << set;
    EXPECT_EQ(Member(p.Call("hotkeys.get"), "result.bindings"), R"({"stop":{"usage":19,"mods":80}})");
    EXPECT_EQ(ReadFile(d.path + "/data/settings.json").find("\"start\""), std::string::npos);
  }
  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, RecordingMethodsRoundTripThroughTheStore) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  Proc p({"serve", "--stdio"}, NoHelper(d));

  // The working recording keeps its identifier when the given one has none.
  const std::string working_id = Member(p.Call("recording.get", "null"), "result.id");
  std::string set = p.Call("recording.set", R"({"recording":{"name":"Work","events":[)"
                                            R"({"kind":"mouseMove","delayMs":5,"x":1,"y":2},)"
                                            R"({"kind":"mouseMove","delayMs":7,"x":3,"y":4}]}})");
  ASSERT_EQ(Member(set, "error"), "<missing>") << set;
  EXPECT_EQ(Member(set, "result.id"), working_id);
  EXPECT_EQ(Member(p.Call("recorder.status"), "result"), R"({"recording":false,"events":2})");

  std::string saved = p.Call("recording.save", R"({"name":"  First  "})");
  ASSERT_EQ(Member(saved, "error"), "<missing>") << saved;
  const std::string id = Member(saved, "result.id");
  const std::string bare_id = id.substr(1, id.size() - 2);
  EXPECT_EQ(Member(saved, "result.name"), "\"First\"");
  EXPECT_EQ(Member(saved, "result.events"), "2");
  EXPECT_EQ(Member(saved, "result.totalMs"), "12");
  EXPECT_EQ(ReadFile(d.path + "/data/recordings/" + bare_id + ".tapreel").empty(), false);

  // Saving over it under another name renames it in place.
  std::string renamed = p.Call("recording.save", R"({"name":"Second","replace":)" + id + "}");
  EXPECT_EQ(Member(renamed, "result.id"), id) << renamed;
  std::string list = p.Call("recording.list");
  EXPECT_EQ(Member(list, "result.0.name"), "\"Second\"") << list;
  EXPECT_EQ(Member(list, "result.1"), "<missing>") << list;

  std::string got = p.Call("recording.get", R"({"id":)" + id + "}");
  EXPECT_EQ(Member(got, "result.name"), "\"Second\"");
  EXPECT_NE(Member(got, "result.events").find(R"("delayMs":7)"), std::string::npos) << got;
  // The macro is named after the recording, and nothing is stored.
  EXPECT_EQ(Member(p.Call("recording.toMacro", R"({"id":)" + id + "}"), "result.name"), "\"Second\"");
  EXPECT_EQ(Member(p.Call("macro.list"), "result"), "[]");

  // Export, then import the file back as the working recording.
  const std::string file = d.path + "/out.tapreel";
  EXPECT_EQ(Member(p.Call("recording.export", R"({"id":)" + id + R"(,"path":")" + file + "\"}"), "result"),
            R"({"ok":true})");
  std::string imported = p.Call("recording.import", R"({"path":")" + file + "\"}");
  EXPECT_EQ(Member(imported, "result.warnings"), "null") << imported;
  EXPECT_EQ(Member(imported, "result.recording.name"), "\"Second\"");
  EXPECT_EQ(Member(p.Call("recorder.status"), "result.events"), "2");

  // A legacy recording is converted on import and its notes come back as warnings.
  {
    std::ofstream f(d.path + "/old.dravle");
    f << R"({"version": 1, "events": [{"kind": "tap", "delayMs": 4}, {"kind": "mouseMove", "x": 9, "y": 9}]})";
  }
  std::string legacy = p.Call("recording.import", R"({"path":")" + d.path + "/old.dravle\"}");
  EXPECT_EQ(Member(legacy, "result.warnings"), R"(["event 1: unknown kind \"tap\"; dropped"])") << legacy;
  EXPECT_EQ(Member(p.Call("recorder.status"), "result.events"), "1");
  // recording.load makes the saved one the working recording again.
  EXPECT_EQ(Member(p.Call("recording.load", R"({"id":)" + id + "}"), "result.name"), "\"Second\"");
  EXPECT_EQ(Member(p.Call("recorder.status"), "result.events"), "2");

  // A profile that plays the recording keeps it from being deleted.
  std::string prof = p.Call("profiles.save", R"({"profile":{"name":"Play","kind":"playback","recording":)" + id + "}}");
  ASSERT_EQ(Member(prof, "error"), "<missing>") << prof;
  std::string in_use = p.Call("recording.delete", R"({"id":)" + id + "}");
  EXPECT_EQ(Member(in_use, "error.code"), "\"IN_USE\"") << in_use;
  EXPECT_EQ(Member(p.Call("profiles.delete", R"({"id":)" + Member(prof, "result.id") + "}"), "result"),
            R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("recording.delete", R"({"id":)" + id + "}"), "result"), R"({"ok":true})");

  struct Case {
    std::string method, params, code, message;
  };
  const Case errors[] = {
      {"recording.get", R"({"id":)" + id + "}", "NOT_FOUND", "recording " + bare_id + ": not found"},
      {"recording.delete", R"({"id":)" + id + "}", "NOT_FOUND", "recording " + bare_id + ": not found"},
      {"recording.load", R"({"id":"ghost"})", "NOT_FOUND", "recording ghost: not found"},
      {"recording.save", R"({"replace":"ghost"})", "NOT_FOUND", "recording ghost: not found"},
      {"recording.save", R"({"replace":"current"})", "FAILED", "invalid id \\\"current\\\""},
      {"recording.import", R"({"path":")" + d.path + "/none.tapreel\"}", "NOT_FOUND", "open " + d.path},
      {"recording.set", R"({"recording":{"events":[{"kind":"hop"}]}})", "FAILED", "recording: event "},
      // The working recording loads, so the malformed settings are what is refused.
      {"playback.start", R"({"id":"current","settings":5})", "BAD_PARAMS", "invalid parameters: "},
  };
  for (const Case& c : errors) {
    std::string reply = p.Call(c.method, c.params);
    EXPECT_EQ(Member(reply, "error.code"), "\"" + c.code + "\"") << c.method << " " << c.params << ": " << reply;
    EXPECT_EQ(Member(reply, "error.message").rfind("\"" + c.message, 0), 0u) << c.method << ": " << reply;
  }
  EXPECT_EQ(Member(p.Call("recording.list"), "result"), "[]");
  // A failed load or set leaves the working recording as it was.
  EXPECT_EQ(Member(p.Call("recorder.status"), "result.events"), "2");

  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, HistorySchedulesMacrosAndTheLegacyImportWithoutInput) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  ASSERT_EQ(::mkdir((d.path + "/data").c_str(), 0700), 0);
  {
    std::ofstream f(d.path + "/data/history.json");
    f << "[";
    for (int i = 1; i <= 5; ++i) {
      f << (i > 1 ? "," : "") << R"({"kind":"clicker","name":"e)" << i << R"(","started":"2024-03-0)" << i
        << R"(T10:00:00Z","ended":"2024-03-0)" << i << R"(T10:00:01Z","reason":"Finished","clicks":)" << i << "}";
    }
    f << "]";
  }
  std::map<std::string, std::string> env = NoHelper(d);
  env["HOME"] = d.path + "/home";
  Proc p({"serve", "--stdio"}, env);

  // History: the newest first, at most the limit; clearing empties the file too.
  std::string two = p.Call("history.list", R"({"limit":2})");
  EXPECT_EQ(Member(two, "result.0.name"), "\"e5\"") << two;
  EXPECT_EQ(Member(two, "result.1.name"), "\"e4\"");
  EXPECT_EQ(Member(two, "result.2"), "<missing>");
  EXPECT_EQ(Member(p.Call("history.list", R"({"limit":-1})"), "result.4.name"), "\"e1\"");
  EXPECT_EQ(Member(p.Call("history.clear"), "result"), R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("history.list"), "result"), "[]");
  EXPECT_EQ(ReadFile(d.path + "/data/history.json").find("e5"), std::string::npos);

  // Schedules and macros: saved, listed, deleted once.
  EXPECT_EQ(Member(p.Call("schedules.list"), "result"), "[]");
  std::string sched = p.Call("schedules.save", R"({"schedule":{"enabled":true,"target":"macro:m1","at":"09:30","daily":true}})");
  ASSERT_EQ(Member(sched, "error"), "<missing>") << sched;
  const std::string sched_id = Member(sched, "result.id");
  EXPECT_EQ(Member(p.Call("schedules.list"), "result.0.id"), sched_id);
  std::string macro = p.Call("macro.save", R"({"macro":{"name":"M","steps":[]}})");
  const std::string macro_id = Member(macro, "result.macro.id");
  EXPECT_EQ(Member(p.Call("macro.get", R"({"id":)" + macro_id + "}"), "result.name"), "\"M\"");
  EXPECT_EQ(Member(p.Call("schedules.delete", R"({"id":)" + sched_id + "}"), "result"), R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("macro.delete", R"({"id":)" + macro_id + "}"), "result"), R"({"ok":true})");
  EXPECT_EQ(Member(p.Call("run.resume"), "result"), R"({"ok":true})");
  EXPECT_NE(Member(p.Call("hotkeys.get"), "result.bindings.stop"), "<missing>");

  struct Case {
    std::string method, params, code, message;
  };
  const Case errors[] = {
      {"schedules.save", R"({"schedule":{"target":"nowhere","at":"09:30","daily":true}})", "FAILED",
       "schedule: target \\\"nowhere\\\" must be profile:"},
      {"schedules.delete", R"({"id":)" + sched_id + "}", "NOT_FOUND", ""},
      {"macro.delete", R"({"id":)" + macro_id + "}", "NOT_FOUND", ""},
      {"macro.run", R"({"id":"nope"})", "NOT_FOUND", "macro nope: not found"},
      // A given document is run as it is: the identifier is not looked up.
      {"macro.run", R"({"id":"nope","macro":{"name":"x","steps":[]}})", "NO_INPUT", ""},
      {"profiles.run", R"({"id":"nope"})", "NOT_FOUND", "profile nope: not found"},
      {"run.start", R"({"target":"macro:nope"})", "NOT_FOUND", ""},
      {"import.corvel", R"({"path":")" + d.path + "/none.plist\"}", "NOT_FOUND", ""},
  };
  for (const Case& c : errors) {
    std::string reply = p.Call(c.method, c.params);
    EXPECT_EQ(Member(reply, "error.code"), "\"" + c.code + "\"") << c.method << " " << c.params << ": " << reply;
    EXPECT_EQ(Member(reply, "error.message").rfind("\"" + c.message, 0), 0u) << c.method << ": " << reply;
  }

  // The legacy preferences at their default place under the home folder.
  const std::string prefs_dir = d.path + "/home/Library/Preferences";
  const std::string prefs = prefs_dir + "/com.local.tapmill.plist";
  EXPECT_EQ(Member(p.Call("import.corvel.detect"), "result"),
            R"({"path":")" + prefs + R"(","found":false,"imported":false})");
  ASSERT_EQ(std::system(("mkdir -p '" + prefs_dir + "' && cp '" + TAPMILL_SOURCE_DIR +
                         "/engines/tapmill/importer/testdata/prefs.xml' '" + prefs + "'")
                            .c_str()),
            0);
  EXPECT_EQ(Member(p.Call("import.corvel.detect"), "result.found"), "true");
  std::string preview = p.Call("import.corvel", "{}");
  EXPECT_NE(Member(preview, "result.clicker"), "<missing>") << preview;
  EXPECT_EQ(Member(p.Call("settings.get"), "result.imported"), "<missing>");
  std::string applied = p.Call("import.corvel", R"({"apply":true})");
  EXPECT_EQ(Member(applied, "error"), "<missing>") << applied;
  EXPECT_EQ(Member(p.Call("import.corvel.detect"), "result.imported"), "true");
  EXPECT_NE(ReadFile(d.path + "/data/settings.json").find(R"("imported": true)"), std::string::npos);

  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Serve, ASignalShutsTheEngineDownWithStatusZero) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  Proc p({"serve", "--stdio"}, NoHelper(d));
  ASSERT_EQ(Member(p.Call("ping"), "result"), "\"pong\"");
  // The reply proves setup is done and the watch is installed.
  ASSERT_EQ(Member(p.Call("run.get"), "result"), "null");
  std::string pid = Member(p.Call("hello"), "result.pid");
  ::kill(std::stoi(pid), SIGTERM);
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("stopping (releasing everything the engine holds)"), std::string::npos) << p.Stderr();
}

// A request still running when serving ends (here a 30 s benchmark) is not waited for: the engine
// cleans up and exits at once, whether its input ended or a hang-up asked it to stop. A later
// hang-up never cuts that short; an engine still waiting for the request would be killed by it.
TEST(Serve, RequestsStillRunningAreNotWaitedForAtShutdown) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  for (bool by_hangup : {false, true}) {
    SCOPED_TRACE(by_hangup ? "a hang-up" : "the end of input");
    TempDir d;
    Proc p({"serve", "--stdio"}, NoHelper(d));
    p.Send(R"({"id":"bench","method":"bench.run","params":{"seconds":30,"intervalMs":1000}})");
    // Requests are handed to their tasks in order: the benchmark's is running by this reply.
    ASSERT_EQ(Member(p.Call("ping"), "result"), "\"pong\"");
    const auto asked = std::chrono::steady_clock::now();
    if (by_hangup) {
      ::kill(p.Pid(), SIGHUP);
    } else {
      p.CloseInput();
    }
    std::optional<int> status = p.WaitAtMost(std::chrono::seconds(3));
    if (!status) {
      ::kill(p.Pid(), SIGHUP);  // still cleaning up, or waiting for the benchmark
      status = p.Wait();
    }
    EXPECT_EQ(*status, 0) << p.Stderr();
    // Well before the benchmark could have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    p.RestOfOutput();
    if (by_hangup) {
      EXPECT_NE(p.Stderr().find("hangup: stopping (releasing everything the engine holds)"), std::string::npos)
          << p.Stderr();
    }
  }
}

// ---- serve mode with the real helper over the simulated desktop ----

TEST(Serve, AClickerRunThroughTheRealHelperFinishesAndEntersTheHistory) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  Proc p({"serve", "--stdio"}, {{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}});
  std::string r = p.Call("clicker.start",
                         R"({"settings":{"intervalMillis":5,"repeatMode":"times","repeatCount":10,)"
                         R"("cursorMode":"fixed","fixedX":50,"fixedY":60},"name":"ten"})");
  ASSERT_EQ(Member(r, "error"), "<missing>") << r << p.Stderr();
  std::string fin = p.Event("run.finished");
  ASSERT_FALSE(fin.empty()) << p.Stderr();
  EXPECT_NE(fin.find("Repeat count reached"), std::string::npos) << fin;
  std::string hist = p.Call("history.list", R"({"limit":5})");
  EXPECT_EQ(Member(hist, "result").find(R"("name":"ten")") != std::string::npos, true) << hist;
  EXPECT_EQ(Member(p.Call("cursor.get"), "error"), "<missing>");
  std::string busy = p.Call("bench.run", R"({"seconds":0.2})");
  EXPECT_EQ(Member(busy, "result.os"), "\"darwin\"") << busy;
  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

// A long clicker run of the settings' own kind, far from every corner.
const char kLongClicker[] = R"({"intervalMillis":20,"repeatMode":"times","repeatCount":1000000,)"
                            R"("cursorMode":"fixed","fixedX":200,"fixedY":200})";

TEST(Serve, BenchRunIsRefusedDuringARunAndClampsItsParameters) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  Proc p({"serve", "--stdio"}, {{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}});
  std::string r = p.Call("clicker.start", std::string(R"({"save":false,"name":"long","settings":)") + kLongClicker + "}");
  ASSERT_EQ(Member(r, "error"), "<missing>") << r << p.Stderr();
  std::string busy = p.Call("bench.run", R"({"seconds":0.1})");
  EXPECT_EQ(Member(busy, "error.code"), "\"BUSY\"") << busy;
  EXPECT_EQ(Member(busy, "error.message"), "\"a run is already in progress\"");
  EXPECT_EQ(Member(p.Call("run.stop"), "result"), R"({"ok":true})");
  std::string fin = p.Event("run.finished");
  EXPECT_NE(fin.find(R"("reason":"Stopped")"), std::string::npos) << fin;

  // 45 s is more than RPC allows: it measures the default 3 s, at 1 ms rather than 0.5 ms.
  std::string clamped = p.Call("bench.run", R"({"seconds":45,"intervalMs":0.5})");
  ASSERT_EQ(Member(clamped, "error"), "<missing>") << clamped;
  EXPECT_EQ(Member(clamped, "result.intervalMs"), "1");
  const double secs = std::stod(Member(clamped, "result.seconds"));
  EXPECT_GE(secs, 2.9);
  EXPECT_LT(secs, 25.0);  // 3 s on a slow machine, never the 30 s or 45 s asked for
  std::string kept = p.Call("bench.run", R"({"seconds":0.2,"intervalMs":2.5})");
  EXPECT_EQ(Member(kept, "result.intervalMs"), "2.5") << kept;
  EXPECT_LT(std::stod(Member(kept, "result.seconds")), 2.9);
  // An interval too long to count in nanoseconds is the longest there is: one click, no burst.
  std::string endless = p.Call("bench.run", R"({"seconds":0.2,"intervalMs":1e300})");
  EXPECT_EQ(Member(endless, "result.clicks"), "1") << endless;
  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

// The methods that need the input backend, on an engine whose helper runs over the simulated
// desktop (its built-in screen pattern, its permission answers).
TEST(Serve, ScreenRecorderAndPermissionMethodsThroughTheRealHelper) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  Proc p({"serve", "--stdio"}, {{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}});
  std::string cursor = p.Call("cursor.get");
  EXPECT_NE(Member(cursor, "result.x"), "<missing>") << cursor;
  EXPECT_NE(Member(cursor, "result.y"), "<missing>") << cursor;
  std::string displays = p.Call("displays.get");
  EXPECT_NE(Member(displays, "result.0"), "<missing>") << displays;
  EXPECT_EQ(Member(p.Call("status.get"), "result.hasInput"), "true");

  // Screen reading: the pattern's pixel at device pixel (20, 40) of the 2x display.
  EXPECT_EQ(Member(p.Call("vision.support"), "result.ok"), "true");
  EXPECT_EQ(Member(p.Call("vision.pixel", R"({"x":10,"y":20})"), "result"), R"({"color":"#25283C"})");
  std::string cap = p.Call("vision.capture", R"({"rect":{"x":100,"y":100,"w":20,"h":10}})");
  ASSERT_EQ(Member(cap, "error"), "<missing>") << cap;
  const std::string id = Member(cap, "result.id");
  EXPECT_EQ(Member(cap, "result.w"), "40");
  EXPECT_EQ(Member(cap, "result.h"), "20");
  EXPECT_EQ(Member(p.Call("vision.images"), "result"), "[{\"id\":" + id + ",\"w\":40,\"h\":20}]");
  std::string img = p.Call("vision.image", R"({"id":)" + id + "}");
  EXPECT_EQ(Member(img, "result.png").rfind("\"iVBORw0KGgo", 0), 0u) << img;
  std::string match = p.Call("vision.test", R"({"image":)" + id +
                                               R"(,"region":{"x":100,"y":100,"w":20,"h":10},"threshold":0.9})");
  EXPECT_EQ(Member(match, "result.found"), "true") << match;
  EXPECT_EQ(Member(match, "result.x"), "100");
  EXPECT_EQ(Member(match, "result.centerY"), "105");
  std::string copy = p.Call("vision.import", R"({"png":)" + Member(img, "result.png") + "}");
  EXPECT_EQ(Member(copy, "result.w"), "40") << copy;
  EXPECT_NE(Member(copy, "result.id"), id);
  EXPECT_EQ(Member(p.Call("vision.delete", R"({"id":)" + id + "}"), "result"), R"({"ok":true})");

  struct Case {
    std::string method, params, code, message;
  };
  const Case errors[] = {
      {"vision.test", R"({"image":)" + Member(copy, "result.id") + R"(,"threshold":0.9})", "BAD_PARAMS",
       "vision: a search region is required"},
      {"vision.test", R"({"image":"nope","region":{"x":0,"y":0,"w":9,"h":9}})", "NOT_FOUND", "image nope: not found"},
      {"vision.delete", R"({"id":)" + id + "}", "NOT_FOUND", "remove " + d.path + "/data/images/"},
      {"vision.image", R"({"id":"../x"})", "FAILED", "invalid id \\\"../x\\\""},
      // The simulated desktop cannot open the system settings: the backend's failure is the reply.
      {"permissions.open", R"({"perm":"accessibility"})", "FAILED", "darwin: openSettings: cannot open System Settings"},
      {"permissions.request", R"({"perm":"camera"})", "FAILED", ""},
  };
  for (const Case& c : errors) {
    std::string reply = p.Call(c.method, c.params);
    EXPECT_EQ(Member(reply, "error.code"), "\"" + c.code + "\"") << c.method << " " << c.params << ": " << reply;
    EXPECT_EQ(Member(reply, "error.message").rfind("\"" + c.message, 0), 0u) << c.method << ": " << reply;
  }
  EXPECT_EQ(Member(p.Call("permissions.request", R"({"perm":"accessibility"})"), "result"), R"({"granted":true})");

  // The recorder: a second start answers the state, the working recording is held while it records.
  EXPECT_EQ(Member(p.Call("recorder.start", "{}"), "result"), R"({"recording":true,"events":0})");
  EXPECT_EQ(Member(p.Call("recorder.start", R"({"append":true})"), "result"), R"({"recording":true,"events":0})");
  std::string held = p.Call("recording.set", R"({"recording":{"events":[]}})");
  EXPECT_EQ(Member(held, "error.message"), "\"stop recording first\"") << held;
  EXPECT_EQ(Member(p.Call("recorder.stop"), "result"), R"({"recording":false,"events":0,"reason":"Stopped"})");
  EXPECT_EQ(Member(p.Call("recorder.stop"), "result"), R"({"recording":false,"events":0})");
  ASSERT_EQ(Member(p.Call("settings.set", R"({"recorder":{"recordMouseClicks":false,"recordKeyboard":false,)"
                                          R"("recordMouseMovement":false,"recordScroll":false}})"),
                   "error"),
            "<missing>");
  std::string nothing = p.Call("recorder.start", "{}");
  EXPECT_EQ(Member(nothing, "error.code"), "\"FAILED\"") << nothing;
  EXPECT_EQ(Member(nothing, "error.message"), "\"nothing selected to record\"");

  // run.start with no target starts the settings' start target; stop.all ends it as "Stopped".
  std::string run = p.Call("run.start", "null");
  EXPECT_EQ(Member(run, "result.kind"), "\"clicker\"") << run;
  EXPECT_EQ(Member(p.Call("stop.all"), "result"), R"({"ok":true})");
  EXPECT_NE(p.Event("run.finished").find(R"("reason":"Stopped")"), std::string::npos);
  EXPECT_EQ(Member(p.Call("run.get"), "result"), "null");

  // An empty target is the settings' start target.
  ASSERT_EQ(Member(p.Call("settings.set", R"({"startTarget":"keys","keys":{"text":"a","repeatMode":"times",)"
                                          R"("repeatCount":1}})"),
                   "result.startTarget"),
            "\"keys\"");
  std::string keys = p.Call("run.start", "{}");
  EXPECT_EQ(Member(keys, "result.kind"), "\"keys\"") << keys;
  EXPECT_NE(p.Event("run.finished"), "");

  // A saved profile's run is named after the profile; a given macro document runs as it is.
  std::string prof = p.Call("profiles.save", R"({"profile":{"name":"Eight","kind":"clicker","clicker":{)"
                                             R"("intervalMillis":5,"repeatMode":"times","repeatCount":8,)"
                                             R"("cursorMode":"fixed","fixedX":200,"fixedY":200}}})");
  std::string started = p.Call("profiles.run", R"({"id":)" + Member(prof, "result.id") + "}");
  EXPECT_EQ(Member(started, "result.kind"), "\"clicker\"") << started;
  EXPECT_NE(p.Event("run.finished").find(R"("reason":"Repeat count reached")"), std::string::npos);
  EXPECT_EQ(Member(p.Call("history.list", R"({"limit":1})"), "result.0.name"), "\"Eight\"");
  std::string macro = p.Call("macro.run", R"({"id":"nope","macro":{"name":"Once","steps":[{"op":"click","x":200,"y":200}]}})");
  EXPECT_EQ(Member(macro, "result.kind"), "\"macro\"") << macro;
  EXPECT_NE(p.Event("run.finished"), "");
  p.CloseInput();
  p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
}

// ---- tools ----

TEST(Tools, ProfilesAndHistoryOnAMissingFolderCreateNothing) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/absent"}};
  Ran prof = RunTool({"profiles"}, env);
  EXPECT_EQ(prof.status, 0) << prof.err;
  EXPECT_EQ(prof.out, "ID  NAME  KIND  CHANGED  \n");
  EXPECT_EQ(RunTool({"profiles", "--json"}, env).out, "[]\n");
  Ran hist = RunTool({"history", "--limit", "0"}, env);
  EXPECT_EQ(hist.status, 0) << hist.err;
  EXPECT_EQ(hist.out, "STARTED  KIND  NAME  DURATION  CLICKS  P95 LATE  REASON\n0 runs, 0 clicks\n");
  EXPECT_EQ(RunTool({"history", "-json=true"}, env).out, "[]\n");
  Ran separated = RunTool({"history", "--limit", "1_000"}, env);
  EXPECT_EQ(separated.status, 0) << separated.err;
  struct stat st{};
  EXPECT_NE(::stat((d.path + "/absent").c_str(), &st), 0);
}

TEST(Tools, ProfilesAndHistoryTablesFromAFolder) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  MakeDataFolder(d.path + "/data",
                 R"([{"id":"p1","name":"Fast","kind":"clicker","updatedAt":"2024-03-09T14:05:00Z"},)"
                 R"({"id":"p2","name":"Größer","kind":"keys","updatedAt":"2024-03-08T10:00:00Z"}])");
  {
    std::ofstream f(d.path + "/data/history.json");
    f << R"([{"kind":"clicker","name":"a","started":"2024-03-09T14:05:07Z","ended":"2024-03-09T14:05:09.5Z",)"
      << R"("reason":"Finished","clicks":12,"actions":12,"meanLateUs":1,"p95LateUs":40.4,"maxLateUs":90}])";
  }
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"TZ", "UTC"}};
  Ran prof = RunTool({"profiles"}, env);
  EXPECT_EQ(prof.status, 0) << prof.err;
  EXPECT_EQ(prof.out,
            "ID  NAME    KIND     CHANGED           \n"
            "p1  Fast    clicker  2024-03-09 14:05  \n"
            "p2  Größer  keys     2024-03-08 10:00  \n");
  Ran hist = RunTool({"history"}, env);
  EXPECT_EQ(hist.status, 0) << hist.err;
  EXPECT_EQ(hist.out,
            "STARTED              KIND     NAME  DURATION  CLICKS  P95 LATE  REASON\n"
            "2024-03-09 14:05:07  clicker  a     3s        12      40 µs     Finished\n"
            "1 runs, 12 clicks\n");
}

// Texts at the edges: a span past the duration range is held at Go's limit, years before 1 keep
// four digits, and characters that would break the table show as Go's %q shows them.
TEST(Tools, TablesAtTheEdgesOfTimeAndText) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  MakeDataFolder(d.path + "/data",
                 R"([{"id":"p\t1","name":"a\tb\nc\u000bd\fe\rf","kind":"clicker","updatedAt":"0000-01-01T02:00:00Z"}])");
  {
    std::ofstream f(d.path + "/data/history.json");
    f << R"([{"kind":"clicker","name":"far","started":"0001-01-01T05:00:00Z","ended":"9999-12-31T23:59:59Z",)"
      << R"("reason":"Finished","clicks":1,"actions":1,"meanLateUs":0,"p95LateUs":0,"maxLateUs":0},)"
      << R"({"kind":"clicker","name":"back","started":"9999-12-31T23:59:59Z","ended":"0001-01-01T05:00:00Z",)"
      << R"("reason":"Finished","clicks":1,"actions":1,"meanLateUs":0,"p95LateUs":0,"maxLateUs":0},)"
      << R"({"kind":"keys","name":"x\ty","started":"0000-01-01T02:00:00Z","ended":"0000-01-01T02:00:01.5Z",)"
      << R"("reason":"Stopped\nby\u000bkey","clicks":0,"actions":0,"meanLateUs":0,"p95LateUs":0,"maxLateUs":0}])";
  }
  // Five hours west of UTC: the year 0 at 02:00 is the local year -1.
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"TZ", "UTC+5"}};
  Ran prof = RunTool({"profiles"}, env);
  EXPECT_EQ(prof.status, 0) << prof.err;
  EXPECT_EQ(prof.out,
            "ID    NAME             KIND     CHANGED            \n"
            "p\\t1  a\\tb\\nc\\vd\\fe\rf  clicker  -0001-12-31 21:00  \n");
  Ran hist = RunTool({"history"}, env);
  EXPECT_EQ(hist.status, 0) << hist.err;
  EXPECT_EQ(hist.out,
            "STARTED               KIND     NAME  DURATION                   CLICKS  P95 LATE  REASON\n"
            "-0001-12-31 21:00:00  keys     x\\ty  2s                         0       0 µs      Stopped\\nby\\vkey\n"
            "9999-12-31 18:59:59   clicker  back  -2562047h47m16.854775808s  1       0 µs      Finished\n"
            "0001-01-01 00:00:00   clicker  far   2562047h47m16.854775807s   1       0 µs      Finished\n"
            "3 runs, 2 clicks\n");
}

// An entry whose time JSON cannot carry (an offset of 24 hours, as another engine's file may
// hold) is named, and the list is not printed.
TEST(Tools, HistoryJsonNamesTheEntryItCannotWrite) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  ASSERT_EQ(::mkdir((d.path + "/data").c_str(), 0700), 0);
  {
    std::ofstream f(d.path + "/data/history.json");
    f << R"([{"kind":"keys","name":"bad","started":"2024-03-09T14:05:07+24:00","ended":"2024-03-09T14:05:09Z",)"
      << R"("reason":"Finished","clicks":1,"actions":1,"meanLateUs":0,"p95LateUs":0,"maxLateUs":0},)"
      << R"({"kind":"clicker","name":"good","started":"2024-03-09T14:05:07Z","ended":"2024-03-09T14:05:09Z",)"
      << R"("reason":"Finished","clicks":1,"actions":1,"meanLateUs":0,"p95LateUs":0,"maxLateUs":0}])";
  }
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"TZ", "UTC"}};
  Ran json = RunTool({"history", "--json"}, env);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err,
            "history: entry 2 of 2 (keys run \"bad\") cannot be written as JSON: json: error calling MarshalJSON "
            "for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]\n");
  // The newest entry alone is fine; the table shows both.
  Ran one = RunTool({"history", "--json", "--limit", "1"}, env);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Member(one.out, "0.name"), "\"good\"") << one.out;
  EXPECT_EQ(RunTool({"history"}, env).status, 0);
}

// A profile whose time JSON cannot carry is named, and the list is not printed as if the others
// were all there is; the table shows them all.
TEST(Tools, ProfilesJsonNamesTheProfileItCannotWrite) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  MakeDataFolder(d.path + "/data",
                 R"([{"id":"p1","name":"Fast","kind":"clicker","updatedAt":"2024-03-09T14:05:00Z"},)"
                 R"({"id":"p2","name":"Far \"east\"","kind":"keys","updatedAt":"2024-03-08T10:00:00+24:00"}])");
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"TZ", "UTC"}};
  Ran json = RunTool({"profiles", "--json"}, env);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err,
            "profiles: profile 2 of 2 (id \"p2\", name \"Far \\\"east\\\"\") cannot be written as JSON: json: error "
            "calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]\n");
  Ran table = RunTool({"profiles"}, env);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("p2  "), std::string::npos) << table.out;
}

// Profiles the engine cannot use (a kind from a newer app, one without an id) are named by every
// engine that reads the file: the profiles tool and the run tool on standard error (which says
// why such a profile cannot run), serve mode in its log. Neither is listed, and their bytes stay
// in the data folder however often serve mode saves and deletes others. Before, they were
// dropped without a word, run said only that there was no such profile, and the first save
// wrote the file without them.
TEST(Tools, ProfilesTheEngineCannotUseAreNamedAndKept) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  const std::string capital =
      "{\"id\":\"cap\",\"name\":\"Capital\",\"kind\":\"Clicker\",\n    \"clicker\": {\"intervalSecs\": 2}}";
  const std::string nameless = R"({"kind":"keys" , "keys":{"usage":4}})";
  const std::string file = R"([{"id":"f1","name":"Fast","kind":"clicker","updatedAt":"2024-03-09T14:05:00Z"},)" +
                           std::string("\n  ") + capital + ",\n  " + nameless + "]";
  MakeDataFolder(d.path + "/data", file);
  const std::string warnings =
      "warn: profiles.json: profile 2 of 3 (id \"cap\", name \"Capital\"): unknown kind \"Clicker\" (cannot be "
      "used; kept in the file unchanged)\n"
      "warn: profiles.json: profile 3 of 3: no id (cannot be used; kept in the file unchanged)\n";
  std::map<std::string, std::string> env{
      {"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}, {"TZ", "UTC"}};

  Ran prof = RunTool({"profiles"}, env);
  EXPECT_EQ(prof.status, 0) << prof.err;
  EXPECT_EQ(prof.out,
            "ID  NAME  KIND     CHANGED           \n"
            "f1  Fast  clicker  2024-03-09 14:05  \n");
  EXPECT_EQ(prof.err, warnings);
  Ran run = RunTool({"run", "capital"}, env);
  EXPECT_EQ(run.status, 1);
  // Among the input helper's own lines.
  EXPECT_NE(run.err.find(warnings + "run: profile \"capital\" cannot run: unknown kind \"Clicker\"\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(d.path + "/data/profiles.json"), file);  // the tools write nothing

  {
    Proc p({"serve", "--stdio"}, NoHelper(d));
    const std::string list = Member(p.Call("profiles.list"), "result");
    EXPECT_EQ(Member(list, "0.id"), "\"f1\"") << list;
    EXPECT_EQ(Member(list, "1"), "<missing>") << list;
    const std::string saved = p.Call("profiles.save", R"({"profile":{"name":"Slow","kind":"keys"}})");
    const std::string id = Member(saved, "result.id");
    ASSERT_NE(id, "<missing>") << saved;
    EXPECT_EQ(Member(p.Call("profiles.save", R"({"profile":{"id":"f1","name":"Faster","kind":"clicker"}})"),
                     "result.name"),
              "\"Faster\"");
    EXPECT_EQ(Member(p.Call("profiles.save", R"({"profile":{"id":"cap","name":"Capital","kind":"clicker"}})"),
                     "result.id"),
              "\"cap\"");
    EXPECT_EQ(Member(p.Call("profiles.delete", R"({"id":)" + id + "}"), "result"), R"({"ok":true})");
    EXPECT_EQ(Member(p.Call("profiles.delete", R"({"id":"cap"})"), "result"), R"({"ok":true})");
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 0);
    for (const std::string_view w : {"[warn] profiles.json: profile 2 of 3 (id \"cap\", name \"Capital\"): unknown kind",
                                     "[warn] profiles.json: profile 3 of 3: no id"}) {
      EXPECT_NE(p.Stderr().find(w), std::string::npos) << p.Stderr();
    }
  }
  const std::string after = ReadFile(d.path + "/data/profiles.json");
  auto doc = common::json::Document::Parse(after);
  ASSERT_TRUE(doc.ok()) << after;
  ASSERT_EQ(doc->Root().Size(), 3u) << after;
  EXPECT_EQ(Member(after, "0.name"), "\"Faster\"");
  EXPECT_EQ(doc->Root().At(1).Raw(), capital);
  EXPECT_EQ(doc->Root().At(2).Raw(), nameless);
  // The next engine names them again.
  EXPECT_EQ(RunTool({"profiles"}, env).err, warnings);
}

TEST(Tools, BadCommandLinesExitWithTwo) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/absent"}};
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a prefix of standard error
  };
  const Case cases[] = {
      {{"bench", "--seconds", "0"}, "bench: --interval must be positive and --seconds 0..3600\n"},
      {{"bench", "--interval=0"}, "bench: --interval must be positive and --seconds 0..3600\n"},
      {{"bench", "--seconds", "3601"}, "bench: --interval must be positive and --seconds 0..3600\n"},
      {{"bench", "--interval", "fast"}, "invalid value \"fast\" for flag -interval: time: invalid duration \"fast\"\n"},
      {{"bench", "-h"}, "Usage of bench:\n  -interval duration\n    \ttime between clicks (default 1ms)\n"},
      {{"history", "--limit", "x"}, "invalid value \"x\" for flag -limit: parse error\n"},
      // Flag values read as Go reads them: no hexadecimal decimal without an exponent, no NaN
      // with a sign, no stray separators, no leading blank of any kind.
      {{"bench", "--seconds", "0x10"}, "invalid value \"0x10\" for flag -seconds: parse error\n"},
      {{"bench", "--seconds=+nan"}, "invalid value \"+nan\" for flag -seconds: parse error\n"},
      {{"bench", "--seconds", "1__0"}, "invalid value \"1__0\" for flag -seconds: parse error\n"},
      {{"bench", "--seconds", "\v1"}, "invalid value \"\\v1\" for flag -seconds: parse error\n"},
      {{"history", "--limit", "1__0"}, "invalid value \"1__0\" for flag -limit: parse error\n"},
      {{"history", "--nope"}, "flag provided but not defined: -nope\n"},
      {{"history", "--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error\n"},
      {{"run"}, "usage: tapmilld run <profile> [--json]\n"},
      {{"run", "a", "b"}, "usage: tapmilld run <profile> [--json]\n"},
      {{"run", "--limit"}, "flag provided but not defined: -limit\n"},
      {{"import", "--dravle", "x.dravle", "--json"}, "import: --dravle needs --out\n"},
  };
  for (const Case& c : cases) {
    Ran r = RunTool(c.args, env);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Tools, RunFailuresAndImport) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  MakeDataFolder(d.path + "/data", R"([{"id":"a1","name":"fast","kind":"clicker"},{"id":"a2","name":"FAST","kind":"clicker"}])");
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}};
  Ran amb = RunTool({"run", "Fast"}, env);
  EXPECT_EQ(amb.status, 1);
  EXPECT_NE(amb.err.find("run: 2 profiles are called \"Fast\": use the id\n"), std::string::npos) << amb.err;
  Ran none = RunTool({"run", "--", "--json"}, env);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("run: no profile \"--json\" (tapmilld profiles lists them)\n"), std::string::npos) << none.err;

  Ran nohelper = RunTool({"run", "a1"}, {{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", "/no/helper"}});
  EXPECT_EQ(nohelper.status, 1);
  EXPECT_EQ(nohelper.err.rfind("run: ", 0), 0u) << nohelper.err;

  Ran missing = RunTool({"import", "--prefs", d.path + "/none.plist"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "import: the Corvel Tapmill's preferences were not found\n");

  Ran unreadable = RunTool({"import", "--dravle", d.path + "/none.dravle", "--out", d.path + "/o.tapreel"}, env);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err.rfind("import: open ", 0), 0u) << unreadable.err;
}

TEST(Tools, ImportReadsWhileTheAppRunsAndApplyIsRefusedThen) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  const std::string prefs = std::string(TAPMILL_SOURCE_DIR) + "/engines/tapmill/importer/testdata/prefs.xml";
  TempDir d;
  std::map<std::string, std::string> env = NoHelper(d);
  Proc app({"serve", "--stdio"}, env);
  ASSERT_EQ(Member(app.Call("ping"), "result"), "\"pong\"");
  const std::string before = ReadFile(d.path + "/data/settings.json");

  Ran read = RunTool({"import", "--prefs", prefs}, env);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out.rfind("clicker: every ", 0), 0u) << read.out;
  Ran json = RunTool({"import", "--json", "--prefs=" + prefs}, env);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind(R"({"clicker":{)", 0), 0u) << json.out;

  Ran busy = RunTool({"import", "--apply", "--prefs", prefs}, env);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("import: QV Tapmill is running and would save its own settings over the imported ones. "
                          "Quit it (closing its window may leave it running), then run the import again.\n"),
            std::string::npos)
      << busy.err;
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(ReadFile(d.path + "/data/settings.json"), before);

  app.CloseInput();
  app.RestOfOutput();
  ASSERT_EQ(app.Wait(), 0);
  Ran applied = RunTool({"import", "--apply", "--prefs", prefs}, env);
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out.substr(applied.out.size() - 9), "imported\n");
  EXPECT_NE(ReadFile(d.path + "/data/settings.json").find(R"("imported": true)"), std::string::npos);
}

TEST(Tools, ARunOfASavedProfileThroughTheRealHelper) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  MakeDataFolder(d.path + "/data", DemoProfile(8, 5));
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}};
  Ran r = RunTool({"run", "demo"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Demo: Repeat count reached after ", 0), 0u) << r.out << r.err;
  EXPECT_NE(r.out.find(", 8 clicks (lateness mean "), std::string::npos) << r.out;
  Ran json = RunTool({"run", "--json", "d1"}, env);
  EXPECT_EQ(json.status, 0) << json.err;
  // The run happens; the result line meets a closed pipe.
  Ran piped = RunTool({"run", "d1"}, env, Stdout::kClosedPipe);
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("run: the result could not be written: write /dev/stdout: broken pipe\n"),
            std::string::npos)
      << piped.err;
  EXPECT_EQ(Member(json.out, "clicks"), "8") << json.out;
  Ran hist = RunTool({"history", "--json", "--limit", "0x1"}, env);
  // --limit 0x1: one entry, the newest.
  EXPECT_EQ(hist.out.rfind(R"([{"kind":"clicker","name":"Demo",)", 0), 0u) << hist.out;
  EXPECT_EQ(hist.out.find(R"("kind")", 10), std::string::npos) << hist.out;
}

// In a zone 24 hours east of UTC the run's history entry holds times JSON cannot carry: run --json
// names the run and fails instead of printing null with status 0. The text form still reports.
TEST(Tools, RunJsonNamesTheEntryItCannotWrite) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  MakeDataFolder(d.path + "/data", DemoProfile(3, 5));
  std::map<std::string, std::string> env{
      {"CLICKER_DATA", d.path + "/data"}, {"CLICKER_INPUT_HELPER", kHelper}, {"TZ", "ABC-24"}};
  Ran json = RunTool({"run", "--json", "d1"}, env);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("run: the history entry (clicker run \"Demo\") cannot be written as JSON: json: error "
                          "calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range "
                          "[0,23]\n"),
            std::string::npos)
      << json.err;
  Ran text = RunTool({"run", "d1"}, env);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Demo: Repeat count reached after ", 0), 0u) << text.out << text.err;
}

// A simulated desktop file the helper cannot use is reported on the run tool's standard error,
// where the person running it looks; the run goes on over the default desktop.
TEST(Tools, ARunReportsASimulatedDesktopFileTheHelperCannotUse) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  MakeDataFolder(d.path + "/data", DemoProfile(3, 5));
  const std::string unparsable = d.path + "/desktop.json";
  std::ofstream(unparsable) << R"({"displays": [)";
  const struct {
    std::string desktop;
    std::string problem;
  } cases[] = {
      {d.path + "/none.json", "open " + d.path + "/none.json: no such file or directory"},
      {d.path, "read " + d.path + ": is a directory"},
      {unparsable, unparsable + ": unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Ran r = RunTool({"run", "demo"}, {{"CLICKER_DATA", d.path + "/data"},
                                      {"CLICKER_INPUT_HELPER", kHelper},
                                      {"TAPMILL_SIM_DESKTOP", c.desktop}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Demo: Repeat count reached after ", 0), 0u) << r.out << r.err;
    EXPECT_NE(r.err.find("warn: input helper: simulated desktop: " + c.problem + "; using the default desktop\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(Tools, AnInterruptStopsARunWhichStillReportsWithStatusZero) {
  if (SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  MakeDataFolder(d.path + "/data", R"([{"id":"l1","name":"Long","kind":"clicker","clicker":)" + std::string(kLongClicker) + "}]");
  const std::string journal = d.path + "/journal";
  Proc p({"run", "long"}, {{"CLICKER_DATA", d.path + "/data"},
                           {"CLICKER_INPUT_HELPER", kHelper},
                           {"TAPMILL_SIM_JOURNAL", journal}});
  p.CloseInput();
  // The simulated desktop's journal shows the first posted click: the run is under way.
  for (int i = 0; i < 6000 && ReadFile(journal).find(R"("fx":"post")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadFile(journal).find(R"("fx":"post")"), std::string::npos) << "no click was posted";
  ::kill(p.Pid(), SIGINT);
  const std::string out = p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(out.rfind("Long: Stopped after ", 0), 0u) << out << p.Stderr();
  EXPECT_NE(out.find(" clicks (lateness mean "), std::string::npos) << out;
  Ran hist = RunTool({"history", "--json"}, {{"CLICKER_DATA", d.path + "/data"}});
  EXPECT_EQ(Member(hist.out, "0.reason"), "\"Stopped\"") << hist.out;
}

TEST(Tools, ImportConvertsALegacyRecordingIntoAFile) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  const std::string in = d.path + "/a.dravle";
  {
    std::ofstream f(in);
    f << R"({"version": 1, "events": [)"
      << R"({"kind": "mouseMove", "delayMs": 5, "x": 10.5, "y": 20},)"
      << R"({"kind": "tap", "delayMs": 3},)"
      << R"({"kind": "keyDown", "keyCode": 0, "delayMs": 2}]})";
  }
  const std::string out = d.path + "/b.tapreel";
  // An existing file is overwritten in place: longer old content must not survive.
  {
    std::ofstream f(out);
    f << std::string(10000, 'x');
  }
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  // --json does not apply to this branch: the summary stays text.
  Ran r = RunTool({"import", "--dravle", in, "--out", out, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2 events written to " + out + "\n");
  EXPECT_EQ(r.err, "warning: event 2: unknown kind \"tap\"; dropped\n");
  const std::string text = ReadFile(out);
  EXPECT_EQ(text.rfind("{\n  \"format\": \"tapreel\",\n  \"version\": 2,\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"kind\": \"keyDown\""), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // written in place, so its mode stays

  const std::string fresh = d.path + "/c.tapreel";
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(RunTool({"import", "--out=" + fresh, "--dravle=" + in}).status, 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // The same recording apart from its creation time.
  auto without_created = [](std::string t) {
    const size_t at = t.find("  \"createdAt\"");
    if (at != std::string::npos) t.erase(at, t.find('\n', at) + 1 - at);
    return t;
  };
  EXPECT_EQ(without_created(ReadFile(fresh)), without_created(text));

  // A file the converter refuses, and an output that cannot be made.
  {
    std::ofstream f(d.path + "/v2.dravle");
    f << R"({"version": 2, "events": []})";
  }
  Ran refused = RunTool({"import", "--dravle", d.path + "/v2.dravle", "--out", d.path + "/d.tapreel"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "import: .dravle: version 2 is not 1\n");
  EXPECT_EQ(refused.out, "");
  Ran no_dir = RunTool({"import", "--dravle", in, "--out", d.path + "/none/e.tapreel"});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "warning: event 2: unknown kind \"tap\"; dropped\nimport: open " + d.path +
                            "/none/e.tapreel: no such file or directory\n");
}

// profiles watches for a broken pipe and says so; history, bench and import keep the default
// effect of SIGPIPE (the process ends), and report every other failed write with status 1.
TEST(Tools, OutputThatCannotBeWritten) {
  if (SkipWithoutProgram()) GTEST_SKIP() << "no " << kEngine;
  TempDir d;
  const std::string prefs = std::string(TAPMILL_SOURCE_DIR) + "/engines/tapmill/importer/testdata/prefs.xml";
  const std::string dravle = d.path + "/a.dravle";
  {
    std::ofstream f(dravle);
    f << R"({"version": 1, "events": [{"kind": "mouseMove", "delayMs": 5, "x": 10, "y": 20}]})";
  }
  std::map<std::string, std::string> env{{"CLICKER_DATA", d.path + "/absent"}};
  struct Case {
    std::vector<std::string> args;
    Stdout how;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"profiles"}, Stdout::kClosedPipe, 1, "profiles: the list could not be written: write /dev/stdout: broken pipe\n"},
      {{"profiles", "--json"}, Stdout::kDevFull, 1,
       "profiles: the list could not be written: write /dev/stdout: no space left on device\n"},
      {{"history"}, Stdout::kDevFull, 1,
       "history: the list could not be written: write /dev/stdout: no space left on device\n"},
      {{"history", "--json"}, Stdout::kClosedPipe, 128 + SIGPIPE, ""},
      {{"bench", "--json", "--seconds", "0.05"}, Stdout::kDevFull, 1,
       "bench: the result could not be written: write /dev/stdout: no space left on device\n"},
      {{"bench", "--json", "--seconds", "0.05"}, Stdout::kClosedPipe, 128 + SIGPIPE, ""},
      {{"import", "--prefs", prefs}, Stdout::kDevFull, 1,
       "import: the result could not be written: write /dev/stdout: no space left on device\n"},
      {{"import", "--prefs", prefs, "--json"}, Stdout::kDevFull, 1,
       "import: the result could not be written: write /dev/stdout: no space left on device\n"},
      {{"import", "--dravle", dravle, "--out", d.path + "/out.tapreel"}, Stdout::kDevFull, 1,
       "import: the result could not be written: write /dev/stdout: no space left on device\n"},
  };
  for (const Case& c : cases) {
    Ran r = RunTool(c.args, env, c.how);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << static_cast<int>(c.how) << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace tapmill::service
