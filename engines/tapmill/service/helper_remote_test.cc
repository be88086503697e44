#include "engines/tapmill/service/helper_remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "engines/input/darwin/fake_helper.h"
#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/remote_run.h"

namespace tapmill::service {
namespace {

namespace json = common::json;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// A backend over an in-process fake helper that records the posting lines. Its sched.begin
// takes the session's origin as the request arrives (or `origin_after` later, as a helper still
// waiting for its previous session to stop) and answers `reply_delay` later, as a helper whose
// answer is slow to come back would. Its clock is its own (an origin at 1 s of uptime), unless
// `raw_clock`: then it reads the raw uptime clock the engine reads too, as the real helper does.
struct Rig {
  darwin::FakeHelper fake;
  std::mutex mu;
  std::vector<std::string> sched_lines;
  std::unique_ptr<darwin::Backend> b;
  int64_t reply_delay = 0;
  bool slow_answer = false;  // the delay lies in the answer's way back, not in the helper
  bool raw_clock = false;
  int64_t origin_after = 0;
  uint64_t t0 = 0;  // the origin answered
  explicit Rig(int64_t delay = 0, bool slow = false, bool raw = false, int64_t origin_delay = 0)
      : reply_delay(delay), slow_answer(slow), raw_clock(raw), origin_after(origin_delay) {
    darwin::FakeHelper::Script s;
    s.on_request = [this](darwin::FakeProc& p, const darwin::FakeHelper::Request& req, const json::Value&) {
      if (req.op == "sched") {
        std::lock_guard<std::mutex> lock(mu);
        sched_lines.push_back(req.line);
        return true;
      }
      if (req.op == "sched.begin") {
        std::this_thread::sleep_for(std::chrono::nanoseconds(origin_after));
        const uint64_t origin = raw_clock ? common::UptimeRawNs() : 1'000'000'000;
        std::this_thread::sleep_for(std::chrono::nanoseconds(reply_delay));
        const uint64_t now = slow_answer ? origin : raw_clock ? common::UptimeRawNs() : origin + reply_delay;
        {
          std::lock_guard<std::mutex> lock(mu);
          t0 = origin;
        }
        p.Reply(*req.id,
                fmt::format(R"("sid":1,"t0":{},"now":{},"rt":true,"spin":0,"tap":true)", origin, now));
        return true;
      }
      return false;
    };
    fake.SetScript(s);
    darwin::Tuning t;
    t.backoffMin = t.backoffMax = 60 * kSec;  // no second helper during a test
    t.quitTimeout = 200 * kMs;
    b = std::move(darwin::NewBackend(fake.MakeLauncher(), common::Logger(), t).value());
  }
  ~Rig() { b->Close(); }
};

// Adds a press at the session's base and its release 10 ms later, and expects them sent in one
// line at `offset` and `offset` + 10 ms after the helper's origin.
void ExpectItemsShiftedBy(Rig& r, sched::RemoteSession& s, int64_t offset) {
  sched::RemoteItem a{1, 0, input::ButtonEvent(1, true, 1, 5, 5)};
  sched::RemoteItem b{2, 10 * kMs, input::ButtonEvent(1, false, 1, 5, 5)};
  ASSERT_TRUE(s.Add(std::vector<sched::RemoteItem>{a, b}).ok());
  (void)r.b->Cursor();  // a round trip: the line before it has been read
  std::lock_guard<std::mutex> lock(r.mu);
  ASSERT_EQ(r.sched_lines.size(), 1u);
  EXPECT_NE(r.sched_lines[0].find(fmt::format(R"({{"seq":1,"at":{},)", offset)), std::string::npos);
  EXPECT_NE(r.sched_lines[0].find(fmt::format(R"({{"seq":2,"at":{},)", offset + 10 * kMs)), std::string::npos);
}

// Items are shifted by how far the helper's session clock has run when the run loop's base was
// read. With a helper whose clock is not the engine's, that is counted from the moment sched.begin
// was sent: the helper's origin lies after it, so however long its answer takes to come back, no
// item is placed before the time the loop planned it for.
TEST(HelperRemote, ItemsAreShiftedIntoTheHelpersTimeBaseAndNeverEarly) {
  for (const int64_t delay : {int64_t{0}, 50 * kMs}) {
    SCOPED_TRACE(delay);
    Rig r(delay);
    HelperRemote remote(*r.b);
    EXPECT_TRUE(remote.Available());
    common::StopSignal stop;
    auto s = remote.SchedBegin(10 * kMs, {}, stop);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (*s)->Anchor();
    const int64_t offset = static_cast<HelperSession&>(**s).Offset();
    // The helper took its origin when the request arrived, at most the delay before its answer.
    EXPECT_GE(offset, delay);
    EXPECT_LT(offset, delay + 5 * kSec);
    ExpectItemsShiftedBy(r, **s, offset);
  }
}

// With a helper on the engine's clock, the session's time base is the helper's own: an item the
// run loop plans at its base is due on the helper's clock at the moment the adapter anchored,
// however late the helper took its origin and however slowly its answer came back.
TEST(HelperRemote, WithAnExactOriginAnItemAtTheBaseIsDueWhenTheSessionWasAnchored) {
  const struct {
    const char* name;
    int64_t origin_after, answer_back;
  } cases[] = {{"origin taken 50 ms after the request came", 50 * kMs, 0},
               {"answer 50 ms on its way back", 0, 50 * kMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.answer_back, true, true, c.origin_after);
    HelperRemote remote(*r.b);
    common::StopSignal stop;
    auto s = remote.SchedBegin(10 * kMs, {}, stop);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const uint64_t before = common::UptimeRawNs();
    (*s)->Anchor();
    const uint64_t after = common::UptimeRawNs();
    const int64_t offset = static_cast<HelperSession&>(**s).Offset();
    ExpectItemsShiftedBy(r, **s, offset);
    std::lock_guard<std::mutex> lock(r.mu);
    EXPECT_GE(r.t0 + static_cast<uint64_t>(offset), before);  // never before the anchor
    EXPECT_LE(r.t0 + static_cast<uint64_t>(offset), after);
  }
}

// The helper measures its lateness from its own origin. On the engine's clock that origin is the
// session's and the helper's figure is passed on as it is. On another clock the origin lies after
// the session's by the request's transit: the adapter adds that transit (half the round trip less
// the helper's own time) to every report, so lateness runs from the time the run loop planned.
TEST(HelperRemote, ReportsCarryTheHelpersFigurePlusAnyEstimatedTransit) {
  const struct {
    const char* name;
    bool raw_clock;
    int64_t min_late, max_late;
  } cases[] = {
      {"exact origin", true, 1000, 1000},
      // The helper answered at once and its answer took 50 ms to come back: a transit of 25 ms or
      // a little more each way.
      {"another clock", false, 1000 + 25 * kMs, 1000 + 25 * kMs + 2 * kSec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(50 * kMs, true, c.raw_clock);
    HelperRemote remote(*r.b);
    common::StopSignal stop;
    auto s = remote.SchedBegin(0, {}, stop);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE((*s)->Add(std::vector<sched::RemoteItem>{{1, 0, input::KeyEvent(4, 0, true)}}).ok());
    r.fake.Latest()->Write(R"({"ev":"sched.posted","sid":1,"done":[1,1000]})");
    std::vector<sched::RemotePosted> b;
    for (const int64_t deadline = common::MonoNowNs() + 10 * kSec; !(*s)->TakePosted(b) && common::MonoNowNs() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(b.size(), 1u);
    EXPECT_GE(b[0].Late, c.min_late);
    EXPECT_LE(b[0].Late, c.max_late);
  }
}

// Reports are handed to the session as they come, not forwarded: once the end is there, every
// report before it can be taken, in order, with nobody having read any before.
TEST(HelperRemote, ReportsBeforeTheEndAreThereWithTheEndAndTheEndHasNoDroppedCount) {
  Rig r;
  HelperRemote remote(*r.b);
  common::StopSignal stop;
  auto s = remote.SchedBegin(0, {}, stop);
  ASSERT_TRUE(s.ok());
  std::vector<sched::RemoteItem> items;
  for (uint64_t i = 1; i <= 1030; ++i) items.push_back({i, 0, input::KeyEvent(4, 0, i % 2 == 1)});
  ASSERT_TRUE((*s)->Add(items).ok());
  auto& p = *r.fake.Latest();
  for (int i = 1; i <= 1030; ++i) p.Write(fmt::format(R"({{"ev":"sched.posted","sid":1,"done":[{},{}]}})", i, i));
  p.Write(R"({"ev":"sched.end","sid":1,"why":"end","posted":1030,"dropped":7,"failed":1,"err":"x"})");
  std::optional<sched::RemoteEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "end");
  EXPECT_EQ(end->Posted, 1030);
  EXPECT_EQ(end->Failed, 1);
  EXPECT_EQ(end->Err, "x");
  std::vector<sched::RemotePosted> posted;
  ASSERT_TRUE((*s)->TakePosted(posted));
  ASSERT_EQ(posted.size(), 1030u);
  for (size_t i = 0; i < posted.size(); ++i) EXPECT_EQ(posted[i].Seq, i + 1);
  EXPECT_FALSE((*s)->TakePosted(posted));
}

TEST(HelperRemote, AfterTheHelperIsGoneCancelSucceedsAndEndFails) {
  Rig r;
  HelperRemote remote(*r.b);
  common::StopSignal stop;
  auto s = remote.SchedBegin(0, {}, stop);
  ASSERT_TRUE(s.ok());
  r.fake.Latest()->Exit(1);
  std::optional<sched::RemoteEnd> end = (*s)->Ended().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Why, "helper");
  EXPECT_TRUE((*s)->Cancel().ok());
  EXPECT_EQ((*s)->End(), darwin::ErrNotRunning);
  EXPECT_FALSE(remote.Available());
  EXPECT_EQ(remote.SchedBegin(0, {}, stop).error(), darwin::ErrNotRunning);
  EXPECT_EQ(remote.CancelAll(stop), darwin::ErrNotRunning);
}

TEST(HelperRemote, BadStopConditionsStartNothing) {
  Rig r;
  HelperRemote remote(*r.b);
  sched::RemoteStopOn bad;
  bad.CornerPx = -1;
  common::StopSignal stop;
  EXPECT_EQ(remote.SchedBegin(0, bad, stop).error().Message(), "darwin: stop conditions out of range (move 0, corner -1)");
  EXPECT_LT(r.fake.WaitFor("sched.begin", 0, 0, 0), 0);
}

// ---- end to end: the run loop, the adapter, the backend and the real helper ---------------------

struct TempFile {
  std::string path;
  TempFile() {
    char tmpl[] = "/tmp/tapmill-e2e-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  std::string Read() const {
    std::string text;
    char buf[4096];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The real helper stamps its sessions with the raw uptime clock the engine reads: its origin is
// read, not estimated.
TEST(EndToEnd, TheRealHelpersSessionOriginIsOnTheEnginesClock) {
  const std::string helper = std::string(TAPMILL_BIN_DIR) + "/qv-tapmill-input";
  if (::access(helper.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << helper;
  TempFile journal;
  ::setenv("TAPMILL_SIM_JOURNAL", journal.path.c_str(), 1);
  common::Result<std::unique_ptr<darwin::Backend>> b = darwin::New(helper, nullptr);
  ::unsetenv("TAPMILL_SIM_JOURNAL");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_TRUE((*b)->HasCap("sched"));
  common::Result<std::shared_ptr<darwin::SchedSession>> s = (*b)->StartSchedule(0, {}, 0, 0);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE((*s)->OriginExact);
  EXPECT_EQ((*s)->OriginLate, 0);
  EXPECT_TRUE((*s)->Cancel().ok());
  (*b)->Close();
}

TEST(EndToEnd, AHelperTimedClickerRunPostsEveryClickThroughTheRealHelper) {
  const std::string helper = std::string(TAPMILL_BIN_DIR) + "/qv-tapmill-input";
  if (::access(helper.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << helper;
  TempFile journal;
  ::setenv("TAPMILL_SIM_JOURNAL", journal.path.c_str(), 1);
  common::Result<std::unique_ptr<darwin::Backend>> b = darwin::New(helper, nullptr);
  ::unsetenv("TAPMILL_SIM_JOURNAL");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  HelperRemote remote(**b);
  ASSERT_TRUE(remote.Available());

  std::unique_ptr<sched::PreciseClock> clock = sched::NewPrecise();
  model::ClickSettings cs = model::DefaultClickSettings();
  cs.IntervalMillis = 10;
  cs.RepeatMode = "times";
  cs.RepeatCount = 20;
  cs.CursorMode = "fixed";
  cs.FixedX = 100;
  cs.FixedY = 200;
  const int64_t start = clock->Now() + 20 * kMs;
  auto plan = plan::NewClickPlan(cs, start, nullptr, 0, 0, 0, 0, false, 0);
  sched::Stats stats(sched::kStatsRing, start);
  common::StopSignal stop;
  sched::RemoteOptions opts;
  opts.Period = 10 * kMs;
  sched::RunResult res = sched::RunRemote(*clock, remote, *plan, stop, &stats, {}, opts);
  EXPECT_EQ(res.Reason, "Repeat count reached");
  EXPECT_TRUE(res.Err.ok());
  EXPECT_EQ(stats.Snapshot(clock->Now()).Clicks, 20);
  (*b)->Close();
  const std::string text = journal.Read();
  EXPECT_EQ(Count(text, R"("type":"leftMouseDown")"), 20u) << text.substr(0, 2000);
  EXPECT_EQ(Count(text, R"("type":"leftMouseUp")"), 20u);
}

}  // namespace
}  // namespace tapmill::service
