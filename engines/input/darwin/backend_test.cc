// The backend over in-process fake helpers with shortened timings: start-up, supervision,
// replay, liveness, event delivery, operations, screen reading and posting sessions.
#include "engines/input/darwin/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/time.h"
#include "engines/input/darwin/fake_helper.h"

namespace tapmill::darwin {
namespace {

namespace json = common::json;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

Tuning Fast() {
  Tuning t;
  t.helloTimeout = 5 * kSec;  // the no-hello test shortens it
  t.callTimeout = 5 * kSec;
  t.pingEvery = 20 * kMs;
  t.hangAfter = 5 * kSec;  // tests of silence shorten it
  t.stallRelease = 150 * kMs;
  t.stallCheck = 10 * kMs;
  t.backoffMin = 20 * kMs;
  t.backoffMax = 160 * kMs;
  t.stableAfter = 60 * kSec;
  t.quitTimeout = 200 * kMs;
  return t;
}

struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<common::Level, std::string>> lines;
  common::Logger Logger() {
    return common::Logger([this](common::Level l, std::string_view s) {
      {
        std::lock_guard<std::mutex> lock(mu);
        lines.emplace_back(l, std::string(s));
      }
      cv.notify_all();
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(l.second);
    return out;
  }
  // Waits until `n` lines start with `prefix`; returns how many do.
  size_t WaitFor(std::string_view prefix, size_t n = 1, int64_t timeout = 10 * kSec) {
    std::unique_lock<std::mutex> lock(mu);
    size_t count = 0;
    cv.wait_for(lock, std::chrono::nanoseconds(timeout), [&] {
      count = 0;
      for (auto& l : lines) count += l.second.rfind(prefix, 0) == 0 ? 1 : 0;
      return count >= n;
    });
    return count;
  }
  size_t Count(std::string_view prefix) { return WaitFor(prefix, SIZE_MAX, 0); }
};

// A fake helper, a log and a backend over them. The fake outlives the backend.
struct Rig {
  FakeHelper fake;
  LogLines log;
  std::unique_ptr<Backend> b;

  explicit Rig(FakeHelper::Script s = {}, Tuning t = Fast()) {
    fake.SetScript(std::move(s));
    common::Result<std::unique_ptr<Backend>> r = NewBackend(fake.MakeLauncher(), log.Logger(), t);
    if (r.ok()) b = std::move(*r);
    err = r.ok() ? common::Error() : r.error();
  }
  ~Rig() {
    if (b) b->Close();
  }
  common::Error err;
};

// Waits until `pred` holds (real time, generous).
template <class P>
bool Eventually(P pred, int64_t timeout = 10 * kSec) {
  const int64_t deadline = common::MonoNowNs() + timeout;
  while (!pred()) {
    if (common::MonoNowNs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- start-up and supervision -----------------------------------------------------------------

TEST(Backend, StartsTheHelperAndKeepsWhatItsHelloSays) {
  FakeHelper::Script s;
  s.hello_extra = R"("status":{"tap":true,"post":true,"locked":false},"displays":[{"id":"d1","w":10}])";
  Rig r(s);
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  HelperInfo info = r.b->Info();
  EXPECT_EQ(info.Version, "1.2.0");
  EXPECT_EQ(info.PID, 1);
  EXPECT_TRUE(info.KeymapOK);
  EXPECT_EQ(info.Caps, (std::vector<std::string>{"sched", "grab"}));
  EXPECT_TRUE(r.b->HasCap("sched"));
  input::Status st = r.b->Status();
  EXPECT_TRUE(st.CanCapture);
  EXPECT_TRUE(st.CanInject);
  EXPECT_EQ(st.Session, "macos");
  EXPECT_EQ(r.log.Texts()[0], "input helper 1.2.0 started (pid 1, x86_64, macOS 14.5.0)");
}

TEST(Backend, AnotherProtocolIsRefusedAtCreationAndRetriedUnderSupervision) {
  FakeHelper::Script s;
  s.proto = 2;
  Rig r(s);
  EXPECT_EQ(r.err.Message(), "darwin: input helper 1.2.0 speaks protocol 2, this engine speaks 1");
  EXPECT_FALSE(r.b);
  EXPECT_GE(r.fake.WaitFor("quit"), 0);
}

TEST(Backend, DifferentKeyTablesWarnOncePerStartAndTheHelperIsUsed) {
  FakeHelper::Script s;
  s.keymap = "0000000000000000";
  Rig r(s);
  ASSERT_TRUE(r.b);
  EXPECT_EQ(r.log.Count("input helper 1.2.0 has different key tables (hash 0000000000000000, engine "), 1u);
  EXPECT_FALSE(r.b->Info().KeymapOK);
  EXPECT_TRUE(r.b->Cursor().ok());
}

TEST(Backend, AHelperWithoutHelloIsKilledCreationSucceedsAndSupervisionRetries) {
  FakeHelper::Script s;
  s.hello = false;
  Tuning t = Fast();
  t.helloTimeout = 300 * kMs;
  Rig r(s, t);
  ASSERT_TRUE(r.b) << r.err.Message();
  ASSERT_TRUE(r.fake.Proc(1)->Exited());
  EXPECT_EQ(r.fake.Proc(1)->Wait().Message(), "signal: killed");
  input::Status st = r.b->Status();
  ASSERT_EQ(st.Notes.size(), 2u);
  EXPECT_EQ(st.Notes[0], "The input helper is not running; it is being restarted.");
  EXPECT_EQ(st.Notes[1],
            "The input helper did not start (darwin: input helper did not start within 300ms: the input helper did "
            "not get ready); retrying.");
  EXPECT_TRUE(r.fake.WaitLaunches(2));
  EXPECT_EQ(r.log.Texts()[0],
            "darwin: input helper did not start within 300ms: the input helper did not get ready; retrying (attempt 1)");
}

TEST(Backend, RestartsBackOffDoublingAndResetAfterAStableRun) {
  FakeHelper::Script s;
  s.exit_after_hello = 3;
  Tuning t = Fast();
  t.stableAfter = 400 * kMs;
  Rig r(s, t);
  ASSERT_TRUE(r.b);
  ASSERT_EQ(r.log.WaitFor("input helper exited (", 5), 5u);
  // A helper that runs long enough resets the wait.
  FakeHelper::Script stable;
  stable.on_request = [](FakeProc& p, const FakeHelper::Request& req, const json::Value&) {
    if (req.op == "die") p.Exit(4);
    return req.op == "die";
  };
  r.fake.SetScript(stable);
  ASSERT_TRUE(Eventually([&] { return r.b->Status().CanCapture || r.b->Cursor().ok(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  (void)r.b->CallHelper("die", {}, kSec);
  ASSERT_EQ(r.log.WaitFor("input helper exited (exit status 4)"), 1u);
  std::vector<std::string> exits;
  for (const std::string& l : r.log.Texts()) {
    if (l.rfind("input helper exited (", 0) == 0) exits.push_back(l);
  }
  ASSERT_GE(exits.size(), 6u);
  EXPECT_EQ(exits[0], "input helper exited (exit status 3); restarting in 20ms");
  EXPECT_EQ(exits[1], "input helper exited (exit status 3); restarting in 40ms");
  EXPECT_EQ(exits[2], "input helper exited (exit status 3); restarting in 80ms");
  EXPECT_EQ(exits[3], "input helper exited (exit status 3); restarting in 160ms");
  EXPECT_EQ(exits[4], "input helper exited (exit status 3); restarting in 160ms");
  EXPECT_EQ(exits.back(), "input helper exited (exit status 4); restarting in 20ms");
  EXPECT_GE(r.b->Info().Restarts, 5);
}

TEST(Backend, StartFailuresAreCountedAndLoggedAsErrorsOnlySometimes) {
  Rig r;
  ASSERT_TRUE(r.b);
  r.fake.FailLaunches(4);
  (void)r.fake.Proc(1)->Exit(1);
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  std::vector<std::pair<common::Level, std::string>> lines;
  {
    std::lock_guard<std::mutex> lock(r.log.mu);
    lines = r.log.lines;
  }
  std::vector<common::Level> levels;
  for (auto& [l, t] : lines) {
    if (t.find("; retrying (attempt ") != std::string::npos) levels.push_back(l);
  }
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels, (std::vector<common::Level>{common::Level::kError, common::Level::kError, common::Level::kError,
                                                common::Level::kDebug}));
  EXPECT_EQ(r.log.Count("darwin: starting input helper: fork/exec /fake: no such file or directory; retrying (attempt 1)"),
            1u);
}

TEST(Backend, AMuteHelperIsKilledAfterHangAfterAndRestarted) {
  FakeHelper::Script s;
  s.answer_ping = false;
  Tuning t = Fast();
  t.hangAfter = 300 * kMs;
  Rig r(s, t);
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  EXPECT_EQ(r.fake.Proc(1)->Wait().Message(), "signal: killed");
  EXPECT_EQ(r.log.Count("input helper has not answered for "), 1u);
  EXPECT_EQ(r.log.Count("input helper exited (signal: killed); restarting in 20ms"), 1u);
}

TEST(Backend, ReplayReleasesHeldInputBeforeHotkeysAndStart) {
  Rig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->Start([](const input::Event&) {}).ok());
  ASSERT_TRUE(r.b->SetHotkeys({{"start", 0x04, 0x04}}).ok());
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0x04, 0, true)).ok());
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0x39, 0, true)).ok());  // Caps Lock is never held
  ASSERT_TRUE(r.b->Inject(input::ButtonEvent(1, true, 1, 5, 5)).ok());
  ASSERT_GE(r.fake.WaitFor("inject", 1), 0);
  r.fake.Proc(1)->Exit(6);
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  ASSERT_GE(r.fake.WaitFor("start", 2), 0);
  std::vector<std::string> ops;
  std::string release_line;
  for (const auto& q : r.fake.Requests()) {
    if (q.proc != 2 || q.op == "ping") continue;
    ops.push_back(q.op);
    if (q.op == "releaseAll") release_line = q.line;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"releaseAll", "hotkeys", "start"}));
  EXPECT_NE(release_line.find(R"("buttons":[1])"), std::string::npos) << release_line;
  EXPECT_NE(release_line.find(R"("keys":[4])"), std::string::npos) << release_line;
  EXPECT_EQ(r.log.WaitFor("released 1 keys and 1 buttons held by the previous helper"), 1u);
}

TEST(Backend, HotkeysAreReplayedEvenWhenEmptyButNotBeforeAnyWereSet) {
  Rig r;
  ASSERT_TRUE(r.b);
  r.fake.Proc(1)->Exit(0);
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  ASSERT_TRUE(Eventually([&] { return r.b->Cursor().ok(); }));
  for (const auto& q : r.fake.Requests()) EXPECT_NE(q.op, "hotkeys") << "hotkeys replayed before any were set";
  ASSERT_TRUE(r.b->SetHotkeys({}).ok());
  r.fake.Proc(2)->Exit(0);
  ASSERT_TRUE(r.fake.WaitLaunches(3));
  const int i = r.fake.WaitFor("hotkeys", 3);
  ASSERT_GE(i, 0);
  EXPECT_NE(r.fake.Requests()[i].line.find(R"("keys":[])"), std::string::npos);
}

TEST(Backend, AReleaseThatFailsKeepsTheKeysForTheNextHelper) {
  FakeHelper::Script s;
  s.on_request = [](FakeProc& p, const FakeHelper::Request& req, const json::Value&) {
    if (req.op != "releaseAll" || req.proc != 1) return false;
    p.Reply(*req.id, R"("err":"the injector is busy")");
    return true;
  };
  Rig r(s);
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0xE1, 0, true)).ok());  // left Shift
  EXPECT_EQ(r.b->ReleaseAll().Message(), "darwin: releaseAll: the injector is busy");
  r.fake.Proc(1)->Exit(0);
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  const int i = r.fake.WaitFor("releaseAll", 2);
  ASSERT_GE(i, 0);
  EXPECT_NE(r.fake.Requests()[i].line.find(R"("keys":[225])"), std::string::npos);
}

TEST(Backend, AKeyReleaseThatCannotBeSentStaysHeldForTheReplay) {
  Rig r;
  ASSERT_TRUE(r.b);
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0xE0, 0, true)).ok());
  r.fake.Proc(1)->Kill();
  // Whether the backend has noticed the end yet or not, the release fails and the key stays.
  EXPECT_FALSE(r.b->Inject(input::KeyEvent(0xE0, 0, false)).ok());
  ASSERT_TRUE(r.fake.WaitLaunches(2));
  const int i = r.fake.WaitFor("releaseAll", 2);
  ASSERT_GE(i, 0);
  EXPECT_NE(r.fake.Requests()[i].line.find(R"("keys":[224])"), std::string::npos);
}

// How many requests of process `proc` let go of button `button` (0: of key `usage`): an injected
// release of it, or a releaseAll that lists it.
int Releases(FakeHelper& fake, int64_t proc, int64_t button, int64_t usage = 0) {
  int n = 0;
  for (const FakeHelper::Request& q : fake.Requests()) {
    if (q.proc != proc || (q.op != "inject" && q.op != "releaseAll")) continue;
    common::Result<json::Document> doc = json::Document::Parse(q.line);
    if (!doc.ok()) continue;
    const json::Value v = doc->Root();
    if (q.op == "inject") {
      const bool ours = button != 0 ? v.Find("ev").Str() == "button" && v.Find("b").Int64() == button
                                    : v.Find("ev").Str() == "key" && v.Find("u").Int64() == usage;
      n += ours && !v.Find("d").Bool() ? 1 : 0;
      continue;
    }
    const json::Value list = v.Find(button != 0 ? "buttons" : "keys");
    for (size_t i = 0; i < list.Size(); ++i) n += list.At(i).Int64() == (button != 0 ? button : usage) ? 1 : 0;
  }
  return n;
}

// The fake helper's script stops reading at an injected wheel event (raising `paused`) until
// `resume`; true for the request it held.
bool PauseAtWheel(const FakeHelper::Request& req, const json::Value& v, const common::StopSignal& paused,
                  const common::StopSignal& resume) {
  if (req.op != "inject" || v.Find("ev").Str() != "wheel") return false;
  paused.Raise();
  (void)resume.WaitForNs(60 * kSec);
  return true;
}

// The engine holds button 1 and left Shift; the helper stops reading (its script pauses at the
// wheel), and a run writes until the pipe is full and then stops: its releases of both and its
// releaseAll, as a run's end makes them, are given up and kept for the retry.
void GiveUpReleases(Rig& r, const common::StopSignal& paused) {
  ASSERT_TRUE(r.b->Inject(input::ButtonEvent(1, true, 1, 5, 5)).ok());
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0xE1, 0, true)).ok());  // left Shift
  input::Event wheel;
  wheel.Kind = "wheel";
  wheel.DY = 1;
  ASSERT_TRUE(r.b->Inject(wheel).ok());
  ASSERT_TRUE(paused.WaitForNs(10 * kSec));
  common::StopSignal stop;
  stop.Raise();
  common::Error full;
  for (int i = 0; i < 100'000 && !full; ++i) full = r.b->Inject(input::MoveEvent(1, 1), stop);
  ASSERT_TRUE(common::Is(full, common::ErrWriteStopped)) << full.Message();
  EXPECT_TRUE(common::Is(r.b->Inject(input::KeyEvent(0xE1, 0, false), stop), common::ErrWriteStopped));
  EXPECT_TRUE(common::Is(r.b->Inject(input::ButtonEvent(1, false, 1, 5, 5), stop), common::ErrWriteStopped));
  EXPECT_TRUE(common::Is(r.b->ReleaseAll(stop), common::ErrWriteStopped));
}

// A run's stop gives up the releases that would have to wait for a helper that is not reading;
// what they would have let go of is released once the helper takes input again: by that helper
// when it lives on, by the next one (once) when it dies first, and not when the engine pressed
// the same button again meanwhile (its own release of it follows).
TEST(Backend, ReleasesAStopGaveUpAreMadeOnceTheHelperReadsAgain) {
  enum class Then { kResumes, kDies, kPressedAgain };
  const std::pair<const char*, Then> cases[] = {
      {"the helper resumes", Then::kResumes},
      {"the helper dies before it reads again", Then::kDies},
      {"the button is pressed again before the helper reads again", Then::kPressedAgain},
  };
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    // The helper stops reading at an injected wheel event until `resume`; while `hold_pings`,
    // it keeps its answers to ping for the test to give.
    common::StopSignal paused, resume;
    std::mutex mu;
    bool hold_pings = then == Then::kPressedAgain;
    std::vector<uint64_t> held_pings;
    FakeHelper::Script s;
    s.on_request = [&](FakeProc&, const FakeHelper::Request& req, const json::Value& v) {
      if (PauseAtWheel(req, v, paused, resume)) return true;
      std::lock_guard<std::mutex> lock(mu);
      if (req.op != "ping" || !hold_pings) return false;
      held_pings.push_back(*req.id);
      return true;
    };
    Tuning t = Fast();
    t.pingEvery = 600 * kSec;  // no liveness pings during the test
    t.hangAfter = 600 * kSec;  // nor a kill for the pause
    Rig r(s, t);
    ASSERT_TRUE(r.b);
    struct Resume {
      common::StopSignal& s;
      ~Resume() { s.Raise(); }
    } resume_at_end{resume};

    GiveUpReleases(r, paused);
    if (HasFatalFailure()) return;

    int64_t proc = 1;
    if (then == Then::kResumes) {
      resume.Raise();
    } else if (then == Then::kDies) {
      ASSERT_TRUE(r.fake.Proc(1)->Kill().ok());
      resume.Raise();
      ASSERT_TRUE(r.fake.WaitLaunches(2));
      proc = 2;
    } else {
      // The next run presses the button again; its press waits for room in the pipe.
      common::StopSignal next_stop;  // raised only to end the wait should the test fail
      std::thread next_run([&] { (void)r.b->Inject(input::ButtonEvent(1, true, 1, 5, 5), next_stop); });
      struct Join {
        common::StopSignal& s;
        std::thread& t;
        ~Join() {
          s.Raise();
          t.join();
        }
      } join{next_stop, next_run};
      resume.Raise();
      ASSERT_TRUE(Eventually([&] {
        int presses = 0;
        for (const auto& q : r.fake.Requests()) presses += q.line.find(R"("b":1,"d":true)") != std::string::npos;
        return presses == 2;
      })) << "the second press did not reach the helper";
      // Only now may the helper say that it reads again.
      ASSERT_GE(r.fake.WaitFor("ping", 1), 0);
      std::vector<uint64_t> ids;
      {
        std::lock_guard<std::mutex> lock(mu);
        hold_pings = false;
        ids.swap(held_pings);
      }
      for (uint64_t id : ids) r.fake.Proc(1)->Reply(id);
    }
    ASSERT_TRUE(Eventually([&] { return Releases(r.fake, proc, 0, 0xE1) >= 1; }))
        << "left Shift was not released";
    if (then != Then::kPressedAgain) {
      ASSERT_TRUE(Eventually([&] { return Releases(r.fake, proc, 1) >= 1; })) << "button 1 was not released";
    }
    EXPECT_EQ(r.fake.Launches(), proc);
    // Released once, and known as released: the engine's next release lists only what it holds.
    const size_t from = r.fake.Requests().size();
    ASSERT_TRUE(r.b->ReleaseAll().ok());
    const int last = r.fake.WaitFor("releaseAll", proc, from);
    ASSERT_GE(last, 0);
    const std::string line = r.fake.Requests()[last].line;
    EXPECT_NE(line.find(R"("keys":[])"), std::string::npos) << line;
    if (then == Then::kPressedAgain) {
      EXPECT_NE(line.find(R"("buttons":[1])"), std::string::npos) << line;
      EXPECT_EQ(Releases(r.fake, proc, 1), 1) << "the button pressed again was let go of early";
    } else {
      EXPECT_NE(line.find(R"("buttons":[])"), std::string::npos) << line;
      EXPECT_EQ(Releases(r.fake, proc, 1), 1);
    }
    EXPECT_EQ(Releases(r.fake, proc, 0, 0xE1), 1);
  }
}

// The retry claims what a stop left held and writes its releases within one turn to write: a
// press of the same button that the engine makes after the claim cannot overtake the release, and
// the button is held afterwards as far as the backend knows.
TEST(Backend, APressMadeAfterTheRetrysClaimFollowsItsRelease) {
  common::StopSignal paused, resume, claimed, go;
  FakeHelper::Script s;
  s.on_request = [&](FakeProc&, const FakeHelper::Request& req, const json::Value& v) {
    return PauseAtWheel(req, v, paused, resume);
  };
  Tuning t = Fast();
  t.pingEvery = 600 * kSec;  // no liveness pings during the test
  t.hangAfter = 600 * kSec;  // nor a kill for the pause
  std::atomic<int> claims{0};
  t.keptClaimed = [&] {  // holds the first retry right after its claim until `go`
    if (claims++ > 0) return;
    claimed.Raise();
    (void)go.WaitForNs(60 * kSec);
  };
  Rig r(s, t);
  ASSERT_TRUE(r.b);
  struct Release {
    common::StopSignal &resume, &go;
    ~Release() {
      resume.Raise();
      go.Raise();
    }
  } release_at_end{resume, go};
  GiveUpReleases(r, paused);
  if (HasFatalFailure()) return;
  resume.Raise();
  ASSERT_TRUE(claimed.WaitForNs(60 * kSec));

  // While the retry holds its claim, a press of the button waits for it: a press whose stop is
  // raised gives that wait up at once instead of going out.
  common::StopSignal stopped;
  stopped.Raise();
  EXPECT_TRUE(common::Is(r.b->Inject(input::ButtonEvent(1, true, 1, 5, 5), stopped), common::ErrWriteStopped))
      << "a press went out while the retry held its claim";
  // The next run presses the button; the retry goes on.
  std::thread next_run([&] { EXPECT_TRUE(r.b->Inject(input::ButtonEvent(1, true, 1, 5, 5)).ok()); });
  go.Raise();
  next_run.join();

  // The answer to releaseAll says the helper has read everything written before it.
  const size_t from = r.fake.Requests().size();
  ASSERT_TRUE(r.b->ReleaseAll().ok());
  const int last = r.fake.WaitFor("releaseAll", 1, from);
  ASSERT_GE(last, 0);
  const std::string line = r.fake.Requests()[last].line;
  EXPECT_NE(line.find(R"("buttons":[1])"), std::string::npos) << "the button pressed again is not held: " << line;
  EXPECT_NE(line.find(R"("keys":[])"), std::string::npos) << line;
  std::vector<std::string> button1;  // what the helper was asked to do with button 1, in order
  for (const FakeHelper::Request& q : r.fake.Requests()) {
    if (q.proc != 1 || q.op != "inject") continue;
    common::Result<json::Document> doc = json::Document::Parse(q.line);
    ASSERT_TRUE(doc.ok()) << q.line;
    const json::Value v = doc->Root();
    if (v.Find("ev").Str() != "button" || v.Find("b").Int64() != 1) continue;
    button1.push_back(v.Find("d").Bool() ? "press" : "release");
  }
  EXPECT_EQ(button1, (std::vector<std::string>{"press", "release", "press"}));
}

TEST(Backend, CloseKillsAHelperThatIgnoresQuitAndIsIdempotent) {
  FakeHelper::Script s;
  s.obey_quit = false;
  Rig r(s);
  ASSERT_TRUE(r.b);
  EXPECT_TRUE(r.b->Close().ok());
  EXPECT_EQ(r.fake.Proc(1)->Wait().Message(), "signal: killed");
  EXPECT_GE(r.fake.WaitFor("quit"), 0);
  EXPECT_TRUE(r.b->Close().ok());
  EXPECT_EQ(r.b->Cursor().error(), ErrNotRunning);
  EXPECT_EQ(r.fake.Launches(), 1);
}

// ---- liveness against a stalled engine --------------------------------------------------------

TEST(Backend, AStalledSinkIsNotTheHelpersSilenceAndCaptureIsGivenBack) {
  // The helper answers pings until the engine's sink stalls, then never again.
  auto mute = std::make_shared<std::atomic<bool>>(false);
  FakeHelper::Script s;
  s.on_request = [mute](FakeProc&, const FakeHelper::Request& req, const json::Value&) {
    return req.op == "ping" && mute->load();
  };
  Tuning t = Fast();
  t.hangAfter = 600 * kMs;
  Rig r(s, t);
  ASSERT_TRUE(r.b);
  common::StopSignal gate;
  std::atomic<int> seen{0};
  ASSERT_TRUE(r.b->Start([&](const input::Event& e) {
                   seen.fetch_add(1);
                   if (e.Kind == "key") gate.WaitForNs(30 * kSec);
                 }).ok());
  ASSERT_TRUE(r.b->Capture(true).ok());
  mute->store(true);
  r.fake.Proc(1)->Write(R"({"ev":"key","u":4,"d":true})");
  // While the sink is busy, the silent helper is not killed, and capture is released.
  ASSERT_EQ(r.log.WaitFor("the engine has not taken input events for "), 1u);
  ASSERT_GE(r.fake.WaitFor("capture", 1, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // more than twice hangAfter
  EXPECT_EQ(r.fake.Launches(), 1);
  EXPECT_EQ(r.log.Count("input helper has not answered for "), 0u);
  gate.Raise();
  // The synthetic released event follows the event the sink was handling.
  ASSERT_TRUE(Eventually([&] { return seen.load() >= 2; }));
  // Once the engine takes events again, the helper's silence counts again.
  ASSERT_TRUE(r.fake.WaitLaunches(2));
}

// ---- event delivery ---------------------------------------------------------------------------

TEST(Backend, EventsReachTheSinkInOrderWithTheirKindsConverted) {
  Rig r;
  ASSERT_TRUE(r.b);
  std::mutex mu;
  std::vector<input::Event> got;
  std::vector<std::string> sessions;
  r.b->WatchSession([&](const std::string& k) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.push_back(k);
  });
  r.b->WatchSession(nullptr);
  ASSERT_TRUE(r.b->Start([&](const input::Event& e) {
                   std::lock_guard<std::mutex> lock(mu);
                   got.push_back(e);
                 }).ok());
  auto& p = *r.fake.Proc(1);
  p.Write(R"({"ev":"hotkey","hk":"start"})");
  p.Write(R"({"ev":"gesture","g":"swipe","dx":1.5})");
  p.Write(R"({"ev":"wheel","dy":-3,"p":true,"ph":2,"ts":77})");
  p.Write(R"({"ev":"session","kind":"screensaver-off"})");
  p.Write(R"({"ev":"session","kind":"nap"})");
  p.Write(R"({"ev":"strange"})");
  p.Write(R"({"ev":"log","msg":"hello there"})");
  p.Write(R"({"ev":"key","u":5})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() >= 4 && sessions.size() >= 1;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got[0].Kind, "hotkey");
  EXPECT_EQ(got[0].ID, "start");
  EXPECT_EQ(got[1].ID, "swipe");
  EXPECT_EQ(got[1].DX, 1.5);
  EXPECT_EQ(got[2].DY, -3);
  EXPECT_TRUE(got[2].Pixel);
  EXPECT_EQ(got[2].TS, 77);
  EXPECT_FALSE(got[2].Time.IsZero());
  EXPECT_EQ(got[3].Usage, 5);
  EXPECT_EQ(sessions, std::vector<std::string>{"screensaver-off"});
  EXPECT_EQ(r.log.Count("input helper sent an unknown session change: nap"), 1u);
  EXPECT_EQ(r.log.Count("input helper sent an unknown event: strange"), 1u);
  EXPECT_EQ(r.log.Count("input helper: hello there"), 1u);
}

TEST(Backend, AFullQueueDropsPointerMotionHoldsKeysAndCoalescesReleasedNotices) {
  Tuning t = Fast();
  t.eventQueue = 2;
  Rig r({}, t);
  ASSERT_TRUE(r.b);
  common::StopSignal gate;
  std::mutex mu;
  std::vector<std::string> got;
  ASSERT_TRUE(r.b->Start([&](const input::Event& e) {
                   {
                     std::lock_guard<std::mutex> lock(mu);
                     got.push_back(e.Kind == "hotkey" ? e.ID : e.Kind);
                   }
                   if (e.Kind == "button") gate.WaitForNs(30 * kSec);
                 }).ok());
  auto& p = *r.fake.Proc(1);
  p.Write(R"({"ev":"button","b":1})");  // held in the sink
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() == 1;
  }));
  p.Write(R"({"ev":"wheel"})");
  p.Write(R"({"ev":"media","u":205})");  // the queue is full now
  for (int i = 0; i < 1001; ++i) p.Write(R"({"ev":"move","x":1})");
  for (int i = 0; i < 3; ++i) p.Write(R"({"ev":"released","why":"key"})");
  p.Write(R"({"ev":"key","u":4})");  // waits for room
  ASSERT_TRUE(Eventually([&] { return r.b->Dropped() == 1001; }));
  ASSERT_EQ(r.log.WaitFor("input helper gave the keyboard and mouse back to this Mac (key)", 3), 3u);
  EXPECT_EQ(r.log.Count("the engine is not taking input events fast enough; dropping pointer motion"), 2u);
  gate.Raise();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() == 5;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"button", "darwin.released", "wheel", "media", "key"}));
}

TEST(StatusFrom, ConvertsTheHelpersRecord) {
  HelperStatus s;
  s.Tap = true;
  s.Post = true;
  s.Secure = true;
  s.Need = {"accessibility"};
  s.Notes = {"n1"};
  input::Status st = StatusFrom(true, true, s);
  EXPECT_EQ(st.SecureInput, "unknown application");
  EXPECT_FALSE(st.Locked);  // no console key counts as the console
  EXPECT_EQ(st.NeedsPermission, std::vector<std::string>{"accessibility"});
  s.Console = false;
  st = StatusFrom(true, true, s);
  EXPECT_TRUE(st.Locked);
  EXPECT_EQ(st.Notes.back(), "Another user's session is active on this Mac (fast user switching).");
  st = StatusFrom(true, false, s);
  EXPECT_FALSE(st.CanCapture);
  EXPECT_FALSE(st.CanInject);
  EXPECT_EQ(st.Notes.back(), "The input helper is not running; it is being restarted.");
  st = StatusFrom(false, true, s);
  EXPECT_EQ(st, (input::Status{false, false, {}, "", "macos", false, {}}));
}

// ---- operations -------------------------------------------------------------------------------

TEST(Backend, InjectChecksTracksAndSends) {
  Rig r;
  ASSERT_TRUE(r.b);
  auto ev = [](std::string kind) {
    input::Event e;
    e.Kind = std::move(kind);
    return e;
  };
  const std::pair<input::Event, const char*> refused[] = {
      {ev("key"), "darwin: inject: key event without usage or text"},
      {ev("media"), "darwin: inject: media event without usage"},
      {input::ButtonEvent(0, true, 1, 0, 0), "darwin: inject: button 0 out of range"},
      {input::ButtonEvent(33, true, 1, 0, 0), "darwin: inject: button 33 out of range"},
      {ev("edge"), R"(darwin: cannot inject "edge" events)"},
      {ev("hotkey"), R"(darwin: cannot inject "hotkey" events)"},
      {ev(""), R"(darwin: cannot inject "" events)"},
      {ev("gesture"), "darwin: inject gesture: not supported on this system"},
  };
  for (const auto& [e, want] : refused) EXPECT_EQ(r.b->Inject(e).Message(), want);
  EXPECT_TRUE(common::Is(r.b->Inject(ev("gesture")), input::ErrUnsupported));

  input::Event text = ev("key");
  text.Text = "hi";
  ASSERT_TRUE(r.b->Inject(text).ok());
  input::Event rep = input::KeyEvent(0x05, 0, true);
  rep.Repeat = true;
  ASSERT_TRUE(r.b->Inject(rep).ok());
  ASSERT_TRUE(r.b->Inject(input::KeyEvent(0x39, 0, true)).ok());
  input::Event wheel = ev("wheel");
  wheel.DY = -2.5;
  wheel.Pixel = true;
  wheel.ID = "never sent";
  wheel.TS = 5;
  ASSERT_TRUE(r.b->Inject(wheel).ok());
  ASSERT_TRUE(r.b->ReleaseAll().ok());  // nothing was held
  ASSERT_GE(r.fake.WaitFor("releaseAll"), 0);
  std::vector<std::string> lines;
  for (const auto& q : r.fake.Requests()) {
    if (q.op != "ping") lines.push_back(q.line);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"op":"inject","ev":"key","t":"hi"})");
  EXPECT_EQ(lines[1], R"({"op":"inject","ev":"key","d":true,"u":5,"r":true})");
  EXPECT_EQ(lines[3], R"({"op":"inject","ev":"wheel","dy":-2.5,"p":true})");
  EXPECT_NE(lines[4].find(R"({"buttons":[],"id":)"), std::string::npos);
  EXPECT_NE(lines[4].find(R"(,"keys":[],"op":"releaseAll"})"), std::string::npos);
}

// A press the helper posts as a media key (its main thread posts it, and may give it up) asks
// for the helper's answer, and one the helper did not post fails with input::ErrNotPosted; other
// events, releases of media keys too, are sent without waiting.
TEST(Backend, AMediaPressWaitsForTheAnswerAndOneGivenUpIsNotPosted) {
  FakeHelper::Script s;
  s.on_request = [](FakeProc& p, const FakeHelper::Request& req, const json::Value& v) {
    if (req.op != "inject" || !req.id) return false;
    if (v.Find("u").Int64() == 128) {
      p.Reply(*req.id, R"("err":"media key not posted: the main thread did not take it in time")");
    } else {
      p.Reply(*req.id);
    }
    return true;
  };
  Rig r(s);
  ASSERT_TRUE(r.b);
  input::Event play;
  play.Kind = "media";
  play.Usage = 0xCD;
  play.Down = true;
  common::Error given_up = r.b->Inject(input::KeyEvent(0x80, 0, true));  // Volume Up
  EXPECT_TRUE(common::Is(given_up, input::ErrNotPosted)) << given_up.Message();
  EXPECT_EQ(given_up.Message(), "darwin: inject: media key not posted: the main thread did not take it in time");
  EXPECT_TRUE(r.b->Inject(play).ok());
  play.Down = false;
  EXPECT_TRUE(r.b->Inject(play).ok());
  EXPECT_TRUE(r.b->Inject(input::KeyEvent(0x80, 0, false)).ok());
  EXPECT_TRUE(r.b->Inject(input::KeyEvent(0x04, 0, true)).ok());
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (const auto& q : r.fake.Requests()) n += q.op == "inject" ? 1 : 0;
    return n == 5;
  }));
  std::vector<std::string> lines;
  for (const auto& q : r.fake.Requests()) {
    if (q.op == "inject") lines.push_back(q.id ? "id " + q.line.substr(q.line.find(",\"op\"")) : q.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(id ,"op":"inject","ev":"key","d":true,"u":128})",
                       R"(id ,"op":"inject","ev":"media","d":true,"u":205})",
                       R"({"op":"inject","ev":"media","u":205})",
                       R"({"op":"inject","ev":"key","u":128})",
                       R"({"op":"inject","ev":"key","d":true,"u":4})",
                   }));
}

TEST(Backend, OperationsWithoutAHelper) {
  FakeHelper::Script s;
  s.hello = false;
  Tuning t = Fast();
  t.helloTimeout = 100 * kMs;
  t.backoffMin = t.backoffMax = 60 * kSec;  // no second helper during the test
  Rig r(s, t);
  ASSERT_TRUE(r.b);
  EXPECT_EQ(r.b->Inject(input::KeyEvent(4, 0, true)), ErrNotRunning);
  EXPECT_TRUE(r.b->Start([](const input::Event&) {}).ok());
  EXPECT_TRUE(r.b->SetHotkeys({{"a", 4, 0}}).ok());
  EXPECT_EQ(r.b->ReleaseAll(), ErrNotRunning);
  EXPECT_EQ(r.b->Displays().error(), ErrNotRunning);
  EXPECT_EQ(r.b->Cursor().error(), ErrNotRunning);
  EXPECT_EQ(r.b->StartSchedule(0, {}, 0, 0).error(), ErrNotRunning);
  EXPECT_EQ(r.b->CancelSchedules(), ErrNotRunning);
  input::GrabSupport g = r.b->GrabSupport();
  EXPECT_FALSE(g.OK);
  EXPECT_EQ(g.Reason, "The input helper is not running; it is being restarted.");
  EXPECT_TRUE(g.Notes.empty());
}

TEST(Backend, DisplaysAreRememberedForWhenTheHelperIsGone) {
  Tuning t = Fast();
  t.backoffMin = t.backoffMax = 60 * kSec;
  Rig r({}, t);
  ASSERT_TRUE(r.b);
  std::atomic<int> changes{0};
  r.b->WatchDisplays([&](const std::vector<input::Display>& l) {
    if (l.size() == 1) changes.fetch_add(1);
  });
  common::Result<std::vector<input::Display>> d = r.b->Displays();
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].Scale, 2);
  ASSERT_TRUE(r.b->Displays().ok());  // the same list again: no second change
  ASSERT_TRUE(Eventually([&] { return changes.load() == 1; }));
  r.fake.Proc(1)->Exit(0);
  // Once the backend has noticed the exit (a write may fail at the pipe before that).
  ASSERT_TRUE(Eventually([&] {
    const input::Status st = r.b->Status();
    return !st.Notes.empty() && st.Notes.back() == "The input helper is not running; it is being restarted.";
  }));
  d = r.b->Displays();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)[0].ID, "0610-a050-00000001");
  EXPECT_EQ(changes.load(), 1);
}

TEST(Backend, HotkeyChecksPermissionsAndTheTapWarning) {
  FakeHelper::Script s;
  s.on_request = [](FakeProc& p, const FakeHelper::Request& req, const json::Value&) {
    if (req.op != "start") return false;
    p.Reply(*req.id, R"("tap":false)");
    return true;
  };
  Rig r(s);
  ASSERT_TRUE(r.b);
  input::SetProductName("QV Tapmill");
  EXPECT_EQ(r.b->SetHotkeys({{"", 4, 0}}).Message(), "darwin: hotkey without an ID");
  EXPECT_EQ(r.b->SetHotkeys({{"ok", 4, 0}, {"x", 0x32, 0}}).Message(),
            R"(darwin: hotkey "x": usage 0x32 is not a key a Mac reports)");
  EXPECT_TRUE(r.b->SetHotkeys({{"none", 0, 0}, {"a", 4, 0x54}}).ok());
  EXPECT_EQ(r.b->OpenSettings("post").Message(), R"(darwin: unknown permission "post")");
  EXPECT_TRUE(r.b->OpenSettings("screen-recording").ok());
  common::Result<bool> g = r.b->RequestPermission("post");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(*g);
  EXPECT_TRUE(r.b->Start([](const input::Event&) {}).ok());
  EXPECT_EQ(r.log.Count("the event tap is not installed yet: grant Accessibility to QV Tapmill; capture starts by "
                        "itself afterwards"),
            1u);
  EXPECT_EQ(r.b->Start(nullptr).Message(), "darwin: Start needs a sink");
  int hotkey_requests = 0;
  for (const auto& q : r.fake.Requests()) hotkey_requests += q.op == "hotkeys";
  EXPECT_EQ(hotkey_requests, 1);
}

// ---- screen reading ---------------------------------------------------------------------------

// A helper whose grab and pixel answers the test sets.
struct GrabRig {
  std::mutex mu;
  std::string grab_fields;
  std::string pixel_fields;
  std::string last_grab;
  std::unique_ptr<Rig> rig;
  explicit GrabRig(std::vector<std::string> caps = {"sched", "grab"}, std::string extra = "") {
    FakeHelper::Script s;
    s.caps = std::move(caps);
    s.hello_extra = std::move(extra);
    s.on_request = [this](FakeProc& p, const FakeHelper::Request& req, const json::Value&) {
      std::lock_guard<std::mutex> lock(mu);
      if (req.op == "grab") {
        last_grab = req.line;
        p.Reply(*req.id, grab_fields);
        return true;
      }
      if (req.op == "pixel") {
        p.Reply(*req.id, pixel_fields);
        return true;
      }
      return false;
    };
    rig = std::make_unique<Rig>(s);
  }
  std::string LastGrab() {
    std::lock_guard<std::mutex> lock(mu);
    return last_grab;
  }
  void SetGrab(std::string f) {
    std::lock_guard<std::mutex> lock(mu);
    grab_fields = std::move(f);
  }
  Backend& B() { return *rig->b; }
};

std::string RGBAFields(int x, int y, int w, int h, double scale, int64_t wpx, int64_t hpx, size_t bytes) {
  std::string data(bytes, '\x7f');
  return fmt::format(R"("x":{},"y":{},"w":{},"h":{},"wpx":{},"hpx":{},"scale":{},"display":"d","fmt":"rgba","data":"{}")",
                     x, y, w, h, wpx, hpx, scale, common::Base64Encode(data));
}

TEST(Grab, ExactDeliveryIsReturnedInPixelCoordinates) {
  GrabRig g;
  g.SetGrab(RGBAFields(10, 10, 10, 10, 2, 20, 20, 20 * 20 * 4));
  common::Result<vision::Image> img = g.B().Grab({20, 20, 10, 10});  // corners reversed
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->bounds, (vision::Rectangle{20, 20, 40, 40}));
  EXPECT_EQ(img->pix[0], 0x7f);
  EXPECT_NE(g.LastGrab().find(R"("fmt":"rgba","h":10)"), std::string::npos) << g.LastGrab();
  EXPECT_NE(g.LastGrab().find(R"("w":10,"x":10,"y":10)"), std::string::npos) << g.LastGrab();
}

TEST(Grab, APartialDeliveryIsPaddedWithOpaqueBlack) {
  GrabRig g;
  g.SetGrab(RGBAFields(0, 0, 5, 10, 1, 5, 10, 5 * 10 * 4));
  common::Result<vision::Image> img = g.B().Grab({0, 0, 10, 10});
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->bounds, (vision::Rectangle{0, 0, 10, 10}));
  EXPECT_EQ(img->pix[img->Offset(4, 9)], 0x7f);
  const size_t right = img->Offset(7, 3);
  EXPECT_EQ(img->pix[right], 0);
  EXPECT_EQ(img->pix[right + 3], 255);
  // Scale 0 counts as 1.
  g.SetGrab(RGBAFields(0, 0, 10, 10, 0, 10, 10, 400));
  img = g.B().Grab({0, 0, 10, 10});
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->bounds, (vision::Rectangle{0, 0, 10, 10}));
}

TEST(Grab, RepliesThatDoNotAddUpAreRefused) {
  GrabRig g;
  const std::pair<std::string, std::string> cases[] = {
      {RGBAFields(0, 0, 10, 10, 1, 0, 10, 0), "darwin: grab: the helper returned a 0x10 image"},
      {RGBAFields(0, 0, 10, 10, 1, 10, 10, 399), "darwin: grab: 399 bytes of RGBA for 10x10 pixels"},
      // Values whose product overflows 64 bits are still refused, not wrapped into range.
      {RGBAFields(0, 0, 10, 10, 1, 4294967296, 4294967297, 0),
       "darwin: grab: the helper returned a 4294967296x4294967297 image"},
      {RGBAFields(0, 0, 10, 10, 1e300, 10, 10, 400), "darwin: grab: (0,0)-(10,10) at scale 1e+300 is too large"},
      {R"("x":0,"y":0,"w":10,"h":10,"wpx":10,"hpx":10,"scale":1,"fmt":"png","data":"")",
       R"(darwin: grab: asked for rgba, the helper returned "png")"},
  };
  for (const auto& [fields, want] : cases) {
    g.SetGrab(fields);
    common::Result<vision::Image> img = g.B().Grab({0, 0, 10, 10});
    EXPECT_EQ(img.ok() ? "" : img.error().Message(), want);
  }
  // The helper's rectangle is summed without overflow and refused when a corner leaves 32 bits,
  // never cut into range (which would place its pixels elsewhere).
  const std::pair<std::string, std::string> rects[] = {
      {"4294967296,0,10,10", "(x 4294967296, y 0, w 10, h 10)"},
      {"0,0,4294967296,10", "(x 0, y 0, w 4294967296, h 10)"},
      {"9223372036854775807,0,10,10", "(x 9223372036854775807, y 0, w 10, h 10)"},
      {"0,-9223372036854775808,10,-10", "(x 0, y -9223372036854775808, w 10, h -10)"},
  };
  for (const auto& [xywh, want] : rects) {
    int64_t v[4];
    ASSERT_EQ(std::sscanf(xywh.c_str(), "%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3]), 4);
    g.SetGrab(fmt::format(R"("x":{},"y":{},"w":{},"h":{},"wpx":10,"hpx":10,"scale":1,"display":"d","fmt":"rgba","data":"{}")",
                          v[0], v[1], v[2], v[3], common::Base64Encode(std::string(400, '\x7f'))));
    common::Result<vision::Image> img = g.B().Grab({0, 0, 10, 10});
    EXPECT_EQ(img.ok() ? "" : img.error().Message(), "darwin: grab: the helper returned a rectangle out of range " + want);
  }
  common::Result<Region> reg = g.B().GrabRegion(0, 0, 4, 4, "jpeg", {});
  EXPECT_EQ(reg.error().Message(), R"(darwin: unknown grab format "jpeg")");
  EXPECT_EQ(g.B().GrabRegion(0, 0, 0, 4, "", {}).error().Message(), "input: grab: the rectangle is empty");
}

TEST(Grab, GrayAndPngRegionsAndTheDefaultFormat) {
  GrabRig g;
  g.SetGrab(R"("x":1,"y":2,"w":2,"h":1,"wpx":2,"hpx":1,"scale":1,"display":"d","fmt":"png","data":"iVBO")");
  common::Result<Region> reg = g.B().GrabRegion(3, 3, 1, 2, "", {7, 8});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->PNG, common::Base64Decode("iVBO").value());
  EXPECT_EQ(reg->Rect, (vision::Rectangle{1, 2, 3, 3}));
  EXPECT_NE(g.LastGrab().find(R"("exclude":[7,8],"fmt":"png")"), std::string::npos) << g.LastGrab();
  g.SetGrab(R"("x":0,"y":0,"w":2,"h":1,"wpx":2,"hpx":1,"scale":1,"fmt":"gray","data":"AQ==")");
  EXPECT_EQ(g.B().GrabRegion(0, 0, 2, 1, "gray", {}).error().Message(), "darwin: grab: 1 bytes of gray for 2x1 pixels");
}

TEST(Grab, ScreenRecordingPermissionAndSupport) {
  GrabRig g({"sched", "grab"}, R"("status":{"screen":false})");
  g.SetGrab(R"("err":"screen capture is not allowed","need":"screen-recording")");
  common::Result<vision::Image> img = g.B().Grab({0, 0, 1, 1});
  ASSERT_FALSE(img.ok());
  EXPECT_TRUE(common::Is(img.error(), ErrScreenRecording));
  EXPECT_EQ(img.error().Message(), "darwin: the Screen Recording permission is needed (screen capture is not allowed)");
  input::SetProductName("QV Tapmill");
  input::GrabSupport s = g.B().GrabSupport();
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(s.Reason,
            "Screen Recording is off for QV Tapmill: turn it on in System Settings \u203A Privacy & Security \u203A "
            "Screen Recording.");
  EXPECT_EQ(s.NeedsPermission, std::vector<std::string>{"screen-recording"});
  EXPECT_EQ(s.Notes.size(), 2u);

  GrabRig unknown;  // no screen key: counts as fine
  s = unknown.B().GrabSupport();
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Notes[0], "A region is read from the display it overlaps most; any part on another display reads as black.");

  GrabRig old({"sched"});
  s = old.B().GrabSupport();
  EXPECT_EQ(s.Reason, "This build's input helper cannot read the screen (it needs version 1.2 or later).");
  EXPECT_EQ(old.B().Pixel(0, 0).error().Message(),
            "darwin: screen grabs needs input helper 1.2 or later (running qv-tapmill-input 1.2.0): darwin: the input "
            "helper does not have this capability");
}

TEST(Grab, PixelRepliesAreChecked) {
  GrabRig g;
  auto pixel = [&](std::string f) {
    {
      std::lock_guard<std::mutex> lock(g.mu);
      g.pixel_fields = std::move(f);
    }
    return g.B().Pixel(1, 2);
  };
  EXPECT_EQ(pixel(R"("rgb":[255,0,300])").error().Message(), "darwin: pixel: component 300 out of range");
  EXPECT_EQ(pixel(R"("rgb":[1,2])").error().Message(), "darwin: pixel: the helper returned 2 components");
  common::Result<vision::Color> c = pixel(R"("rgb":[1,2,3])");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (vision::Color{1, 2, 3, 255}));
}

// ---- posting sessions -------------------------------------------------------------------------

struct SchedRig {
  std::mutex mu;
  // 2 ms and 5 ms of uptime: not this machine's raw clock, so the session's origin is estimated.
  std::string begin_fields = R"("sid":1,"t0":2000000,"now":5000000,"rt":true,"spin":0,"tap":true)";
  std::function<void(FakeProc&)> after_begin;
  // When set, the answer's t0 and now, given the raw uptime clock's reading as the request came in.
  std::function<std::pair<uint64_t, uint64_t>(uint64_t arrived)> clock;
  uint64_t answered_t0 = 0;
  // How long the answer takes to come back once the helper has read its "now".
  int64_t way_back = 0;
  std::vector<std::string> sched_lines;
  std::unique_ptr<Rig> rig;
  explicit SchedRig(std::vector<std::string> caps = {"sched", "grab"}) {
    FakeHelper::Script s;
    s.caps = std::move(caps);
    s.on_request = [this](FakeProc& p, const FakeHelper::Request& req, const json::Value&) {
      std::lock_guard<std::mutex> lock(mu);
      if (req.op == "sched") {
        sched_lines.push_back(req.line);
        return true;
      }
      if (req.op == "sched.begin") {
        if (after_begin) after_begin(p);  // before the reply: an end can overtake it
        std::string fields = begin_fields;
        if (clock) {
          const auto [t0, now] = clock(common::UptimeRawNs());
          answered_t0 = t0;
          fields = fmt::format(R"("sid":1,"t0":{},"now":{},"rt":true,"spin":0,"tap":true)", t0, now);
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(way_back));
        p.Reply(*req.id, fields);
        return true;
      }
      return false;
    };
    rig = std::make_unique<Rig>(s);
  }
  Backend& B() { return *rig->b; }
  FakeProc& P() { return *rig->fake.Latest(); }
  size_t Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return sched_lines.size();
  }
};

// The session's origin is taken as the moment sched.begin was sent: the helper takes its own
// origin while it handles the request, so whatever its clocks say and however long its answer
// takes, no item is placed before its time.
TEST(Sched, BeginTakesTheEpochFromTheMomentTheRequestWasSent) {
  SchedRig r;
  const common::Time before = common::NowUTC();
  auto s = r.B().StartSchedule(10 * kMs, {{"stop", 0x29, 0}}, 5, 0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->ID, 1u);
  EXPECT_TRUE((*s)->Realtime);
  const int i = r.rig->fake.WaitFor("sched.begin");
  const common::Time received = r.rig->fake.Requests()[i].at;
  EXPECT_GE((*s)->Epoch.UnixNano(), before.UnixNano());
  EXPECT_LE((*s)->Epoch.UnixNano(), received.UnixNano());
  EXPECT_NE(r.rig->fake.Requests()[i].line.find(
                R"(,"op":"sched.begin","period":10000000,"stopOn":{"move":5,"keys":[{"id":"stop","usage":41,"mods":0}]}})"),
            std::string::npos)
      << r.rig->fake.Requests()[i].line;
}

// The helper stamps its origin on the raw uptime clock, which the engine reads too: an origin
// taken and answered between the engine's readings around the request is taken as it is, however
// slowly the answer comes back, and the session can say how far the helper's clock has run.
TEST(Sched, AnOriginOnTheEnginesOwnClockIsExact) {
  SchedRig r;
  r.clock = [](uint64_t arrived) { return std::pair{arrived, common::UptimeRawNs()}; };
  r.way_back = 50 * kMs;  // the estimate would take half of that for the request's transit
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->T0, r.answered_t0);
  EXPECT_TRUE((*s)->OriginExact);
  EXPECT_EQ((*s)->OriginLate, 0);
  const uint64_t before = common::UptimeRawNs();
  const std::optional<int64_t> elapsed = (*s)->Elapsed();
  const uint64_t after = common::UptimeRawNs();
  ASSERT_TRUE(elapsed);
  EXPECT_GE(*elapsed, static_cast<int64_t>(before - r.answered_t0));
  EXPECT_LE(*elapsed, static_cast<int64_t>(after - r.answered_t0));
  EXPECT_GE(*elapsed, 50 * kMs);  // the origin was taken before the answer's slow way back
}

// Numbers that are not readings of the engine's clock between its readings around the request
// keep the estimate: the origin is taken as the moment the request was sent and the transit as
// half the round trip (here at least the answer's 50 ms way back) less the helper's own time.
TEST(Sched, AnOriginOffTheEnginesClockIsEstimatedFromTheRoundTrip) {
  uint64_t before = 0;  // the engine's clock just before StartSchedule
  const struct {
    const char* name;
    std::function<std::pair<uint64_t, uint64_t>(uint64_t arrived)> clock;
    int64_t min_late;  // the estimate's floor: half of (50 ms - the helper's own time), less some slack
  } cases[] = {
      {"another clock", [](uint64_t) { return std::pair<uint64_t, uint64_t>{2'000'000, 5'000'000}; }, 22 * kMs},
      {"now before t0", [](uint64_t a) { return std::pair{a, a - 1}; }, 24 * kMs},
      {"t0 before the sending", [&](uint64_t a) { return std::pair{before - 1, a}; }, 24 * kMs},
      {"now after the answer was taken in", [](uint64_t a) { return std::pair{a, a + 3600 * kSec}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedRig r;
    r.clock = c.clock;
    r.way_back = 50 * kMs;
    const int64_t call_start = common::MonoNowNs();
    before = common::UptimeRawNs();
    auto s = r.B().StartSchedule(0, {}, 0, 0);
    const int64_t call_span = common::MonoNowNs() - call_start;
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_FALSE((*s)->OriginExact);
    EXPECT_FALSE((*s)->Elapsed());
    EXPECT_GE((*s)->OriginLate, c.min_late);
    EXPECT_LE((*s)->OriginLate, call_span);  // never more than the round trip
  }
}

TEST(Sched, BeginChecks) {
  SchedRig r;
  EXPECT_EQ(r.B().StartSchedule(-1, {}, 0, 0).error().Message(), "darwin: negative schedule period");
  EXPECT_EQ(r.B().StartSchedule(0, {}, 100001, 0).error().Message(),
            "darwin: stop conditions out of range (move 100001, corner 0)");
  EXPECT_EQ(r.B().StartSchedule(0, {}, 0, 10000.5).error().Message(),
            "darwin: stop conditions out of range (move 0, corner 10000.5)");
  EXPECT_EQ(r.B().StartSchedule(0, {}, std::nan(""), 0).error().Message(),
            "darwin: stop conditions out of range (move NaN, corner 0)");
  EXPECT_EQ(r.B().StartSchedule(0, {{"k", 0, 0}}, 0, 0).error().Message(), "darwin: stop key without a usage");
  r.begin_fields = R"("t0":1,"now":1)";
  EXPECT_EQ(r.B().StartSchedule(0, {}, 0, 0).error().Message(), "darwin: sched.begin: the helper returned no schedule id");
  SchedRig grab_only({"grab"});
  EXPECT_EQ(grab_only.B().StartSchedule(0, {}, 0, 0).error().Message(),
            "darwin: scheduling needs input helper 1.2 or later (running qv-tapmill-input 1.2.0): darwin: the input "
            "helper does not have this capability");
  EXPECT_TRUE(common::Is(grab_only.B().CancelSchedules(), ErrNoCapability));
}

std::vector<SchedItem> Items(size_t n, size_t text = 0) {
  std::vector<SchedItem> out;
  for (size_t i = 0; i < n; ++i) {
    input::Event e = input::KeyEvent(4, 0, i % 2 == 0);
    if (text > 0) e.Text = std::string(text, 'x');
    out.push_back({i + 1, static_cast<int64_t>(i), e});
  }
  return out;
}

TEST(Sched, AddCutsItemsIntoLinesWithinTheLimits) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Add(Items(2500)).ok());
  (void)r.B().Cursor();  // a round trip: the lines before it have been read
  ASSERT_EQ(r.Lines(), 3u);
  auto count = [](const std::string& l) {
    size_t n = 0;
    for (size_t p = l.find("\"seq\""); p != std::string::npos; p = l.find("\"seq\"", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(r.sched_lines[0]), 1000u);
  EXPECT_EQ(count(r.sched_lines[2]), 500u);
  const std::string head = R"({"items":[{"seq":1,"at":0,"ev":"key","d":true,"u":4},{"seq":2,)";
  EXPECT_EQ(r.sched_lines[0].substr(0, head.size()), head);
  const std::string tail = R"(],"op":"sched","sid":1})";
  EXPECT_EQ(r.sched_lines[0].substr(r.sched_lines[0].size() - tail.size()), tail);

  const size_t before = r.Lines();
  ASSERT_TRUE((*s)->Add(Items(3, 100'000)).ok());  // each item alone on its line
  (void)r.B().Cursor();
  EXPECT_EQ(r.Lines() - before, 3u);
  for (size_t i = before; i < r.Lines(); ++i) EXPECT_LE(r.sched_lines[i].size(), 196'700u);

  // An item encoded at 196,609 bytes: {"seq":1,"at":0,"ev":"key","t":"..."} has 34 bytes around its text.
  std::vector<SchedItem> big = Items(1, 196'609 - 34);
  big[0].Event.Usage = 0;
  big[0].Event.Down = false;
  EXPECT_EQ((*s)->Add(big).Message(), "darwin: sched item 1: 196609 bytes encoded (at most 196608)");
  std::vector<SchedItem> bad = Items(3);
  bad[1].At = -1;
  EXPECT_EQ((*s)->Add(bad).Message(), "darwin: sched item 2: negative deadline");
  bad = Items(3);
  bad[2].Event.Kind = "gesture";
  EXPECT_TRUE(common::Is((*s)->Add(bad), input::ErrUnsupported));
  (void)r.B().Cursor();
  EXPECT_EQ(r.Lines(), before + 3);  // nothing of a refused batch went out
}

TEST(Sched, ReportsReachTheirSessionWithTheRunningShift) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  std::vector<SchedItem> items = Items(9);
  ASSERT_TRUE((*s)->Add(std::vector<SchedItem>(items.begin() + 4, items.end())).ok());  // items 5 to 9
  // The session has run longer than the shift the helper reports: it can have moved its timeline
  // by no more than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[5,120,6,80],"resync":[6,3000000]})");
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[7],"resync":[]})");  // no pair: dropped
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[8,10,9]})");
  r.P().Write(R"({"ev":"sched.posted","sid":7,"done":[1,1]})");  // not ours
  r.P().Write(R"({"ev":"sched.end","sid":1,"posted":3,"dropped":1})");
  std::optional<SchedEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "end");
  EXPECT_EQ(end->Posted, 3);
  EXPECT_EQ(end->Dropped, 1);
  std::vector<SchedPost> all;
  while (auto b = (*s)->Posted().TryPop()) all.insert(all.end(), b->begin(), b->end());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Seq, 5u);
  EXPECT_EQ(all[0].Late, 120);
  EXPECT_EQ(all[0].Shift, 0);
  EXPECT_EQ(all[1].Shift, 3'000'000);
  EXPECT_EQ(all[2].Seq, 8u);
  EXPECT_EQ(all[2].Shift, 3'000'000);
}

// A report that says which of its items posted nothing marks those, with the helper's reason; a
// number it does not report as done names nothing.
TEST(Sched, ReportsTellWhichItemsPostedNothing) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Add(Items(4)).ok());
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[1,10,2,20,3,30],"unposted":[2,4],"err":"media key not posted"})");
  r.P().Write(R"({"ev":"sched.end","sid":1,"posted":3,"dropped":1,"failed":1,"err":"media key not posted"})");
  std::optional<SchedEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  std::vector<std::string> got;
  while (auto b = (*s)->Posted().TryPop()) {
    for (const SchedPost& p : *b) {
      got.push_back(std::to_string(p.Seq) + (p.Unposted ? " unposted: " + p.Err : " posted"));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1 posted", "2 unposted: media key not posted", "3 posted"}));
}

// What a report cannot mean is refused, with one warning of each kind a session, and the rest of
// the report is taken: an item never handed to the session (a report of it would count a click
// that never happened), and a shift that is negative or beyond the time the session has run (it
// would hold the run's planning back for good).
TEST(Sched, ReportsOfItemsNeverHandedOverAndImpossibleShiftsAreRefused) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  // Items 1 to 3 and 10 to 12, the second run handed out of order.
  std::vector<SchedItem> items = Items(3);
  for (uint64_t seq : {12, 10, 11}) items.push_back({seq, 0, input::KeyEvent(4, 0, false)});
  ASSERT_TRUE((*s)->Add(items).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // longer than the shift of item 11
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[1,10,1000000,0,2,20,-1,0]})");
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[9,0,13,0]})");  // nothing to take: dropped
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[3,30],"resync":[3,-5,4,1000]})");
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[10,40],"resync":[10,9223372036854775807,11,1000]})");
  r.P().Write(R"({"ev":"sched.posted","sid":1,"done":[11,50,12,60]})");
  r.P().Write(R"({"ev":"sched.end","sid":1,"posted":6})");
  ASSERT_TRUE((*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec));
  std::vector<std::tuple<uint64_t, int64_t, int64_t>> got;
  while (auto b = (*s)->Posted().TryPop()) {
    for (const SchedPost& p : *b) got.emplace_back(p.Seq, p.Late, p.Shift);
  }
  const std::vector<std::tuple<uint64_t, int64_t, int64_t>> want = {
      {1, 10, 0}, {2, 20, 0}, {3, 30, 0}, {10, 40, 0}, {11, 50, 1000}, {12, 60, 1000}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.rig->log.Count("schedule 1: the input helper reported item 1000000, which was never handed to it; "
                             "such reports are ignored"),
            1u);
  EXPECT_EQ(r.rig->log.Count("schedule 1: the input helper reported item "), 1u);
  EXPECT_EQ(r.rig->log.Count("schedule 1: the input helper reported a shift of -5ns when the session had run "), 1u);
  EXPECT_EQ(r.rig->log.Count("schedule 1: the input helper reported a shift of "), 1u);
}

TEST(Sched, AnEndBeforeTheBeginReplyEndsTheSessionAtOnce) {
  SchedRig r;
  r.after_begin = [](FakeProc& p) { p.Write(R"({"ev":"sched.end","sid":1,"why":"replaced"})"); };
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  std::optional<SchedEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "replaced");
}

TEST(Sched, ASessionLostWithItsHelperKeepsTheHelpersOwnReason) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  // The helper ends the session for the Stop key and exits right after.
  r.P().Write(R"({"ev":"sched.end","sid":1,"why":"key","posted":4})");
  r.P().Exit(0);
  std::optional<SchedEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "key");
  EXPECT_EQ(end->Posted, 4);
}

TEST(Sched, ASessionLostWithItsHelperEndsWithHelper) {
  SchedRig r;
  auto s = r.B().StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok());
  r.P().Exit(2);
  std::optional<SchedEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "helper");
  EXPECT_EQ(r.rig->log.Count("the input helper exited while schedule 1 was running"), 1u);
  EXPECT_TRUE((*s)->Cancel().ok());
  EXPECT_EQ((*s)->Add(Items(1)), ErrNotRunning);
  EXPECT_EQ((*s)->End(), ErrNotRunning);
}

// A helper lost while a session runs may have posted a press without reporting it, or posted it
// and never the release: the next helper releases everything the session may have left pressed,
// each once, and nothing that the helper reported released or that it let go of itself.
TEST(Sched, TheNextHelperReleasesWhatALostSessionMayHaveLeftPressed) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;  // what the helper writes before it exits
    std::string buttons, keys;       // what the next helper's releaseAll names; "" for no releaseAll
  };
  const std::vector<Case> cases = {
      {"nothing reported", {}, "[1,2]", "[4]"},
      {"a press reported, not its release", {R"({"ev":"sched.posted","sid":1,"done":[1,10]})"}, "[1,2]", "[4]"},
      {"the click reported, not the key", {R"({"ev":"sched.posted","sid":1,"done":[1,10,2,10]})"}, "[2]", "[4]"},
      {"everything reported but the held drag",
       {R"({"ev":"sched.posted","sid":1,"done":[1,10,2,10,3,10,4,10,5,10]})"}, "[2]", "[]"},
      {"the helper ended the session", {R"({"ev":"sched.end","sid":1,"why":"key","posted":1})"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedRig r;
    ASSERT_TRUE(r.B().Start([](const input::Event&) {}).ok());
    auto s = r.B().StartSchedule(0, {}, 0, 0);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)
                    ->Add({{1, 0, input::ButtonEvent(1, true, 1, 5, 5)},
                           {2, 0, input::ButtonEvent(1, false, 1, 5, 5)},
                           {3, 10 * kMs, input::KeyEvent(4, 0, true)},
                           {4, 10 * kMs, input::KeyEvent(4, 0, false)},
                           {5, 20 * kMs, input::ButtonEvent(2, true, 1, 5, 5)}})
                    .ok());
    (void)r.B().Cursor();  // a round trip: the items have been read
    for (const char* line : c.lines) r.P().Write(line);
    r.P().Exit(9);
    ASSERT_TRUE(r.rig->fake.WaitLaunches(2));
    ASSERT_GE(r.rig->fake.WaitFor("start", 2), 0);
    std::vector<std::string> releases;
    for (const auto& q : r.rig->fake.Requests()) {
      if (q.proc == 2 && q.op == "releaseAll") releases.push_back(q.line);
    }
    if (c.buttons.empty()) {
      EXPECT_TRUE(releases.empty()) << releases.front();
      continue;
    }
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_NE(releases[0].find(R"("buttons":)" + c.buttons), std::string::npos) << releases[0];
    EXPECT_NE(releases[0].find(R"("keys":)" + c.keys), std::string::npos) << releases[0];
    // Released once: a release of everything held afterwards has nothing left to name.
    EXPECT_TRUE(r.B().ReleaseAll().ok());
    for (const auto& q : r.rig->fake.Requests()) {
      if (q.proc == 2 && q.op == "releaseAll" && q.line != releases[0]) {
        EXPECT_NE(q.line.find(R"("buttons":[],)"), std::string::npos) << q.line;
        EXPECT_NE(q.line.find(R"("keys":[])"), std::string::npos) << q.line;
      }
    }
  }
}

}  // namespace
}  // namespace tapmill::darwin
