// Process tests of helper-timed runs: the engine program with the real input helper over the
// simulated desktop. Each asserts the road a run took as well as how it ended: the run record's
// "remote", and in the desktop's journal the posting sessions (the posting thread asks for its
// time-constraint policy once per session) and the thread that posted each event.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/tapmill/service/process_rig_test.h"
#include "helper/platform/sim_control_client_test.h"

namespace tapmill::service {
namespace {

using helper::platform::testing::ControlClient;

// The helper's timed-posting thread; everything else it posts comes from its request handling.
constexpr char kPostingThread[] = "qv-input.sched";

// What the simulated desktop's journal shows from byte `from` on.
struct Road {
  int sessions = 0;                   // posting sessions the helper ran
  std::map<std::string, int> timed;   // events posted by the posting thread, by type
  std::map<std::string, int> direct;  // events posted any other way (inject, releases), by type
  int Timed(const std::string& type) const { return timed.count(type) ? timed.at(type) : 0; }
  int Direct(const std::string& type) const { return direct.count(type) ? direct.at(type) : 0; }
  int AllDirect() const {
    int n = 0;
    for (const auto& [type, count] : direct) n += count;
    return n;
  }
};

// Calls `fn` with each whole line of the journal's text from byte `from` on, parsed.
template <class Fn>
void ForEachJournalLine(const std::string& journal, size_t from, Fn fn) {
  size_t start = from;
  while (start < journal.size()) {
    size_t nl = journal.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    auto doc = common::json::Document::Parse(journal.substr(start, nl - start));
    start = nl + 1;
    if (doc.ok()) fn(doc->Root());
  }
}

Road ReadRoad(const std::string& journal, size_t from = 0) {
  Road r;
  ForEachJournalLine(journal, from, [&r](const common::json::Value& v) {
    const std::string_view fx = v.Find("fx").Str();
    if (fx == "realtime") ++r.sessions;
    if (fx != "post") return;
    const std::string type(v.Find("type").Str());
    if (v.Find("thread").Str() == kPostingThread) {
      ++r.timed[type];
    } else {
      ++r.direct[type];
    }
  });
  return r;
}

std::string RoadText(const Road& r) {
  std::string s = "sessions " + std::to_string(r.sessions) + "; timed:";
  for (const auto& [t, n] : r.timed) s += " " + t + "=" + std::to_string(n);
  s += "; direct:";
  for (const auto& [t, n] : r.direct) s += " " + t + "=" + std::to_string(n);
  return s;
}

// A run wholly timed by the helper: `sessions` posting sessions, `count` of each of `down` and
// `up` posted by the posting thread, and nothing posted any other way.
void ExpectTimedByTheHelper(const Road& road, int sessions, const std::string& down, const std::string& up,
                            int count) {
  EXPECT_EQ(road.sessions, sessions) << RoadText(road);
  EXPECT_EQ(road.Timed(down), count) << RoadText(road);
  EXPECT_EQ(road.Timed(up), count) << RoadText(road);
  EXPECT_EQ(road.AllDirect(), 0) << RoadText(road);
}

// Waits (up to a minute: sanitizer builds are slow) until `ready` holds for the journal's text.
template <class Pred>
bool WaitForJournal(const std::string& journal, Pred ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready(ReadFile(journal))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The engine's child processes (its input helper).
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(ReadFile(task + "/" + e->d_name + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

bool SkipWithoutPrograms() { return SkipWithoutProgram() || ::access(kHelper.c_str(), X_OK) != 0; }

// A serve-mode engine with the real helper, its journal and its control socket.
struct Served {
  TempDir d;
  std::string journal = d.path + "/journal";
  std::string control = d.path + "/control";
  Proc p;

  // `env` adds to the engine's environment or overrides it.
  explicit Served(const std::map<std::string, std::string>& env = {}) : p({"serve", "--stdio"}, Env(env)) {}
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> all{{"CLICKER_DATA", d.path + "/data"},
                                           {"CLICKER_INPUT_HELPER", kHelper},
                                           {"TAPMILL_SIM_JOURNAL", journal},
                                           {"TAPMILL_SIM_CONTROL", control}};
    for (const auto& [k, v] : extra) all[k] = v;
    return all;
  }

  // Starts a run; answers the start's reply.
  std::string Start(const std::string& method, const std::string& params) {
    std::string r = p.Call(method, params);
    EXPECT_EQ(Member(r, "error"), "<missing>") << method << " " << params << ": " << r << p.Stderr();
    return r;
  }
  // Runs to its end a run that must take the helper's timed posting (`remote`) or not, and end
  // without an error; answers where the journal stood before it started.
  size_t RunToTheEnd(const std::string& method, const std::string& params, bool remote) {
    const size_t from = JournalSize();
    std::string r = Start(method, params);
    EXPECT_EQ(Member(r, "result.remote"), remote ? "true" : "<missing>") << r;
    std::string fin = p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.error"), "<missing>") << fin << p.Stderr();
    return from;
  }
  size_t JournalSize() { return ReadFile(journal).size(); }
  Road RoadSince(size_t from) { return ReadRoad(ReadFile(journal), from); }
  void Close() {
    p.CloseInput();
    p.RestOfOutput();
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  }
};

// A clicker at a fixed point far from the corners: `count` left clicks every `ms`.
std::string Clicker(int count, int ms, const std::string& extra = "") {
  return R"({"save":false,"settings":{"intervalMillis":)" + std::to_string(ms) +
         R"(,"repeatMode":"times","repeatCount":)" + std::to_string(count) +
         R"(,"cursorMode":"fixed","fixedX":300,"fixedY":300)" + extra + "}}";
}

TEST(HelperTimed, AClickerRunInServeModeIsPostedByTheHelperOnceEach) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  std::string r = s.Start("clicker.start", Clicker(50, 4));
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  std::string fin = s.p.Event("run.finished");
  EXPECT_EQ(Member(fin, "data.reason"), "\"Repeat count reached\"") << fin << s.p.Stderr();
  EXPECT_EQ(Member(fin, "data.stats.clicks"), "50") << fin;
  Road road = s.RoadSince(0);
  ExpectTimedByTheHelper(road, 1, "leftMouseDown", "leftMouseUp", 50);
  s.Close();
}

// Clicker, key and playback runs take the helper's timed posting unless they need human-like
// paths or typed text, which the engine times itself.
TEST(HelperTimed, EachKindOfRunTakesItsRoad) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  std::string set = s.p.Call(
      "recording.set", R"({"recording":{"events":[)"
                       R"({"kind":"mouseDown","button":"left","delayMs":5,"x":310,"y":320,"clicks":1},)"
                       R"({"kind":"mouseUp","button":"left","delayMs":5,"x":310,"y":320,"clicks":1},)"
                       R"({"kind":"keyDown","usage":4,"delayMs":5},{"kind":"keyUp","usage":4,"delayMs":5}]}})");
  ASSERT_EQ(Member(set, "error"), "<missing>") << set;
  struct Case {
    std::string name, method, params;
    bool remote;
    std::string down, up;  // the event types that must each be posted `count` times
    int count;
  };
  const std::vector<Case> cases = {
      {"keys", "keys.start",
       R"({"save":false,"settings":{"usage":4,"intervalMillis":5,"repeatMode":"times","repeatCount":20}})", true,
       "keyDown", "keyUp", 20},
      {"playback", "playback.start", R"({"id":"current","settings":{"playbackRepeatCount":3}})", true,
       "leftMouseDown", "leftMouseUp", 3},
      {"human-like clicker", "clicker.start", Clicker(5, 20, R"(,"humanPath":true)"), false, "leftMouseDown",
       "leftMouseUp", 5},
      {"typed text", "keys.start",
       R"({"save":false,"settings":{"text":"ab","intervalMillis":5,"repeatMode":"times","repeatCount":2}})", false,
       "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = s.RunToTheEnd(c.method, c.params, c.remote);
    Road road = s.RoadSince(from);
    if (c.remote) {
      ExpectTimedByTheHelper(road, 1, c.down, c.up, c.count);
    } else {
      EXPECT_EQ(road.sessions, 0) << RoadText(road);
      EXPECT_TRUE(road.timed.empty()) << RoadText(road);
      EXPECT_GT(road.AllDirect(), 0) << RoadText(road);
      if (!c.down.empty()) {
        EXPECT_EQ(road.Direct(c.down), c.count) << RoadText(road);
        EXPECT_EQ(road.Direct(c.up), c.count) << RoadText(road);
      }
    }
  }
  s.Close();
}

// The keys and media keys the journal shows from byte `from` on, in the order they reached the
// desktop ("Option down", "A up", "Volume Up down": a media key of key type 0), and the thread
// that posted each.
struct KeyTrail {
  std::vector<std::string> keys;
  std::vector<std::string> roads;  // "timed", or the name of the thread that posted the event
};

KeyTrail ReadKeyTrail(const std::string& journal, size_t from) {
  static const std::map<int64_t, std::string> kNames = {{0, "A"}, {58, "Option"}};
  KeyTrail t;
  ForEachJournalLine(journal, from, [&t](const common::json::Value& v) {
    if (v.Find("fx").Str() != "post") return;
    const std::string_view type = v.Find("type").Str();
    std::string key;
    if (type == "keyDown" || type == "keyUp") {
      const int64_t vk = v.Find("fields").Find("9").Int64().value_or(-1);
      key = kNames.count(vk) ? kNames.at(vk) : "vk " + std::to_string(vk);
      key += type == "keyDown" ? " down" : " up";
    } else if (type == "systemDefined") {
      const int64_t data1 = v.Find("data1").Int64().value_or(-1);
      key = (data1 >> 16) == 0 ? "Volume Up" : "media " + std::to_string(data1 >> 16);
      key += (data1 & 0xff00) == 0xA00 ? " down" : " up";
    } else {
      return;
    }
    t.keys.push_back(std::move(key));
    const std::string_view thread = v.Find("thread").Str();
    t.roads.emplace_back(thread == kPostingThread ? "timed" : std::string(thread));
  });
  return t;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& e : list) s += (s.empty() ? "" : ", ") + e;
  return s;
}

// `cycle` repeated `times` times.
std::vector<std::string> Repeated(const std::vector<std::string>& cycle, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), cycle.begin(), cycle.end());
  return out;
}

// A media key keeps its place among the keys around it on either road: the helper posts it on
// its main thread, but the request or the timed item that carries it is done only once it is on
// the desktop. Each run repeats its keys back to back, where a media key posted late would land
// after the keys that follow it.
TEST(HelperTimed, MediaKeysReachTheDesktopInTheirPlace) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  constexpr int kCycles = 5;
  struct Case {
    std::string name, method, params;
    bool remote;
    std::vector<std::string> cycle;
  };
  const std::vector<Case> cases = {
      // Volume Up (usage 0x80) held with left Option (0x10), timed by the helper.
      {"key run of Option + Volume Up", "keys.start",
       R"({"save":false,"settings":{"usage":128,"mods":16,"intervalMillis":1,"repeatMode":"times","repeatCount":)" +
           std::to_string(kCycles) + "}}",
       true,
       {"Option down", "Volume Up down", "Volume Up up", "Option up"}},
      // A macro's keys are injected one request after another.
      {"macro of Volume Up, then Option-A", "macro.run",
       R"({"id":"","macro":{"name":"Media","repeat":)" + std::to_string(kCycles) +
           R"(,"steps":[{"op":"key","usage":128},{"op":"key","usage":4,"mods":16}]}})",
       false,
       {"Volume Up down", "Volume Up up", "Option down", "A down", "A up", "Option up"}},
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = s.RunToTheEnd(c.method, c.params, c.remote);
    const std::vector<std::string> want = Repeated(c.cycle, kCycles);
    // Everything the run posted is on the desktop when it has finished; a media key that still
    // comes later is waited for, so that the order, not a count, is what fails.
    EXPECT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) {
      return ReadKeyTrail(j, from).keys.size() >= want.size();
    }));
    const KeyTrail t = ReadKeyTrail(ReadFile(s.journal), from);
    EXPECT_EQ(Joined(t.keys), Joined(want));
    // The road: Option and A by the posting thread in a timed run, by the request reader in the
    // macro; the media keys by the main thread in both.
    for (size_t i = 0; i < t.keys.size(); ++i) {
      const bool media = t.keys[i].rfind("Volume Up", 0) == 0;
      if (media) {
        EXPECT_NE(t.roads[i], "timed") << i << ": " << t.keys[i];
        EXPECT_EQ(t.roads[i].find(".stdin"), std::string::npos) << i << ": " << t.keys[i];
      } else if (c.remote) {
        EXPECT_EQ(t.roads[i], "timed") << i << ": " << t.keys[i];
      } else {
        EXPECT_NE(t.roads[i].find(".stdin"), std::string::npos) << i << ": " << t.keys[i] << " by " << t.roads[i];
      }
    }
  }
  s.Close();
}

// The Volume Up presses and releases of a key trail, and whether they pair up: they alternate,
// a press first, so that no release comes without its press and no press is left without its
// release but the last.
struct MediaPairs {
  int presses = 0, releases = 0;
  bool alternate = true;
  std::string Text() const {
    return std::to_string(presses) + " presses, " + std::to_string(releases) + " releases" +
           (alternate ? "" : ", out of turn");
  }
};

MediaPairs PairsOf(const KeyTrail& t) {
  MediaPairs m;
  for (const std::string& k : t.keys) {
    if (k == "Volume Up down") {
      m.alternate = m.alternate && m.presses == m.releases;
      ++m.presses;
    } else if (k == "Volume Up up") {
      m.alternate = m.alternate && m.presses == m.releases + 1;
      ++m.releases;
    }
  }
  return m;
}

// A key run of Volume Up (usage 0x80) every `ms`: `count` presses, or until stopped (0).
std::string VolumeUpRun(int ms, int count) {
  return R"({"save":false,"settings":{"usage":128,"intervalMillis":)" + std::to_string(ms) +
         (count > 0 ? R"(,"repeatMode":"times","repeatCount":)" + std::to_string(count)
                    : std::string(R"(,"repeatMode":"untilStopped")")) +
         "}}";
}

// Stalls the helper's main thread for `ms` from now: the next read of the session, which the
// main thread makes at once for the notification, answers that late.
void StallMainThread(ControlClient& ctl, int ms) {
  ASSERT_EQ(ctl.Do(R"({"do":"desktop","set":{"sessionStallMs":)" + std::to_string(ms) + "}}"), "ok");
  ASSERT_EQ(ctl.Do(R"({"do":"notify","name":"NSWorkspaceSessionDidBecomeActiveNotification"})"), "ok");
}

// How many of the engine's log lines (its standard error) hold `text`.
int LogLines(const std::string& stderr_text, const std::string& text) {
  int n = 0;
  for (size_t p = stderr_text.find(text); p != std::string::npos; p = stderr_text.find(text, p + text.size())) ++n;
  return n;
}

// Stops that land in a burst of media keys (Volume Up every 1 ms, the stop after some 200 of
// them) leave no media key down: a stop that catches a press on its way to the helper's main
// thread either gives it up, never to be posted, or lets go of it before the run ends. Before,
// 3 stops of these 10 left Volume Up down. Every press on the desktop is counted, and only those.
TEST(HelperTimed, StopsInABurstOfMediaKeysLeaveNoneDown) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  constexpr int kStops = 10;
  std::string left_down;
  for (int round = 1; round <= kStops; ++round) {
    SCOPED_TRACE("stop " + std::to_string(round));
    const size_t from = s.JournalSize();
    std::string r = s.Start("keys.start", VolumeUpRun(1, 0));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return ReadKeyTrail(j, from).keys.size() >= 200; }))
        << "no burst of media keys";
    EXPECT_EQ(Member(s.p.Call("run.stop"), "error"), "<missing>");
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
    // The helper lets go of what it held before its session's end, and so before the run's, but
    // waits for its main thread only a bounded time: a machine slow enough to exceed it shows the
    // release a moment later.
    MediaPairs m;
    for (int i = 0; i < 300; ++i) {  // 3 s
      m = PairsOf(ReadKeyTrail(ReadFile(s.journal), from));
      if (m.presses == m.releases) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(m.alternate) << m.Text();
    if (m.presses != m.releases) left_down += " " + std::to_string(round);
    EXPECT_EQ(Member(fin, "data.stats.actions"), std::to_string(m.presses)) << fin << m.Text();
  }
  EXPECT_EQ(left_down, "") << "stops that left Volume Up down:" << left_down;
  s.Close();
}

// A media key that the helper's main thread does not take in time (it stalls 1.6 s; the helper
// waits 1 s for it) is given up on the timed road: it is not posted late, out of its place, and
// its release is not posted without it. The run does not count it (it counts as skipped), and the
// engine's log says so once. Before, 39 presses and 40 releases reached the desktop and the run
// counted 40 keys, with nothing logged.
TEST(HelperTimed, AMediaKeyTheHelperCannotPostInTimeIsGivenUpAndTold) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  constexpr int kKeys = 40;
  Served s;
  ControlClient ctl(s.control);
  const size_t from = s.JournalSize();
  std::string r = s.Start("keys.start", VolumeUpRun(100, kKeys));
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return PairsOf(ReadKeyTrail(j, from)).presses >= 5; }));
  StallMainThread(ctl, 1600);
  std::string fin = s.p.Event("run.finished", std::chrono::minutes(1));
  EXPECT_EQ(Member(fin, "data.reason"), "\"Repeat count reached\"") << fin << s.p.Stderr();
  const MediaPairs m = PairsOf(ReadKeyTrail(ReadFile(s.journal), from));
  EXPECT_TRUE(m.alternate) << m.Text();
  EXPECT_EQ(m.presses, m.releases) << m.Text();
  EXPECT_LT(m.presses, kKeys) << "the stall gave no key up: " << m.Text();
  EXPECT_EQ(Member(fin, "data.stats.actions"), std::to_string(m.presses)) << fin << m.Text();
  EXPECT_EQ(Member(fin, "data.stats.skipped"), std::to_string(kKeys - m.presses)) << fin << m.Text();
  s.Close();
  EXPECT_EQ(LogLines(s.p.Stderr(), "[warn] keys run: an action was not posted and counts as skipped: media key not "
                                   "posted: the main thread did not take it in time"),
            1)
      << s.p.Stderr();
}

// A stop while the helper waits for its stalled main thread to take a media key ends the run at
// once: the key, not yet taken, is given up (never posted once the main thread runs again), and
// the session ends without waiting out the helper's 1 s wait for it. Before, the run ended some
// 0.9 s after the stop, counting the key given up.
TEST(HelperTimed, AStopWhileAMediaKeyWaitsForTheHelpersMainThreadEndsTheRunAtOnce) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  ControlClient ctl(s.control);
  const size_t from = s.JournalSize();
  std::string r = s.Start("keys.start", VolumeUpRun(100, 0));
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return PairsOf(ReadKeyTrail(j, from)).presses >= 3; }));
  StallMainThread(ctl, 1600);
  // A press falls due within 100 ms of the stall and waits for the main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(Member(s.p.Call("run.stop"), "error"), "<missing>");
  std::string fin = s.p.Event("run.finished", std::chrono::minutes(1));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
  EXPECT_LT(took.count(), 500) << "the run ended " << took.count() << " ms after the stop";
  // The key given up is never posted, also once the main thread runs again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const MediaPairs m = PairsOf(ReadKeyTrail(ReadFile(s.journal), from));
  EXPECT_TRUE(m.alternate) << m.Text();
  EXPECT_EQ(m.presses, m.releases) << m.Text();
  EXPECT_EQ(Member(fin, "data.stats.actions"), std::to_string(m.presses)) << fin << m.Text();
  s.Close();
  EXPECT_EQ(s.p.Stderr().find("did not take the cancel"), std::string::npos) << s.p.Stderr();
}

// The helper watches a timed session's stop conditions itself; each ends the run with its reason.
TEST(HelperTimed, TheHelpersOwnWatchEndsTheRun) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // The default Stop key of this system: Option-Command-P.
      {"stop key", {R"({"do":"key","vk":35,"flags":1572864})", R"({"do":"key","vk":35,"down":false,"flags":1572864})"},
       "Stopped by the Stop key"},
      {"movement", {R"({"do":"move","dx":120,"dy":0})"}, "Stopped: the mouse moved"},
      // Control-Option-Command-Escape.
      {"failsafe", {R"({"do":"key","vk":53,"flags":1835008})", R"({"do":"key","vk":53,"down":false,"flags":1835008})"},
       "Stopped by the failsafe keys"},
  };
  const std::string signal_file = s.d.path + "/data/stop.signal";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = s.JournalSize();
    const std::string signal_before = ReadFile(signal_file);
    std::string r = s.Start("clicker.start", Clicker(1'000'000, 20));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return ReadRoad(j, from).Timed("leftMouseUp") > 0; }))
        << "no click was posted";
    ControlClient ctl(s.control);
    for (const std::string& cmd : c.commands) ASSERT_EQ(ctl.Do(cmd), "ok") << cmd;
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"" + c.reason + "\"") << fin << s.p.Stderr();
    Road road = s.RoadSince(from);
    EXPECT_EQ(road.sessions, 1) << RoadText(road);
    EXPECT_EQ(road.AllDirect(), 0) << RoadText(road);
    EXPECT_EQ(road.Timed("leftMouseDown"), road.Timed("leftMouseUp")) << RoadText(road);
    // The Stop key and the failsafe keys stop every engine on the data folder: the engine's own
    // handling of the keys rewrites the stop broadcast, which may come after the helper's end of
    // the session (it is waited for, so that it cannot stop the next case's run). Movement stops
    // this run alone.
    std::string signal_after = ReadFile(signal_file);
    if (c.name == "movement") {
      EXPECT_EQ(signal_after, signal_before);
    } else {
      for (int i = 0; i < 6000 && Member(signal_after, "reason") != "\"" + c.reason + "\""; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        signal_after = ReadFile(signal_file);
      }
      EXPECT_NE(signal_after, signal_before);
      EXPECT_EQ(Member(signal_after, "reason"), "\"" + c.reason + "\"") << signal_after;
    }
  }
  s.Close();
}

// A lock pauses a helper-timed run: the helper ends the session, the run waits for the unlock and
// goes on in a new session, and every planned click is posted exactly once.
TEST(HelperTimed, ALockPausesTheRunWhichGoesOnInANewSession) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  std::string r = s.Start("clicker.start", Clicker(150, 10));
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) { return ReadRoad(j).Timed("leftMouseUp") >= 20; }))
      << "no click was posted";
  ControlClient ctl(s.control);
  ASSERT_EQ(ctl.Do(R"({"do":"notify","name":"com.apple.screenIsLocked"})"), "ok");
  for (std::string st;;) {
    st = s.p.Event("run.state");
    ASSERT_FALSE(st.empty()) << s.p.Stderr();
    if (Member(st, "data.state") == "\"paused\"") break;
  }
  const int posted_before_unlock = ReadRoad(ReadFile(s.journal)).Timed("leftMouseDown");
  EXPECT_LT(posted_before_unlock, 150);
  ASSERT_EQ(ctl.Do(R"({"do":"notify","name":"com.apple.screenIsUnlocked"})"), "ok");
  std::string fin = s.p.Event("run.finished");
  EXPECT_EQ(Member(fin, "data.reason"), "\"Repeat count reached\"") << fin << s.p.Stderr();
  EXPECT_EQ(Member(fin, "data.stats.clicks"), "150") << fin;
  Road road = s.RoadSince(0);
  EXPECT_EQ(road.sessions, 2) << RoadText(road);
  EXPECT_EQ(road.Timed("leftMouseDown"), 150) << RoadText(road);
  // The only other event is the helper letting go of a button held when the lock ended its
  // session; the release planned for it is then left out of the next session. Each press is
  // released once.
  EXPECT_EQ(road.AllDirect(), road.Direct("leftMouseUp")) << RoadText(road);
  EXPECT_LE(road.Direct("leftMouseUp"), 1) << RoadText(road);
  EXPECT_EQ(road.Timed("leftMouseUp") + road.Direct("leftMouseUp"), 150) << RoadText(road);
  s.Close();
}

// Waits until the engine has a helper again that answers.
bool HelperBack(Proc& p) {
  for (int i = 0; i < 600; ++i) {
    if (Member(p.Call("cursor.get"), "error") == "<missing>") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Kills the engine's helper in the middle of a helper-timed run: the run ends with the helper-lost
// reason, never with a write error, and the engine has a helper again.
void KillTheHelperInARun(Served& s) {
  std::vector<pid_t> helpers = Children(s.p.Pid());
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
  std::string fin = s.p.Event("run.finished");
  EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped: helper\"") << fin;
  ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
}

// A helper killed in the middle of a helper-timed run ends it with the helper-lost reason, never
// with a write error, and the next helper releases what the lost one held.
TEST(HelperTimed, AKilledHelperEndsTheRunAndTheNextOneReleasesWhatWasHeld) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  // A held button: each press lasts 1.5 s, so the kill lands while the button is down.
  {
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start", Clicker(1000, 2000, R"(,"holdMs":1500)"));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(
        WaitForJournal(s.journal, [&](const std::string& j) { return ReadRoad(j, from).Timed("leftMouseDown") > 0; }))
        << "no press was posted";
    std::vector<pid_t> helpers = Children(s.p.Pid());
    ASSERT_EQ(helpers.size(), 1u);
    const size_t killed_at = s.JournalSize();
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped: helper\"") << fin << s.p.Stderr();
    ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
    // The new helper let go of the button the lost one was holding.
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) {
      return ReadRoad(j, killed_at).Direct("leftMouseUp") > 0;
    })) << RoadText(s.RoadSince(killed_at));
    EXPECT_EQ(s.RoadSince(killed_at).Timed("leftMouseUp"), 0) << RoadText(s.RoadSince(killed_at));
  }
  // Fast runs keep writing to the helper as it dies: the end still reads the same.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("fast run " + std::to_string(round));
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start", Clicker(1'000'000, 1));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(
        WaitForJournal(s.journal, [&](const std::string& j) { return ReadRoad(j, from).Timed("leftMouseUp") > 20; }))
        << "no click was posted";
    ASSERT_NO_FATAL_FAILURE(KillTheHelperInARun(s));
  }
  s.Close();
}

// Bytes waiting in the pipe to process `pid`'s standard input; -1 when it cannot be seen.
int PendingInput(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

// The engine's one input helper, stopped (SIGSTOP) for as long as this lives.
struct StoppedHelper {
  pid_t pid = -1;
  StoppedHelper() = default;
  explicit StoppedHelper(pid_t engine) { Stop(engine); }
  StoppedHelper(const StoppedHelper&) = delete;
  StoppedHelper& operator=(const StoppedHelper&) = delete;
  ~StoppedHelper() { Continue(); }
  // Stops the engine's one helper and waits until it has stopped (a thread running on another
  // core goes on for a moment after the signal is sent); false when there is not exactly one.
  bool Stop(pid_t engine) {
    std::vector<pid_t> helpers = Children(engine);
    if (helpers.size() == 1 && ::kill(helpers[0], SIGSTOP) == 0) pid = helpers[0];
    for (int i = 0; pid > 0 && i < 1000 && !Stopped(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid > 0;
  }
  // The process's state is "stopped".
  static bool Stopped(pid_t p) {
    const std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
  }
  // Lets it go on (it may have been ended already).
  void Continue() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = -1;
  }
};

// Waits (up to a minute) until the pipe to `pid`'s standard input (64 KiB) is nearly full.
bool WaitForAFullPipe(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (PendingInput(pid) > 65536 - 4096) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A helper that stops reading (stopped by a signal) while a run the engine times itself goes on
// does not hold up the run's stop: neither a write waiting for room in the pipe nor a question
// waiting for its answer (the safety checks ask for the pointer) outlasts the stop for long, and
// the run ends as stopped, not with a write error.
TEST(HelperTimed, AHelperThatStopsReadingDoesNotHoldUpTheStopOfALocalRun) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Case {
    std::string name;
    bool checks;  // the corner and movement checks, which ask the helper for the pointer
  };
  for (const Case& c : std::vector<Case>{{"writes only", false}, {"with pointer checks", true}}) {
    SCOPED_TRACE(c.name);
    Served s;
    if (!c.checks) {
      std::string set = s.p.Call("settings.set", R"({"safety":{"cornerFailsafe":false}})");
      ASSERT_EQ(Member(set, "error"), "<missing>") << set;
    }
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start", Clicker(1'000'000, 1,
                                                     c.checks ? R"(,"humanPath":true)"
                                                              : R"(,"humanPath":true,"stopOnMouseMove":false)"));
    EXPECT_EQ(Member(r, "result.remote"), "<missing>") << r;
    ASSERT_TRUE(
        WaitForJournal(s.journal, [&](const std::string& j) { return ReadRoad(j, from).Direct("leftMouseUp") > 0; }))
        << "no click was posted";
    StoppedHelper helper(s.p.Pid());
    ASSERT_GT(helper.pid, 0);
    if (c.checks) {
      // The run is soon waiting for the pointer's position.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      // The engine's writes fill the pipe and then wait for room.
      ASSERT_TRUE(WaitForAFullPipe(helper.pid)) << PendingInput(helper.pid);
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Member(s.p.Call("run.stop"), "result"), R"({"ok":true})");
    std::string fin = s.p.Event("run.finished");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.error"), "<missing>") << fin;
    // The helper counts as hung only after 10 s without an answer, and a question waits 5 s: the
    // stop waits for neither (generous for slow machines).
    EXPECT_LT(took, std::chrono::seconds(4))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    helper.Continue();
    ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
    s.Close();
  }
}

// Presses the journal's text shows from byte `from` on, by any thread.
int PressesIn(const std::string& text, size_t from) {
  const Road r = ReadRoad(text, from);
  return r.Timed("leftMouseDown") + r.Direct("leftMouseDown");
}

// Presses the journal shows from byte `from` on, by any thread.
int Presses(const std::string& journal, size_t from) { return PressesIn(ReadFile(journal), from); }

// One event in the simulated desktop's journal: a posted event or the user's own pointer move.
struct Seen {
  int64_t ns = 0;
  bool user_move = false;  // the user's pointer move reached the system
  std::string type;        // a posted event's type
  double x = 0, y = 0;     // where a posted event put the pointer
  bool timed = false;      // posted by the helper's timed-posting thread
};

std::vector<Seen> ReadSeen(const std::string& journal, size_t from) {
  std::vector<Seen> out;
  ForEachJournalLine(journal, from, [&out](const common::json::Value& v) {
    const std::string_view fx = v.Find("fx").Str();
    Seen e;
    e.ns = static_cast<int64_t>(v.Find("ns").Double().value_or(0));
    if (fx == "tap") {
      // A pointer move (type 5) of the user's own (not the helper's, looped back) that passed.
      const std::string_view verdict = v.Find("verdict").Str();
      if (v.Find("type").Double() != 5.0 || !v.Find("own").IsMissing()) return;
      if (verdict != "passed" && verdict != "untapped") return;
      e.user_move = true;
    } else if (fx == "post") {
      e.type = v.Find("type").Str();
      e.x = v.Find("x").Double().value_or(-1);
      e.y = v.Find("y").Double().value_or(-1);
      e.timed = v.Find("thread").Str() == kPostingThread;
    } else {
      return;
    }
    out.push_back(std::move(e));
  });
  return out;
}

// A helper stopped (SIGSTOP) in the middle of a helper-timed run does not hold up the run's stop,
// whether the pipe to it still has room or is full: run.stop answers at once, the run ends
// "Stopped" soon after, and once the helper is continued nothing of the ended run reaches the
// desktop (a helper that cannot take the cancel in time is ended and restarted).
// A playback of a click and, three seconds later, `moves` pointer moves at once: more than the
// pipe to the helper holds. The engine hands the moves over while the helper has nothing in hand.
std::string ClickThenABurst(int moves) {
  std::string ev = R"({"kind":"mouseDown","button":"left","delayMs":5,"x":300,"y":300,"clicks":1},)"
                   R"({"kind":"mouseUp","button":"left","delayMs":0,"x":300,"y":300,"clicks":1})";
  for (int m = 0; m < moves; ++m) {
    ev += R"(,{"kind":"mouseMove","delayMs":)" + std::string(m == 0 ? "3000" : "0") + R"(,"x":)" +
          std::to_string(300 + m % 7) + R"(,"y":300})";
  }
  return R"({"recording":{"events":[)" + ev + "]}}";
}

TEST(HelperTimed, AStoppedHelperDoesNotHoldUpTheStopOfAHelperTimedRun) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Case {
    int ms;     // a clicker's interval; 0: the playback of a click and a burst of moves
    bool full;  // the engine's writes have filled the pipe to the helper
  };
  for (const Case& c : std::vector<Case>{{5, false}, {1, false}, {0, true}}) {
    SCOPED_TRACE(c.ms > 0 ? std::to_string(c.ms) + " ms clicker, room in the pipe" : "a burst, full pipe");
    Served s;
    const size_t from = s.JournalSize();
    std::string r;
    if (c.ms > 0) {
      r = s.Start("clicker.start", Clicker(1'000'000, c.ms));
    } else {
      std::string set = s.p.Call("recording.set", ClickThenABurst(3000));
      ASSERT_EQ(Member(set, "error"), "<missing>") << set.substr(0, 300);
      r = s.Start("playback.start", R"({"id":"current","settings":{"playbackRepeatCount":1}})");
    }
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) {
      return ReadRoad(j, from).Timed("leftMouseUp") > (c.ms > 0 ? 20 : 0);
    })) << "no click was posted";
    if (c.full) {
      // The helper holds nothing once the engine has the report of the click: the engine hands
      // the burst over while the helper is stopped.
      for (int i = 0; i < 6000 && std::stoi(Member(s.p.Call("run.get"), "result.stats.actions")) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    StoppedHelper helper(s.p.Pid());
    ASSERT_GT(helper.pid, 0);
    if (c.full) {
      // The burst the engine hands over holds more than the pipe: its writes fill the pipe and
      // then wait for room.
      ASSERT_TRUE(WaitForAFullPipe(helper.pid)) << PendingInput(helper.pid);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_LT(PendingInput(helper.pid), 32768);
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Member(s.p.Call("run.stop"), "result"), R"({"ok":true})");
    const auto answered = std::chrono::steady_clock::now() - asked;
    std::string fin = s.p.Event("run.finished");
    const auto ended = std::chrono::steady_clock::now() - asked;
    const int presses_at_end = Presses(s.journal, from);
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.error"), "<missing>") << fin;
    // The stop is answered as soon as it is asked, and the run ends within about 1.5 s: a
    // question to the helper waits 5 s and a write its hang limit of 10 s (generous for slow
    // machines, well below either).
    EXPECT_LT(answered, std::chrono::milliseconds(1000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
    EXPECT_LT(ended, std::chrono::milliseconds(3500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms";
    // Clicks counted never exceed the presses that reached the desktop.
    EXPECT_LE(std::stoi(Member(fin, "data.stats.clicks")), presses_at_end) << fin;
    helper.Continue();
    ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Presses(s.journal, from), presses_at_end) << RoadText(s.RoadSince(from));
    s.Close();
  }
}

// A helper stopped for 150 ms in the middle of a run moves the rest of its session back: the run
// slips once, by that much, and posts every click of its repeat count exactly once, in about the
// time it was planned for plus the stall; its lateness (run.finished and the history) shows the
// stall.
TEST(HelperTimed, ARunWhoseHelperStallsSlipsOnceAndPostsEveryClick) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  const auto started = std::chrono::steady_clock::now();
  std::string r = s.Start("clicker.start", Clicker(1000, 1));
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) { return ReadRoad(j).Timed("leftMouseDown") >= 400; }))
      << "no click was posted";
  std::vector<pid_t> helpers = Children(s.p.Pid());
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(::kill(helpers[0], SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(::kill(helpers[0], SIGCONT), 0);
  std::string fin = s.p.Event("run.finished");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(Member(fin, "data.reason"), "\"Repeat count reached\"") << fin << s.p.Stderr();
  EXPECT_EQ(Member(fin, "data.stats.clicks"), "1000") << fin;
  Road road = s.RoadSince(0);
  ExpectTimedByTheHelper(road, 1, "leftMouseDown", "leftMouseUp", 1000);
  // 1 s of clicks and one slip; a run that planned on the engine's own time once the helper had
  // fallen behind took one click per tick from there (about 30 s). Generous for slow machines.
  EXPECT_LT(took, std::chrono::seconds(10))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Most clicks came after the stall, each late by the helper's shift.
  EXPECT_GE(std::stod(Member(fin, "data.stats.maxLateUs")), 100'000) << fin;
  EXPECT_GE(std::stod(Member(fin, "data.stats.p95LateUs")), 100'000) << fin;
  std::string hist = s.p.Call("history.list");
  EXPECT_GE(std::stod(Member(hist, "result.0.p95LateUs")), 100'000) << hist;
  EXPECT_EQ(Member(hist, "result.0.clicks"), "1000") << hist;
  s.Close();
}

// Keeps every core busy while it lives.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!done_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyCores() {
    done_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// With every core busy the helper falls behind again and again: a time-limited run still posts
// each click it planned exactly once and counts each, and plans (nearly) every click its limit
// allows on the helper's moved timeline (the engine itself may slip a little on a loaded machine).
TEST(HelperTimed, WithEveryCoreBusyATimeLimitedRunPostsEveryClickItPlanned) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  std::string fin;
  {
    BusyCores busy;
    std::string r = s.Start("clicker.start", R"({"save":false,"settings":{"intervalMillis":1,"durationSecs":2,)"
                                             R"("cursorMode":"fixed","fixedX":300,"fixedY":300}})");
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    fin = s.p.Event("run.finished");
  }
  EXPECT_EQ(Member(fin, "data.reason"), "\"Time limit reached\"") << fin << s.p.Stderr();
  Road road = s.RoadSince(0);
  const int presses = road.Timed("leftMouseDown");
  EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(presses)) << fin << RoadText(road);
  EXPECT_EQ(road.Timed("leftMouseUp"), presses) << RoadText(road);
  EXPECT_EQ(road.AllDirect(), 0) << RoadText(road);
  EXPECT_LE(presses, 2000) << RoadText(road);
  EXPECT_GE(presses, 1800) << RoadText(road);
  s.Close();
}

// A stop that races the run's own end leaves one consistent outcome: the run ends by its repeat
// count or as stopped, every click counted was posted once, and nothing more reaches the desktop
// after the run has finished.
TEST(HelperTimed, AStopThatRacesTheEndLeavesOneConsistentOutcome) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  for (int delay_ms = 0; delay_ms <= 60; delay_ms += 6) {
    SCOPED_TRACE("stop after " + std::to_string(delay_ms) + " ms");
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start", Clicker(30, 1));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    EXPECT_EQ(Member(s.p.Call("run.stop"), "error"), "<missing>");
    std::string fin = s.p.Event("run.finished");
    const std::string reason = Member(fin, "data.reason");
    EXPECT_TRUE(reason == "\"Repeat count reached\"" || reason == "\"Stopped\"") << fin << s.p.Stderr();
    const Road at_end = s.RoadSince(from);
    const int presses = at_end.Timed("leftMouseDown");
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(presses)) << fin << RoadText(at_end);
    if (reason == "\"Repeat count reached\"") {
      EXPECT_EQ(presses, 30) << RoadText(at_end);
    }
    EXPECT_LE(presses, 30) << RoadText(at_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Road later = s.RoadSince(from);
    EXPECT_EQ(later.Timed("leftMouseDown"), presses) << RoadText(later);
    // Every press was let go of, by the run or by the helper at the session's end.
    EXPECT_EQ(later.Timed("leftMouseUp") + later.Direct("leftMouseUp"), presses) << RoadText(later);
  }
  s.Close();
}

// Every press a stopped run posted is counted in its history: the reports of what the helper
// posted while the stop's cancel was on its way are kept.
TEST(HelperTimed, EveryPressOfAStoppedRunIsCounted) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  for (const std::string stop : {"run.stop", "stop.all"}) {
    SCOPED_TRACE(stop);
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start", Clicker(1'000'000, 5));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(
        WaitForJournal(s.journal, [&](const std::string& j) { return ReadRoad(j, from).Timed("leftMouseUp") > 10; }))
        << "no click was posted";
    EXPECT_EQ(Member(s.p.Call(stop), "error"), "<missing>");
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
    const Road road = s.RoadSince(from);
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(road.Timed("leftMouseDown"))) << RoadText(road);
    std::string hist = s.p.Call("history.list");
    EXPECT_EQ(Member(hist, "result.0.clicks"), std::to_string(road.Timed("leftMouseDown"))) << hist;
  }
  s.Close();
}

// The left button's presses (true) and releases (false) in the journal from byte `from` on, with
// when they were posted (ns of the monotonic clock), in order.
std::vector<std::pair<int64_t, bool>> LeftButton(const std::string& journal, size_t from) {
  std::vector<std::pair<int64_t, bool>> out;
  for (const Seen& e : ReadSeen(journal, from)) {
    if (e.type == "leftMouseDown" || e.type == "leftMouseUp") out.emplace_back(e.ns, e.type == "leftMouseDown");
  }
  return out;
}

// Nothing of the left button is held: its last event in the journal from `from` on is a release.
bool LeftButtonUp(const std::string& journal, size_t from) {
  const auto b = LeftButton(journal, from);
  return b.empty() || !b.back().second;
}

// When the last event the journal shows was posted (ns of the monotonic clock); -1 for none. Reads
// only the journal's tail: it must be quick enough, in a sanitizer build too, to find a moment
// between two posts.
int64_t LastPostNs(const std::string& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const off_t from = size > static_cast<off_t>(sizeof buf) ? size - static_cast<off_t>(sizeof buf) : 0;
  const ssize_t n = ::pread(fd, buf, sizeof buf, from);
  ::close(fd);
  if (n <= 0) return -1;
  const std::string_view text(buf, static_cast<size_t>(n));
  for (size_t end = text.rfind('\n'); end != std::string_view::npos && end > 0;) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t first = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(first, end - first);
    if (line.find(R"("fx":"post")") != std::string_view::npos) {
      auto doc = common::json::Document::Parse(std::string(line));
      return doc.ok() ? static_cast<int64_t>(doc->Root().Find("ns").Double().value_or(-1)) : -1;
    }
    if (start == std::string_view::npos) break;
    end = start;
  }
  return -1;
}

// Stops the engine's helper (SIGSTOP) between two clicks of a clicker posting one every `ms`, once
// the engine has had the reports of every click the helper posted: what the engine counts can then
// be held against the desktop exactly. (A helper stopped between posting a click and writing its
// report, as a loaded machine may delay the report, takes that report with it: no one can tell
// then whether the click was posted, and it is neither counted nor posted again.) The stop comes
// most of an interval after the last post; one that finds the engine without every report is
// undone and tried again.
bool StopBetweenClicks(Served& s, int ms, StoppedHelper& helper) {
  const int64_t interval = int64_t{ms} * 1'000'000;
  // Found once: looking for it takes long in a sanitizer build.
  const std::vector<pid_t> helpers = Children(s.p.Pid());
  if (helpers.size() != 1) return false;
  const pid_t pid = helpers[0];
  const int64_t deadline = common::MonoNowNs() + 30'000'000'000;
  for (int stops = 0; stops < 40 && common::MonoNowNs() < deadline;) {
    const int64_t last = LastPostNs(s.journal);
    if (last < 0) return false;
    const int64_t target = last + interval * 6 / 10;
    if (common::MonoNowNs() > target) continue;
    ++stops;
    while (common::MonoNowNs() < target) {
    }
    if (::kill(pid, SIGSTOP) != 0) return false;
    helper.pid = pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The engine takes in the reports already on their way within a few of its ticks.
    const std::string posted = std::to_string(Presses(s.journal, 0));
    for (int i = 0; i < 30; ++i) {
      if (Member(s.p.Call("run.get"), "result.stats.clicks") == posted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    helper.Continue();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The playback of a drag: a press at 300,300, `drags` moves with the button down every 5 ms, and
// the release.
std::string ADrag(int drags) {
  std::string ev = R"({"kind":"mouseDown","button":"left","delayMs":5,"x":300,"y":300,"clicks":1})";
  for (int m = 1; m <= drags; ++m) {
    ev += R"(,{"kind":"mouseDrag","button":"left","delayMs":5,"x":)" + std::to_string(300 + m % 400) + R"(,"y":300})";
  }
  ev += R"(,{"kind":"mouseUp","button":"left","delayMs":5,"x":300,"y":300,"clicks":1})";
  return R"({"recording":{"events":[)" + ev + "]}}";
}

// A pause that meets a helper stopped for 1.6 s cannot cancel its session: the session is
// abandoned and the helper ended (and restarted). The lost helper may have posted what it was
// handed without reporting it, so none of that is handed to the next helper, and the run ends
// there with "Stopped: helper" (before, it resumed and claimed the plan's own end with the lost
// helper's look-ahead never posted, and a drag went on with its button let go of). Every press on
// the desktop is counted, in the run's end and in its one history entry, nothing of the run comes
// after the stall, and nothing is held afterwards.
TEST(HelperTimed, APauseThatMeetsAStalledHelperEndsTheRun) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Case {
    int count, ms;  // a clicker of `count` clicks every `ms`; 0, 0: the playback of a long drag
  };
  // Long enough that a stop of the helper between two clicks can be tried many times.
  for (const Case& c : {Case{2000, 1}, Case{400, 5}, Case{0, 0}}) {
    const bool drag = c.count == 0;
    SCOPED_TRACE(drag ? "a drag" : std::to_string(c.count) + " clicks every " + std::to_string(c.ms) + " ms");
    Served s;
    std::string r;
    if (drag) {
      std::string set = s.p.Call("recording.set", ADrag(600));
      ASSERT_EQ(Member(set, "error"), "<missing>") << set.substr(0, 300);
      r = s.Start("playback.start", R"({"id":"current","settings":{"playbackRepeatCount":1}})");
    } else {
      r = s.Start("clicker.start", Clicker(c.count, c.ms));
    }
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    StoppedHelper helper;
    if (drag) {
      // Mid-drag: the press, then some 40 of the moves (a fifth of a second of them).
      ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) {
        return ReadRoad(j).Timed("leftMouseDragged") >= 40;
      }));
      ASSERT_TRUE(helper.Stop(s.p.Pid()));
    } else {
      ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return PressesIn(j, 0) >= c.count / 6; }));
      ASSERT_TRUE(StopBetweenClicks(s, c.ms, helper)) << "found no moment between two clicks";
    }
    const auto stalled = std::chrono::steady_clock::now();
    const size_t stalled_at = s.JournalSize();
    EXPECT_EQ(Member(s.p.Call("run.pause"), "result"), R"({"ok":true})");
    // The run ends while the helper is still stopped: its cancel goes unanswered for 1 s, the
    // session is abandoned and the helper ended (a minute: sanitizer builds are slow).
    std::string fin = s.p.Event("run.finished", std::chrono::minutes(1));
    ASSERT_FALSE(fin.empty()) << "the paused run did not end" << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped: helper\"") << fin << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.error"), "<missing>") << fin;
    std::this_thread::sleep_until(stalled + std::chrono::milliseconds(1600));
    helper.Continue();
    ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
    EXPECT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return LeftButtonUp(j, 0); }))
        << "the button stayed down";
    const std::string journal = ReadFile(s.journal);
    const int presses = PressesIn(journal, 0);
    EXPECT_LE(presses, drag ? 1 : c.count) << RoadText(ReadRoad(journal));
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(presses)) << fin << RoadText(ReadRoad(journal));
    std::string hist = s.p.Call("history.list");
    EXPECT_EQ(Member(hist, "result.0.reason"), "\"Stopped: helper\"") << hist;
    EXPECT_EQ(Member(hist, "result.0.clicks"), std::to_string(presses)) << hist;
    EXPECT_EQ(Member(hist, "result.1"), "<missing>") << hist;
    // The road: one session, on the lost helper; from the stall on, nothing but the next helper
    // letting go of what the lost one may have held.
    EXPECT_EQ(ReadRoad(journal).sessions, 1) << RoadText(ReadRoad(journal));
    const Road after = ReadRoad(journal, stalled_at);
    EXPECT_TRUE(after.timed.empty()) << RoadText(after);
    EXPECT_EQ(after.AllDirect(), after.Direct("leftMouseUp")) << RoadText(after);
    s.Close();
    EXPECT_NE(s.p.Stderr().find("did not take the cancel"), std::string::npos) << s.p.Stderr();
  }
}

// A helper lost while a session runs, ended by the engine because it took no cancel or killed
// from outside, leaves no button down: the next helper releases whatever the lost session may have
// pressed and not released, a press it posted but never reported included.
TEST(HelperTimed, AHelperLostMidSessionLeavesNoButtonDown) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  const std::string held = Clicker(1'000'000, 50, R"(,"holdMs":30)");
  // Each round has an engine of its own: one engine's supervision waits longer before each restart
  // of a helper that keeps going away.
  // Stalled at moments of the test's choosing (the button is down three fifths of the time), then
  // stopped: the cancel goes unanswered and the helper is ended.
  int pressed_at_stall = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("stall, round " + std::to_string(round));
    Served s;
    std::string r = s.Start("clicker.start", held);
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return PressesIn(j, 0) >= 2 + round % 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    StoppedHelper helper(s.p.Pid());
    ASSERT_GT(helper.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pressed_at_stall += LeftButtonUp(ReadFile(s.journal), 0) ? 0 : 1;
    EXPECT_EQ(Member(s.p.Call("run.stop"), "result"), R"({"ok":true})");
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin;
    helper.Continue();
    ASSERT_TRUE(HelperBack(s.p)) << s.p.Stderr();
    EXPECT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return LeftButtonUp(j, 0); }))
        << "the button stayed down";
    s.Close();
  }
  EXPECT_GT(pressed_at_stall, 0) << "no stall came while the button was down";
  // Killed right after a press.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("kill, round " + std::to_string(round));
    Served s;
    std::string r = s.Start("clicker.start", held);
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) {
      return PressesIn(j, 0) >= 2 && !LeftButtonUp(j, 0);
    }));
    ASSERT_NO_FATAL_FAILURE(KillTheHelperInARun(s));
    EXPECT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return LeftButtonUp(j, 0); }))
        << "the button stayed down";
    s.Close();
  }
}

// A stall long enough to fill the helper's pipe (before, at 1 ms, anything over about 280 ms
// held the engine's write, and the run slipped a second time once the write returned) slips a
// time-limited run once, by the stall: every click its moved limit allows is posted once, and the
// lateness the run reports is the desktop's (within a tenth).
TEST(HelperTimed, ALongStallSlipsATimeLimitedRunOnce) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  for (const int stall_ms : {600, 1000}) {
    SCOPED_TRACE("stall " + std::to_string(stall_ms) + " ms");
    Served s;
    const int64_t asked = common::MonoNowNs();
    std::string r = s.Start("clicker.start", R"({"save":false,"settings":{"intervalMillis":1,"durationSecs":2,)"
                                             R"("cursorMode":"fixed","fixedX":300,"fixedY":300}})");
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) { return PressesIn(j, 0) >= 500; }));
    {
      StoppedHelper helper(s.p.Pid());
      ASSERT_GT(helper.pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    }
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Time limit reached\"") << fin;
    const std::string journal = ReadFile(s.journal);
    const Road road = ReadRoad(journal);
    const int presses = road.Timed("leftMouseDown");
    ExpectTimedByTheHelper(road, 1, "leftMouseDown", "leftMouseUp", presses);
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(presses)) << fin;
    // Press i was planned i ms after the first, on the helper's timeline before the stall (the
    // first may be late by the time it took to begin the helper's session, which a time limit
    // counts: that many clicks fewer fit).
    int64_t first = -1, i = 0, desk_max = 0;
    for (const auto& [ns, down] : LeftButton(journal, 0)) {
      if (!down) continue;
      if (first < 0) first = ns;
      desk_max = std::max(desk_max, ns - (first + i++ * 1'000'000));
    }
    // Every click the moved limit allows: a second slip by the stall would cost hundreds (before:
    // 1,757 to 1,780 clicks of 2,000 after a 600 ms stall, 1,377 after 1 s).
    const int64_t begun_ms = (first - asked) / 1'000'000 + 1;
    EXPECT_GE(presses, 2000 - begun_ms - 5) << RoadText(road) << "; the first press came " << begun_ms << " ms in";
    // The stall shows (a loaded machine adds the helper's other falls behind).
    EXPECT_GE(static_cast<double>(desk_max), stall_ms * 900'000.0);
    const double reported = std::stod(Member(fin, "data.stats.maxLateUs")) * 1000;
    EXPECT_NEAR(reported, static_cast<double>(desk_max), 0.1 * static_cast<double>(desk_max))
        << "reported " << reported << " ns, desktop " << desk_max << " ns";
    s.Close();
  }
}

// A 1 s stall slips a run once whatever the gap between its actions. The action after the one the
// stopped helper holds lies more than the look-ahead away: it is handed over once the late post is
// reported, and the helper moves its timeline there (before, the plan was then asked from the
// engine's own time and the helper's shift landed on top: a second slip of some 600 ms that the
// reported lateness missed). Every press is posted once, nothing comes later than the stall made
// the one the helper held, the run stays moved back by less than the stall, and the lateness the
// run reports is the desktop's (within a tenth).
TEST(HelperTimed, ALongStallSlipsASlowRunOnce) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Case {
    std::string name;
    int ms, hold_ms;
  };
  const std::vector<Case> cases = {
      {"clicks every 150 ms", 150, 0}, {"clicks every 200 ms", 200, 0}, {"a 195 ms hold every 200 ms", 200, 195}};
  constexpr int kCount = 10;
  constexpr int64_t kStallNs = 1'000'000'000;
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = s.JournalSize();
    std::string r = s.Start("clicker.start",
                            Clicker(kCount, c.ms, c.hold_ms > 0 ? R"(,"holdMs":)" + std::to_string(c.hold_ms) : ""));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    // Stopped after the second press.
    ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return PressesIn(j, from) >= 2; }));
    {
      StoppedHelper helper(s.p.Pid());
      ASSERT_GT(helper.pid, 0);
      std::this_thread::sleep_for(std::chrono::nanoseconds(kStallNs));
    }
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Repeat count reached\"") << fin << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(kCount)) << fin;
    const std::string journal = ReadFile(s.journal);
    ExpectTimedByTheHelper(ReadRoad(journal, from), 1, "leftMouseDown", "leftMouseUp", kCount);
    // Each press is planned `ms + hold_ms` after the one before, on the timeline the first one
    // set, and its release `hold_ms` after it.
    const int64_t period = int64_t{c.ms + c.hold_ms} * 1'000'000;
    int64_t first = -1, presses = 0, desk_max = 0, last = 0;
    for (const auto& [ns, down] : LeftButton(journal, from)) {
      if (first < 0) first = ns;
      if (down) ++presses;
      const int64_t planned = first + (presses - 1) * period + (down ? 0 : int64_t{c.hold_ms} * 1'000'000);
      last = ns - planned;
      desk_max = std::max(desk_max, last);
    }
    // The stall shows once (a second slip made events some 1.4 s late), and the run stays moved
    // back by the helper's shift, which is less than the stall.
    EXPECT_GE(desk_max, kStallNs / 2);
    EXPECT_LT(desk_max, kStallNs + 150'000'000);
    EXPECT_LT(last, kStallNs) << "the last event came " << last / 1'000'000 << " ms late";
    const double reported = std::stod(Member(fin, "data.stats.maxLateUs")) * 1000;
    EXPECT_NEAR(reported, static_cast<double>(desk_max), 0.1 * static_cast<double>(desk_max))
        << "reported " << reported << " ns, desktop " << desk_max << " ns";
  }
  s.Close();
}

// A run that acts at the cursor while the pointer is over the app's own window pauses before it
// hands anything to the helper: not one click lands on the window.
TEST(HelperTimed, AnAtCursorRunOverTheAppsOwnWindowClicksNothingThere) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  Served s;
  // The whole display is the app's window; the pointer starts in the middle of it.
  std::string w = s.p.Call("app.windows", R"({"rects":[{"x":0,"y":0,"w":1440,"h":900}]})");
  ASSERT_EQ(Member(w, "error"), "<missing>") << w;
  const size_t from = s.JournalSize();
  std::string r = s.Start("clicker.start", R"({"save":false,"settings":{"intervalMillis":5,"repeatMode":"times",)"
                                           R"("repeatCount":1000000,"cursorMode":"current","stopOnMouseMove":false}})");
  EXPECT_EQ(Member(r, "result.remote"), "true") << r;
  // The run waits while the pointer stays over the window (at 5 ms, 60 clicks' time).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Member(s.p.Call("run.stop"), "error"), "<missing>");
  std::string fin = s.p.Event("run.finished");
  EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
  EXPECT_EQ(Member(fin, "data.stats.clicks"), "0") << fin;
  const Road road = s.RoadSince(from);
  EXPECT_EQ(road.Timed("leftMouseDown") + road.Direct("leftMouseDown"), 0) << RoadText(road);
  s.Close();
}

// The run tool times a profile's run through the helper as serve mode does.
TEST(HelperTimed, TheRunToolTakesTheHelpersTimedPosting) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  TempDir d;
  MakeDataFolder(d.path + "/data", DemoProfile(40, 4, 300, 300));
  const std::string journal = d.path + "/journal";
  Ran r = RunTool({"run", "demo"}, {{"CLICKER_DATA", d.path + "/data"},
                                    {"CLICKER_INPUT_HELPER", kHelper},
                                    {"TAPMILL_SIM_JOURNAL", journal}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Demo: Repeat count reached after ", 0), 0u) << r.out << r.err;
  Road road = ReadRoad(ReadFile(journal));
  ExpectTimedByTheHelper(road, 1, "leftMouseDown", "leftMouseUp", 40);
}

// What the events posted after the user's move (the first in `seen`) did with the pointer.
struct AfterTheMove {
  int pulled = 0;      // events at the run's starting point, which took the pointer back there
  int settled = 0;     // events `settle_ns` or more after the move
  int elsewhere = 0;   // of those, events away from the user's point
  int other_road = 0;  // events not posted on the run's road
  std::string first_pulled, first_elsewhere;  // an account of the first of each
};

AfterTheMove Tally(const std::vector<Seen>& seen, int64_t settle_ns, bool remote) {
  constexpr double kStartX = 720, kStartY = 450;  // the simulated desktop's pointer at start
  constexpr double kUserX = 800, kUserY = 600;
  AfterTheMove t;
  std::optional<int64_t> moved_at;
  for (const Seen& e : seen) {
    if (e.user_move && !moved_at) moved_at = e.ns;
    if (!moved_at || e.type.empty()) continue;
    const std::string account = e.type + " " + std::to_string((e.ns - *moved_at) / 1'000'000) +
                                " ms after the user's move, at " + std::to_string(std::lround(e.x)) + "," +
                                std::to_string(std::lround(e.y));
    if (e.timed != remote) ++t.other_road;
    if (e.x == kStartX && e.y == kStartY && t.pulled++ == 0) t.first_pulled = account;
    if (e.ns - *moved_at < settle_ns) continue;
    ++t.settled;
    if ((e.x != kUserX || e.y != kUserY) && t.elsewhere++ == 0) t.first_elsewhere = account;
  }
  return t;
}

// An at-cursor clicker run without the movement stop presses where the pointer is, on either
// road: once the user moves the pointer, the presses land there (at the latest a quarter second
// later, however long the helper may trust a move of its own), and none takes the pointer back to
// where the run began.
TEST(HelperTimed, AtCursorClicksFollowThePointerTheUserMoved) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Case {
    std::string name, extra;
    bool remote;
  };
  const std::vector<Case> cases = {
      {"timed by the helper", "", true},
      {"timed by the engine", R"(,"humanPath":true)", false},
  };
  constexpr int64_t kSettleNs = 300'000'000;  // the quarter second of trust, and some
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    std::string r = s.Start("clicker.start", R"({"save":false,"settings":{"intervalMillis":20,"repeatMode":"times",)"
                                             R"("repeatCount":1000000,"cursorMode":"current","stopOnMouseMove":false)" +
                                                 c.extra + "}}");
    EXPECT_EQ(Member(r, "result.remote"), c.remote ? "true" : "<missing>") << r;
    ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) {
      const Road road = ReadRoad(j);
      return road.Timed("leftMouseUp") + road.Direct("leftMouseUp") >= 3;
    })) << "no click was posted";
    ControlClient ctl(s.control);
    // The user moves the pointer while the run goes on. A press that read the pointer just before
    // the move may still land where it was and take the pointer back with it (as on a real
    // desktop); the user then moves again, at most three times.
    AfterTheMove t;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || t.pulled > 0); ++attempt) {
      const size_t from = s.JournalSize();
      ASSERT_EQ(ctl.Do(R"({"do":"move","x":800,"y":600})"), "ok");
      // A few presses more than the quarter second after the move, however slow the machine.
      ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) {
        return Tally(ReadSeen(j, from), kSettleNs, c.remote).settled >= 10;
      })) << "the user's move or the presses after it never reached the journal";
      t = Tally(ReadSeen(ReadFile(s.journal), from), kSettleNs, c.remote);
    }
    EXPECT_EQ(t.pulled, 0) << "events that took the pointer back, the first: " << t.first_pulled;
    EXPECT_EQ(t.elsewhere, 0) << "events a quarter second after the move away from the user's pointer, the first: "
                              << t.first_elsewhere;
    EXPECT_EQ(t.other_road, 0) << "events posted on the other road";
    EXPECT_EQ(Member(s.p.Call("run.stop"), "result"), R"({"ok":true})");
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.reason"), "\"Stopped\"") << fin << s.p.Stderr();
    s.Close();
  }
}

// The times (ns) of the left-button presses the journal shows from byte `from` on.
std::vector<int64_t> PressTimes(const std::string& journal, size_t from) {
  std::vector<int64_t> out;
  for (const Seen& e : ReadSeen(ReadFile(journal), from)) {
    if (e.type == "leftMouseDown") out.push_back(e.ns);
  }
  return out;
}

// A profile's settings that its text leaves out take their defaults, whether the profile came by
// profiles.save or in a profiles.json written by hand: a clicker without its interval clicks every
// 100 ms, and a playback given only a speed plays the recording's own delays. Saved over zeros,
// the clicker pressed 3 times within about a millisecond, and the playback posted every event at
// once.
TEST(HelperTimed, AProfilesSettingsLeftOutTakeTheirDefaults) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  constexpr int64_t kMsNs = 1'000'000;
  // Three presses planned 200 ms apart from first to last, 100 ms a gap: half of that leaves room
  // for a late first press on a loaded machine and is far above what zeros give.
  auto expect_paced = [](const std::vector<int64_t>& presses) {
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_GE(presses[2] - presses[0], 100 * kMsNs) << "presses at " << presses[0] << ", " << presses[1] << ", "
                                                     << presses[2] << " ns";
  };
  const std::string clicker =
      R"("clicker":{"repeatMode":"times","repeatCount":3,"cursorMode":"fixed","fixedX":400,"fixedY":300})";
  {
    Served s;
    std::string set = s.p.Call("recording.set", R"({"recording":{"events":[)"
                                                R"({"kind":"mouseDown","button":"left","delayMs":0,"x":1,"y":1},)"
                                                R"({"kind":"mouseUp","button":"left","delayMs":0,"x":1,"y":1},)"
                                                R"({"kind":"mouseDown","button":"left","delayMs":200,"x":1,"y":1},)"
                                                R"({"kind":"mouseUp","button":"left","delayMs":0,"x":1,"y":1},)"
                                                R"({"kind":"mouseDown","button":"left","delayMs":200,"x":1,"y":1},)"
                                                R"({"kind":"mouseUp","button":"left","delayMs":0,"x":1,"y":1}]}})");
    ASSERT_EQ(Member(set, "error"), "<missing>") << set;
    const std::string rec = Member(s.p.Call("recording.save", R"({"name":"Three"})"), "result.id");
    const std::string click = s.p.Call("profiles.save", R"({"profile":{"name":"Click","kind":"clicker",)" + clicker + "}}");
    EXPECT_EQ(Member(click, "result.clicker.intervalMillis"), "100") << click;
    const std::string play = s.p.Call("profiles.save", R"({"profile":{"name":"Play","kind":"playback","recording":)" +
                                                           rec + R"(,"recorder":{"playbackSpeed":2}}})");
    EXPECT_EQ(Member(play, "result.recorder.useRealDelays"), "true") << play;
    EXPECT_EQ(Member(play, "result.recorder.fixedDelayMs"), "50") << play;
    EXPECT_EQ(Member(play, "result.recorder.playbackSpeed"), "2") << play;
    for (const std::string& prof : {click, play}) {
      SCOPED_TRACE(Member(prof, "result.name"));
      const size_t from = s.JournalSize();
      s.Start("profiles.run", R"({"id":)" + Member(prof, "result.id") + "}");
      std::string fin = s.p.Event("run.finished");
      EXPECT_EQ(Member(fin, "data.stats.clicks"), "3") << fin;
      expect_paced(PressTimes(s.journal, from));
    }
    s.Close();
  }
  // The run tool reads a profiles.json written by hand the same way.
  TempDir d;
  MakeDataFolder(d.path + "/data", R"([{"id":"h1","name":"Hand","kind":"clicker",)" + clicker + "}]");
  const std::string journal = d.path + "/journal";
  Ran ran = RunTool({"run", "Hand"}, {{"CLICKER_DATA", d.path + "/data"},
                                      {"CLICKER_INPUT_HELPER", kHelper},
                                      {"TAPMILL_SIM_JOURNAL", journal}});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  expect_paced(PressTimes(journal, 0));
}

// A profile's interval is one setting: a profile that gives only "intervalSecs": 1 clicks once a
// second, by profiles.save and in a profiles.json written by hand alike, and one that gives no
// part of it clicks every 100 ms. Before, the left-out milliseconds kept their default of 100 and
// the one-second profile pressed 1.1 s apart.
TEST(HelperTimed, AProfilesIntervalIsOneSetting) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  constexpr int64_t kMsNs = 1'000'000;
  // Each gap between the three presses is the interval, give or take the lateness the run reports
  // (a late press moves the helper's timeline) and a little more for a loaded machine.
  auto expect_gaps = [](const std::vector<int64_t>& presses, int64_t interval_ms, const std::string& max_late_us) {
    ASSERT_EQ(presses.size(), 3u);
    const double slack_ns = std::stod(max_late_us) * 1000 + 20.0 * kMsNs;
    for (size_t i = 1; i < presses.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(presses[i] - presses[i - 1]), static_cast<double>(interval_ms * kMsNs),
                  slack_ns)
          << "presses at " << presses[0] << ", " << presses[1] << ", " << presses[2] << " ns; max lateness "
          << max_late_us << " µs";
    }
  };
  const std::string three = R"("repeatMode":"times","repeatCount":3,"cursorMode":"fixed","fixedX":400,"fixedY":300)";
  struct Case {
    std::string name, interval;
    int64_t ms;
  };
  const std::vector<Case> cases = {{"Second", R"("intervalSecs":1,)", 1000}, {"Default", "", 100}};
  TempDir d;
  std::string file = "[";
  for (const Case& c : cases) {
    file += (file.size() > 1 ? "," : "") + std::string(R"({"id":")") + c.name + R"(","name":")" + c.name +
            R"(","kind":"clicker","clicker":{)" + c.interval + three + "}}";
  }
  MakeDataFolder(d.path + "/data", file + "]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = d.path + "/journal-" + c.name;
    Ran ran = RunTool({"run", c.name, "--json"}, {{"CLICKER_DATA", d.path + "/data"},
                                                  {"CLICKER_INPUT_HELPER", kHelper},
                                                  {"TAPMILL_SIM_JOURNAL", journal}});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(Member(ran.out, "clicks"), "3") << ran.out;
    expect_gaps(PressTimes(journal, 0), c.ms, Member(ran.out, "maxLateUs"));
  }

  // The one-second profile saved through serve mode is stored as one second, and runs so.
  Served s;
  const std::string saved = s.p.Call("profiles.save", R"({"profile":{"name":"Second","kind":"clicker","clicker":{)" +
                                                          cases[0].interval + three + "}}}");
  EXPECT_EQ(Member(saved, "result.clicker.intervalSecs"), "1") << saved;
  EXPECT_EQ(Member(saved, "result.clicker.intervalMillis"), "0") << saved;
  s.Start("profiles.run", R"({"id":)" + Member(saved, "result.id") + "}");
  const std::string fin = s.p.Event("run.finished");
  EXPECT_EQ(Member(fin, "data.stats.clicks"), "3") << fin;
  expect_gaps(PressTimes(s.journal, 0), 1000, Member(fin, "data.stats.maxLateUs"));
  s.Close();
}

// A helper that misreports its timed posting (the real one, behind a wrapper that alters its
// reports) leaves neither wrong books nor a run that never ends: a report of an item never handed
// over and a shift beyond the time the session has run are refused with one warning, and the
// other reports are taken as they come. Believed, the first two counted every click in flight as
// done (a stopped run claimed about a hundred clicks more than reached the desktop) and the shift
// held the plan back for good (the run stopped clicking and never ended).
TEST(HelperTimed, ReportsOfItemsNeverHandedOverOrOfAnImpossibleShiftAreRefused) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  const std::string wrapper = std::string(TAPMILL_BIN_DIR) + "/../tests/fake-input-helper";
  if (::access(wrapper.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << wrapper;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string warning;
    bool stop;  // stopped by run.stop once 200 presses are on the desktop
  };
  const std::vector<Case> cases = {
      {"item 1000000, just before a stop's cancel",
       {{"FAKE_HELPER_WRAP_ON_CANCEL", R"({"ev":"sched.posted","sid":{sid},"done":[1000000,0]})"}},
       "reported item 1000000, which was never handed to it", true},
      {"item -1, just before a stop's cancel",
       {{"FAKE_HELPER_WRAP_ON_CANCEL", R"({"ev":"sched.posted","sid":{sid},"done":[-1,0]})"}},
       "reported item 18446744073709551615, which was never handed to it", true},
      {"a shift of 2^63-1 marked on the next item",
       {{"FAKE_HELPER_WRAP_AFTER", "20"},
        {"FAKE_HELPER_WRAP_EXTRA",
         R"({"ev":"sched.posted","sid":{sid},"done":[{last},0],"resync":[{next},9223372036854775807]})"}},
       "reported a shift of 2562047h47m16.854775807s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["CLICKER_INPUT_HELPER"] = wrapper;
    env["FAKE_HELPER_WRAP"] = kHelper;
    Served s(env);
    const std::string r = s.Start("clicker.start", Clicker(c.stop ? 3000 : 300, 1));
    EXPECT_EQ(Member(r, "result.remote"), "true") << r;
    if (c.stop) {
      ASSERT_TRUE(WaitForJournal(s.journal, [](const std::string& j) { return PressesIn(j, 0) >= 200; }));
      EXPECT_EQ(Member(s.p.Call("run.stop"), "result"), R"({"ok":true})");
    }
    const std::string fin = s.p.Event("run.finished", std::chrono::seconds(60));
    ASSERT_NE(fin, "") << "the run never ended; presses on the desktop: " << Presses(s.journal, 0);
    EXPECT_EQ(Member(fin, "data.reason"), c.stop ? "\"Stopped\"" : "\"Repeat count reached\"") << fin;
    const std::string presses = std::to_string(Presses(s.journal, 0));
    if (!c.stop) {
      EXPECT_EQ(presses, "300");
    }
    EXPECT_EQ(Member(fin, "data.stats.clicks"), presses) << fin;
    EXPECT_EQ(Member(s.p.Call("history.list", R"({"limit":1})"), "result.0.clicks"), presses);
    EXPECT_TRUE(LeftButtonUp(s.journal, 0));
    s.Close();
    const std::string& log = s.p.Stderr();
    size_t warnings = 0;
    for (size_t at = log.find(c.warning); at != std::string::npos; at = log.find(c.warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << log;
  }
}

// One recorded event of a test's recording: a press or release ("mouseDown", "mouseUp"), a
// pointer move ("mouseMove") or a move with the button held ("mouseDrag").
struct Recorded {
  std::string kind;
  int x = 0, y = 0;
  std::string button = "left";
};

// A recording of `events`, 10 ms apart.
std::string RecordingOf(const std::vector<Recorded>& events) {
  std::string ev;
  for (const Recorded& e : events) {
    if (!ev.empty()) ev += ",";
    ev += R"({"kind":")" + e.kind + R"(","delayMs":10,"x":)" + std::to_string(e.x) + R"(,"y":)" + std::to_string(e.y);
    if (e.kind != "mouseMove") ev += R"(,"button":")" + e.button + R"(","clicks":1)";
    ev += "}";
  }
  return R"({"recording":{"events":[)" + ev + "]}}";
}

// The presses and releases of any button the desktop shows from byte `from` on, in order.
std::vector<Seen> ButtonsSeen(const std::string& journal, size_t from) {
  std::vector<Seen> out;
  for (Seen& e : ReadSeen(journal, from)) {
    const std::string_view t = e.type;
    if (t.ends_with("MouseDown") || t.ends_with("MouseUp")) out.push_back(std::move(e));
  }
  return out;
}

std::string ButtonsText(const std::vector<Seen>& seen) {
  std::string s;
  for (const Seen& e : seen) {
    s += " " + e.type + "@" + std::to_string(std::lround(e.x)) + "," + std::to_string(std::lround(e.y)) +
         (e.timed ? "(timed)" : "(direct)");
  }
  return s;
}

// A recorded press or release acts where it was recorded, shifted by the playback's offset and
// jitter, not wherever the pointer happens to be. With the pointer parked away from every recorded
// place before each run, each press and release reaches the desktop at its own place, in order,
// on every road: helper-timed playback with and without recorded motion, and a macro's
// runRecording on the engine's own loop. Jitter moves each click within its radius (on each
// axis), and not all of them stay on the point.
TEST(HelperTimed, RecordedPressesAndReleasesLandWhereTheyWereRecorded) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  struct Place {
    std::string type;
    int x, y;
  };
  struct Click {
    std::string button;
    int x, y;
  };
  const std::vector<Click> three = {{"left", 100, 100}, {"left", 300, 200}, {"right", 500, 300}};
  // The recording of clicks, each a press and a release at one place, with a pointer move to it
  // first when motion is recorded.
  auto recording = [](const std::vector<Click>& clicks, bool motion) {
    std::vector<Recorded> rec;
    for (const Click& c : clicks) {
      if (motion) rec.push_back({"mouseMove", c.x, c.y});
      rec.push_back({"mouseDown", c.x, c.y, c.button});
      rec.push_back({"mouseUp", c.x, c.y, c.button});
    }
    return rec;
  };
  // The presses and releases of `passes` passes over the clicks, shifted by (dx, dy).
  auto places = [](const std::vector<Click>& clicks, int passes, int dx, int dy) {
    std::vector<Place> out;
    for (int p = 0; p < passes; ++p) {
      for (const Click& c : clicks) {
        out.push_back({c.button + "MouseDown", c.x + dx, c.y + dy});
        out.push_back({c.button + "MouseUp", c.x + dx, c.y + dy});
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Recorded> recording;  // empty: the saved three clicks, played by a macro
    std::string settings;
    int park_x, park_y;
    std::vector<Place> want;
    int jitter;  // how far from its place each press and release may land, on each axis
    bool remote;
  };
  const std::vector<Case> cases = {
      {"three clicks without motion, the last a right click", recording(three, false), "{}", 900, 700,
       places(three, 1, 0, 0), 0, true},
      {"a press and a release at two places", {{"mouseDown", 200, 250}, {"mouseUp", 600, 450}}, "{}", 900, 700,
       {{"leftMouseDown", 200, 250}, {"leftMouseUp", 600, 450}}, 0, true},
      // Relative to the pointer: the first recorded place moves to the pointer, the rest with it.
      {"relative to the pointer", recording(three, false), R"({"playbackRelative":"cursor"})", 700, 500,
       places(three, 1, 600, 400), 0, true},
      {"jitter 25 over 5 passes without motion", recording(three, false),
       R"({"jitterPx":25,"playbackRepeatCount":5})", 900, 700, places(three, 5, 0, 0), 25, true},
      {"jitter 25 over 5 passes with motion", recording(three, true), R"({"jitterPx":25,"playbackRepeatCount":5})",
       900, 700, places(three, 5, 0, 0), 25, true},
      {"a macro's runRecording", {}, "", 900, 700, places(three, 1, 0, 0), 0, false},
  };
  Served s;
  // The macro plays a saved recording of the three clicks.
  ASSERT_EQ(Member(s.p.Call("recording.set", RecordingOf(recording(three, false))), "error"), "<missing>");
  std::string saved = s.p.Call("recording.save", R"({"name":"three clicks"})");
  ASSERT_EQ(Member(saved, "error"), "<missing>") << saved;
  const std::string saved_id = Member(saved, "result.id");
  ControlClient ctl(s.control);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ctl.Do(R"({"do":"move","x":)" + std::to_string(c.park_x) + R"(,"y":)" + std::to_string(c.park_y) + "}"),
              "ok");
    const size_t from = s.JournalSize();
    std::string r;
    if (c.recording.empty()) {
      r = s.Start("macro.run", R"({"macro":{"name":"M","steps":[{"op":"runRecording","recording":)" + saved_id +
                                   "}]}}");
    } else {
      ASSERT_EQ(Member(s.p.Call("recording.set", RecordingOf(c.recording)), "error"), "<missing>");
      r = s.Start("playback.start", R"({"id":"current","settings":)" + c.settings + "}");
    }
    EXPECT_EQ(Member(r, "result.remote"), c.remote ? "true" : "<missing>") << r;
    std::string fin = s.p.Event("run.finished");
    EXPECT_EQ(Member(fin, "data.error"), "<missing>") << fin << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.stats.clicks"), std::to_string(c.want.size() / 2)) << fin;
    const std::vector<Seen> seen = ButtonsSeen(ReadFile(s.journal), from);
    ASSERT_EQ(seen.size(), c.want.size()) << ButtonsText(seen);
    size_t on_the_point = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Place& w = c.want[i];
      EXPECT_EQ(seen[i].type, w.type) << i << ":" << ButtonsText(seen);
      EXPECT_LE(std::abs(seen[i].x - w.x), c.jitter) << i << ":" << ButtonsText(seen);
      EXPECT_LE(std::abs(seen[i].y - w.y), c.jitter) << i << ":" << ButtonsText(seen);
      EXPECT_EQ(seen[i].timed, c.remote) << i << ":" << ButtonsText(seen);
      if (seen[i].x == w.x && seen[i].y == w.y) ++on_the_point;
    }
    bool clicks_in_place = c.jitter == 0;
    for (size_t i = 0; i + 1 < c.want.size(); i += 2) {
      clicks_in_place = clicks_in_place && c.want[i].x == c.want[i + 1].x && c.want[i].y == c.want[i + 1].y;
    }
    if (c.jitter > 0) {
      EXPECT_LT(on_the_point, seen.size()) << ButtonsText(seen);
    } else if (clicks_in_place) {
      // A release where its press left the pointer goes alone: a click is not made a drag.
      int drags = 0;
      for (const Seen& e : ReadSeen(ReadFile(s.journal), from)) drags += e.type.find("Dragged") != std::string::npos;
      EXPECT_EQ(drags, 0) << ButtonsText(seen);
    }
  }
  s.Close();
}

// Playback jitter moves each recorded gesture as a whole: a press draws one offset, and the drags
// and the release after it take the same, so a jittered click is still a press and a release at one
// place (a release drawn apart from its press dragged the button across the desktop between them:
// a text selection or a moved item instead of a click), and a recorded drag keeps its shape,
// shifted. The presses spread within the radius. So it is on both roads: helper-timed playback and
// a macro's runRecording on the engine's own loop.
TEST(HelperTimed, JitterMovesEachPlayedBackGestureAsAWhole) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  // Eight clicks over the desktop, away from its edges even when jittered, each a pointer move,
  // a press and a release at one place.
  std::vector<Recorded> clicks;
  for (int i = 0; i < 8; ++i) {
    const int x = 200 + 130 * i, y = 200 + 60 * i;
    clicks.push_back({"mouseMove", x, y});
    clicks.push_back({"mouseDown", x, y});
    clicks.push_back({"mouseUp", x, y});
  }
  // A drag: a press, three points with the button held, the release where the last one left it.
  const std::vector<Recorded> drag = {{"mouseMove", 400, 300}, {"mouseDown", 400, 300}, {"mouseDrag", 430, 310},
                                      {"mouseDrag", 480, 340}, {"mouseDrag", 560, 380}, {"mouseUp", 560, 380}};
  struct Case {
    std::string name;
    const std::vector<Recorded>* recording;
    int jitter;
    int passes;
    bool macro;  // played by a macro's runRecording with the engine's recorder settings
  };
  const std::vector<Case> cases = {
      {"40 clicks at jitter 3", &clicks, 3, 5, false},
      {"40 clicks at jitter 10", &clicks, 10, 5, false},
      {"40 clicks at jitter 50", &clicks, 50, 5, false},
      {"a drag at jitter 50 over 10 passes", &drag, 50, 10, false},
      {"40 clicks at jitter 10 in a macro's runRecording", &clicks, 10, 5, true},
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Member(s.p.Call("recording.set", RecordingOf(*c.recording)), "error"), "<missing>");
    const std::string jitter = R"({"jitterPx":)" + std::to_string(c.jitter);
    const size_t from = s.JournalSize();
    if (c.macro) {
      ASSERT_EQ(Member(s.p.Call("settings.set", R"({"recorder":)" + jitter + "}}"), "error"), "<missing>");
      const std::string saved = s.p.Call("recording.save", R"({"name":"clicks"})");
      ASSERT_EQ(Member(saved, "error"), "<missing>") << saved;
      s.RunToTheEnd("macro.run",
                    R"({"macro":{"name":"M","steps":[{"op":"runRecording","recording":)" +
                        Member(saved, "result.id") + R"(,"repeat":)" + std::to_string(c.passes) + "}]}}",
                    false);
    } else {
      s.RunToTheEnd("playback.start",
                    R"({"id":"current","settings":)" + jitter + R"(,"playbackRepeatCount":)" +
                        std::to_string(c.passes) + "}}",
                    true);
    }
    // The recorded gestures and those that reached the desktop: each a press, its drags and its
    // release.
    std::vector<std::vector<Recorded>> recorded(1);
    for (const Recorded& r : *c.recording) {
      if (r.kind == "mouseMove") continue;
      recorded.back().push_back(r);
      if (r.kind == "mouseUp") recorded.emplace_back();
    }
    recorded.pop_back();
    std::vector<std::vector<Seen>> seen;
    std::string text;
    for (const Seen& e : ReadSeen(ReadFile(s.journal), from)) {
      const std::string_view t = e.type;
      if (!t.ends_with("MouseDown") && !t.ends_with("MouseDragged") && !t.ends_with("MouseUp")) continue;
      text += " " + e.type + "@" + std::to_string(std::lround(e.x)) + "," + std::to_string(std::lround(e.y));
      if (t.ends_with("MouseDown")) seen.emplace_back();
      if (!seen.empty()) seen.back().push_back(e);
    }
    ASSERT_EQ(seen.size(), recorded.size() * static_cast<size_t>(c.passes)) << text;
    // Each gesture against its recording, shifted by its press's offset: the gestures whose drags
    // differ from those recorded (for a click: any drag at all), how far a release strays from
    // its place, the gestures with any event off its place, and the offsets of the presses.
    int dragged = 0;
    double stray = 0;
    int misshapen = 0;
    std::set<std::pair<long, long>> offsets;
    size_t on_the_point = 0;
    for (size_t g = 0; g < seen.size(); ++g) {
      const std::vector<Seen>& got = seen[g];
      const std::vector<Recorded>& want = recorded[g % recorded.size()];
      const long dx = std::lround(got.front().x) - want.front().x;
      const long dy = std::lround(got.front().y) - want.front().y;
      EXPECT_LE(std::abs(dx), c.jitter) << g << ":" << text;
      EXPECT_LE(std::abs(dy), c.jitter) << g << ":" << text;
      offsets.insert({dx, dy});
      on_the_point += dx == 0 && dy == 0;
      dragged += got.size() != want.size();
      stray = std::max(stray, std::hypot(got.back().x - (want.back().x + dx), got.back().y - (want.back().y + dy)));
      bool in_place = got.size() == want.size();
      for (size_t i = 0; in_place && i < got.size(); ++i) {
        in_place = got[i].type.ends_with(want[i].kind == "mouseDown"   ? "MouseDown"
                                         : want[i].kind == "mouseDrag" ? "MouseDragged"
                                                                       : "MouseUp") &&
                   std::lround(got[i].x) == want[i].x + dx && std::lround(got[i].y) == want[i].y + dy;
      }
      misshapen += !in_place;
    }
    EXPECT_EQ(dragged, 0) << "of " << seen.size() << " gestures; a release strays up to " << stray
                          << " px from its press's offset:" << text;
    EXPECT_EQ(stray, 0) << text;
    EXPECT_EQ(misshapen, 0) << "of " << seen.size() << ":" << text;
    EXPECT_GT(offsets.size(), 1u) << "every press at one place:" << text;
    EXPECT_LT(on_the_point, seen.size()) << text;
  }
  s.Close();
}

// Replays the presses and releases `seen` shows, in order: the releases of a button that was not
// down (one posted where the pointer happened to be, on something the run never pressed), and the
// buttons left down at the end.
struct ButtonReplay {
  int lone = 0;
  std::set<std::string> held;
};

ButtonReplay ReplayButtons(const std::vector<Seen>& seen) {
  ButtonReplay r;
  for (const Seen& e : seen) {
    const std::string_view t = e.type;
    const bool down = t.ends_with("MouseDown");
    const std::string button(t.substr(0, t.size() - (down ? 9 : 7)));  // "left", "right", "other"
    if (down) {
      r.held.insert(button);
    } else if (r.held.erase(button) == 0) {
      ++r.lone;
    }
  }
  return r;
}

// The presses and releases `seen` shows as "leftMouseDown@500,500 leftMouseUp@500,500 ...".
std::string ButtonPlaces(const std::vector<Seen>& seen) {
  std::string s;
  for (const Seen& e : seen) {
    s += (s.empty() ? "" : " ") + e.type + "@" + std::to_string(std::lround(e.x)) + "," +
         std::to_string(std::lround(e.y));
  }
  return s;
}

// Waits for run `id`'s state `state`; false when the output ends first.
bool RunStateIs(Proc& p, const std::string& id, const std::string& state) {
  for (;;) {
    const std::string st = p.Event("run.state", std::chrono::minutes(1));
    if (st.empty()) return false;
    if (Member(st, "data.id") == id && Member(st, "data.state") == "\"" + state + "\"") return true;
  }
}

// A release reaches the desktop only for a button the run pressed and still holds, on every road:
// - A pause in the middle of a hold lets go of the button; the user then moves the pointer away and
//   the run is resumed. The release planned for that press is left out (before, it was posted
//   after the resume where the user had left the pointer: "leftMouseUp@700,300"). The run's next
//   press, held when the run is stopped, is released as the run ends. Helper-timed playback, a
//   macro's click with a hold, and a macro's runRecording on the engine's own run loop.
// - A press skipped over the app's own window leaves its release out too (before, the release was
//   posted at the pointer): a macro's click step, a playback and a helper-timed clicker with a
//   hold, whose left-out releases still end its cycles.
// Every press is released exactly once, and nothing stays down.
TEST(HelperTimed, NoReleaseReachesTheDesktopForAButtonTheRunDoesNotHold) {
  if (SkipWithoutPrograms()) GTEST_SKIP() << "no engine or helper";
  // A press at 500,500 held for 2 s, and a press at 600,400 held for 5 s (stopped before its end).
  const std::string held_clicks =
      R"({"recording":{"events":[)"
      R"({"kind":"mouseDown","button":"left","delayMs":10,"x":500,"y":500,"clicks":1},)"
      R"({"kind":"mouseUp","button":"left","delayMs":2000,"x":500,"y":500,"clicks":1},)"
      R"({"kind":"mouseDown","button":"left","delayMs":100,"x":600,"y":400,"clicks":1},)"
      R"({"kind":"mouseUp","button":"left","delayMs":5000,"x":600,"y":400,"clicks":1}]}})";
  // A click over the app's window at 500,500, then one outside it at 100,100.
  const std::string over_then_outside =
      R"({"recording":{"events":[)"
      R"({"kind":"mouseDown","button":"left","delayMs":10,"x":500,"y":500,"clicks":1},)"
      R"({"kind":"mouseUp","button":"left","delayMs":10,"x":500,"y":500,"clicks":1},)"
      R"({"kind":"mouseDown","button":"left","delayMs":10,"x":100,"y":100,"clicks":1},)"
      R"({"kind":"mouseUp","button":"left","delayMs":10,"x":100,"y":100,"clicks":1}]}})";
  const std::string window = R"({"rects":[{"x":450,"y":450,"w":100,"h":100}]})";
  const std::string pause_want =
      "leftMouseDown@500,500 leftMouseUp@500,500 leftMouseDown@600,400 leftMouseUp@600,400";
  struct Case {
    std::string name;
    std::string recording;  // set as the working recording first (and saved, for runRecording)
    std::string windows;    // the app's own windows during the run
    std::string method, params;  // "<saved>" in params stands for the saved recording's id
    bool remote;
    bool pause;  // pause in the first hold, move the pointer, resume, stop in the second hold
    std::string reason, want;
    std::string cycles;  // "" when not asserted
  };
  const std::vector<Case> cases = {
      {"a helper-timed playback paused in the middle of a hold", held_clicks, "", "playback.start",
       R"({"id":"current","settings":{"playbackRepeatCount":1}})", true, true, "Stopped", pause_want, ""},
      {"a macro's click with a hold paused in the middle of it", "", "", "macro.run",
       R"({"macro":{"name":"M","steps":[{"op":"click","x":500,"y":500,"holdMs":2000},)"
       R"({"op":"click","x":600,"y":400,"holdMs":5000}]}})",
       false, true, "Stopped", pause_want, ""},
      {"a macro's runRecording paused in the middle of a hold", held_clicks, "", "macro.run",
       R"({"macro":{"name":"M","steps":[{"op":"runRecording","recording":<saved>}]}})", false, true, "Stopped",
       pause_want, ""},
      {"a macro's click over the app's own window", "", window, "macro.run",
       R"({"macro":{"name":"M","steps":[{"op":"click","x":500,"y":500},{"op":"click","x":100,"y":100}]}})", false,
       false, "Macro finished", "leftMouseDown@100,100 leftMouseUp@100,100", ""},
      {"a playback over the app's own window", over_then_outside, window, "playback.start",
       R"({"id":"current","settings":{"playbackRepeatCount":1}})", true, false, "Playback finished",
       "leftMouseDown@100,100 leftMouseUp@100,100", ""},
      {"a clicker with a hold over the app's own window", "", window, "clicker.start",
       R"({"save":false,"settings":{"intervalMillis":50,"holdMs":20,"repeatMode":"times","repeatCount":5,)"
       R"("cursorMode":"fixed","fixedX":500,"fixedY":500,"stopOnMouseMove":false}})",
       true, false, "Repeat count reached", "", "5"},
  };
  Served s;
  ControlClient ctl(s.control);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string params = c.params;
    if (!c.recording.empty()) {
      ASSERT_EQ(Member(s.p.Call("recording.set", c.recording), "error"), "<missing>");
      const size_t at = params.find("<saved>");
      if (at != std::string::npos) {
        std::string saved = s.p.Call("recording.save", R"({"name":"held clicks"})");
        ASSERT_EQ(Member(saved, "error"), "<missing>") << saved;
        params.replace(at, 7, Member(saved, "result.id"));
      }
    }
    std::string w = s.p.Call("app.windows", c.windows.empty() ? R"({"rects":[]})" : c.windows);
    ASSERT_EQ(Member(w, "error"), "<missing>") << w;
    ASSERT_EQ(ctl.Do(R"({"do":"move","x":900,"y":700})"), "ok");
    const size_t from = s.JournalSize();
    const std::string r = s.Start(c.method, params);
    EXPECT_EQ(Member(r, "result.remote"), c.remote ? "true" : "<missing>") << r;
    const std::string id = Member(r, "result.id");
    if (c.pause) {
      auto pressed_at = [&](int x, int y) {
        return WaitForJournal(s.journal, [&](const std::string& j) {
          for (const Seen& e : ButtonsSeen(j, from)) {
            if (e.type == "leftMouseDown" && e.x == x && e.y == y) return true;
          }
          return false;
        });
      };
      ASSERT_TRUE(pressed_at(500, 500)) << "the first press never came";
      const size_t paused_at = s.JournalSize();
      EXPECT_EQ(Member(s.p.Call("run.pause"), "result"), R"({"ok":true})");
      ASSERT_TRUE(RunStateIs(s.p, id, "paused")) << s.p.Stderr();
      // The pause lets go of the button where it was pressed.
      ASSERT_TRUE(WaitForJournal(s.journal, [&](const std::string& j) { return ButtonsSeen(j, from).size() >= 2; }));
      ASSERT_EQ(ButtonsSeen(ReadFile(s.journal), from).size(), ButtonsSeen(ReadFile(s.journal), paused_at).size() + 1)
          << "the release came before the pause: " << ButtonPlaces(ButtonsSeen(ReadFile(s.journal), from));
      ASSERT_EQ(ctl.Do(R"({"do":"move","x":700,"y":300})"), "ok");
      EXPECT_EQ(Member(s.p.Call("run.resume"), "result"), R"({"ok":true})");
      ASSERT_TRUE(pressed_at(600, 400)) << "the second press never came: "
                                        << ButtonPlaces(ButtonsSeen(ReadFile(s.journal), from));
      EXPECT_EQ(Member(s.p.Call("run.stop"), "error"), "<missing>");
    }
    const std::string fin = s.p.Event("run.finished", std::chrono::minutes(1));
    ASSERT_FALSE(fin.empty()) << s.p.Stderr();
    EXPECT_EQ(Member(fin, "data.id"), id) << fin;
    EXPECT_EQ(Member(fin, "data.reason"), "\"" + c.reason + "\"") << fin << s.p.Stderr();
    if (!c.cycles.empty()) {
      EXPECT_EQ(Member(fin, "data.cycles"), c.cycles) << fin;
      EXPECT_EQ(Member(fin, "data.stats.skipped"), c.cycles) << fin;
    }
    // Everything of the run is on the desktop once it has finished: its end waits for the
    // helper's answer to its release of everything.
    const std::vector<Seen> seen = ButtonsSeen(ReadFile(s.journal), from);
    EXPECT_EQ(ButtonPlaces(seen), c.want);
    const ButtonReplay replay = ReplayButtons(seen);
    EXPECT_EQ(replay.lone, 0) << ButtonPlaces(seen);
    EXPECT_TRUE(replay.held.empty()) << ButtonPlaces(seen);
  }
  s.Close();
}

}  // namespace
}  // namespace tapmill::service
