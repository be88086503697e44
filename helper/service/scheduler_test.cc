#include "helper/service/scheduler.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "helper/platform/sim_platform.h"

namespace tapmill::helper::service {
namespace {

namespace json = common::json;
using platform::SimDesktop;
using platform::SimPlatform;

// The simulated desktop's clock, recording each policy request.
struct RecordingTiming : platform::Timing {
  explicit RecordingTiming(SimPlatform& s) : sim(s) {}
  SimPlatform& sim;
  std::mutex mu;
  std::vector<platform::TimeConstraint> policies;
  std::vector<uint64_t> sleeps;  // the deadline of every WaitUntil, in ticks
  uint64_t UptimeRawNs() override { return sim.UptimeRawNs(); }
  uint64_t AbsoluteTime() override { return sim.AbsoluteTime(); }
  platform::Timebase TimebaseInfo() override { return sim.TimebaseInfo(); }
  void WaitUntil(uint64_t d) override {
    {
      std::lock_guard l(mu);
      sleeps.push_back(d);
    }
    sim.WaitUntil(d);
  }
  bool SetThreadTimeConstraint(const platform::TimeConstraint& p) override {
    {
      std::lock_guard l(mu);
      policies.push_back(p);
    }
    return sim.SetThreadTimeConstraint(p);
  }
  double SystemUptime() override { return sim.SystemUptime(); }
};

// A scheduler over fakes: posts are recorded (and may take time or fail), releases counted,
// lines collected. Leaked with its threads.
struct Rig {
  explicit Rig(SimDesktop d = {}) : sim(std::move(d)), timing(sim) {}
  SimPlatform sim;
  RecordingTiming timing;
  std::mutex mu;
  std::vector<std::string> lines;      // guarded by mu
  std::vector<uint64_t> posted_seqs;   // guarded by mu
  std::atomic<int> releases{0};
  std::atomic<int64_t> post_ns{0};     // how long each post takes
  // What a post answers; it may wait for its give-up, as a media key's post does.
  std::function<std::string(const Req&, std::stop_token)> result = [](const Req&, std::stop_token) {
    return std::string();
  };
  Scheduler sched{timing,
                  [this](const Req& r, std::stop_token give_up) {
                    {
                      std::lock_guard l(mu);
                      posted_seqs.push_back(static_cast<uint64_t>(r.integer("seq").value_or(-1)));
                    }
                    if (int64_t ns = post_ns.load()) {
                      const uint64_t until = timing.UptimeRawNs() + static_cast<uint64_t>(ns);
                      while (timing.UptimeRawNs() < until) {
                      }
                    }
                    return result(r, give_up);
                  },
                  [this] { ++releases; },
                  [this](std::string line) {
                    std::lock_guard l(mu);
                    lines.push_back(std::move(line));
                  }};

  std::vector<SchedItem> Items(std::initializer_list<std::pair<uint64_t, uint64_t>> at_seq,
                               const char* ev = "move") {
    std::vector<SchedItem> out;
    for (auto [at, seq] : at_seq) {
      std::string err;
      auto r = Req::parse(R"({"ev":")" + std::string(ev) + R"(","seq":)" + std::to_string(seq) +
                          R"(,"at":)" + std::to_string(at) + "}");
      out.push_back(*SchedItem::parse(*r, err));
    }
    return out;
  }
  // Lines up to and including the sched.end of `sid` (waits for it).
  std::vector<std::string> UntilEnd(int64_t sid) {
    const std::string needle = R"({"ev":"sched.end","sid":)" + std::to_string(sid) + ",";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(mu);
        for (size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].rfind(needle, 0) == 0) {
            std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(i) + 1);
            lines.erase(lines.begin(), lines.begin() + static_cast<long>(i) + 1);
            return out;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no sched.end for " << sid;
    return {};
  }
  Scheduler::Begun Begin(uint64_t period = 0, StopOn stop = {}) {
    Scheduler::Begun b;
    EXPECT_EQ(sched.begin(period, std::move(stop), &b), "");
    return b;
  }
};

// Rigs live as long as the test program: the posting thread and the finish queue keep using them.
Rig& NewRig(SimDesktop d = {}) {
  static auto* rigs = new std::vector<Rig*>();
  rigs->push_back(new Rig(std::move(d)));
  return *rigs->back();
}

std::string EndOf(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }

// (seq, lateness) pairs and resync pairs of every sched.posted line, and the items that posted
// nothing with the reason each line gives for them.
struct Reports {
  std::vector<std::pair<int64_t, int64_t>> done, resync;
  std::vector<std::pair<int64_t, std::string>> unposted;
  size_t lines = 0;
  size_t longest = 0;
};
Reports Parse(const std::vector<std::string>& lines) {
  Reports r;
  for (const std::string& l : lines) {
    if (l.rfind(R"({"ev":"sched.posted")", 0) != 0) continue;
    auto doc = json::Document::Parse(l);
    EXPECT_TRUE(doc.ok()) << l;
    ++r.lines;
    json::Value d = doc->Root().Find("done");
    r.longest = std::max(r.longest, d.Size() / 2);
    for (size_t i = 0; i + 1 < d.Size(); i += 2) r.done.emplace_back(*d.At(i).Int64(), *d.At(i + 1).Int64());
    json::Value rs = doc->Root().Find("resync");
    for (size_t i = 0; i + 1 < rs.Size(); i += 2) r.resync.emplace_back(*rs.At(i).Int64(), *rs.At(i + 1).Int64());
    json::Value un = doc->Root().Find("unposted");
    for (size_t i = 0; i < un.Size(); ++i) {
      r.unposted.emplace_back(*un.At(i).Int64(), std::string(doc->Root().Find("err").Str()));
    }
  }
  return r;
}

TEST(Scheduler, PeriodsIdsAndReplacement) {
  Rig& r = NewRig();
  struct Case {
    uint64_t given, want;
  } cases[] = {{0, 10'000'000}, {500'000, 1'000'000}, {250'000'000, 100'000'000}, {2'000'000, 2'000'000}};
  int64_t sid = 0;
  for (const Case& c : cases) {
    Scheduler::Begun b = r.Begin(c.given);
    EXPECT_EQ(b.sid, ++sid);
    EXPECT_FALSE(b.rt);  // the simulated desktop refuses real time by default
    EXPECT_EQ(b.spin, kSpinNoRealTimeNs);
    std::lock_guard l(r.timing.mu);
    EXPECT_EQ(r.timing.policies.back().period, c.want);
    EXPECT_EQ(r.timing.policies.back().computation, 300'000u);
    EXPECT_EQ(r.timing.policies.back().constraint, 1'000'000u);
  }
  // Each begin replaced the one before: the replaced session's end came before the next began.
  for (int64_t s = 1; s < sid; ++s) {
    EXPECT_EQ(EndOf(r.UntilEnd(s)),
              R"({"ev":"sched.end","sid":)" + std::to_string(s) + R"(,"why":"replaced","posted":0,"dropped":0})");
  }
  EXPECT_EQ(r.releases.load(), 3);
  SimDesktop granted;
  granted.realtime = SimDesktop::RealTime::kGrant;
  Rig& g = NewRig(granted);
  Scheduler::Begun b = g.Begin();
  EXPECT_TRUE(b.rt);
  EXPECT_EQ(b.spin, 0u);
}

TEST(Scheduler, WaitStepsSleepToShortOfTheDueTimeAndSpinTheRest) {
  using Kind = Scheduler::WaitStep::Kind;
  constexpr uint64_t kDue = 1'000'000'000;
  struct Case {
    uint64_t spin, before;  // the margin, and how long before the due time the step is taken
    Kind kind;
    uint64_t sleep;
  } cases[] = {
      // Real time granted (spin 0): sleep to 150 µs before, spin the last 250 µs or less.
      {0, 0, Kind::kPost, 0},
      {0, 1, Kind::kSpin, 0},
      {0, 150'000, Kind::kSpin, 0},
      {0, 250'000, Kind::kSpin, 0},
      {0, 250'001, Kind::kSleep, 100'001},
      {0, 10'000'000, Kind::kSleep, 9'850'000},
      {0, 50'000'000, Kind::kSleep, 49'850'000},
      {0, 500'000'000, Kind::kSleep, 49'850'000},  // no sleep longer than 50 ms
      // Without real time: sleep to 5.15 ms before, spin the last 5.25 ms or less.
      {kSpinNoRealTimeNs, 0, Kind::kPost, 0},
      {kSpinNoRealTimeNs, 250'000, Kind::kSpin, 0},
      {kSpinNoRealTimeNs, 5'250'000, Kind::kSpin, 0},
      {kSpinNoRealTimeNs, 5'250'001, Kind::kSleep, 100'001},
      {kSpinNoRealTimeNs, 20'000'000, Kind::kSleep, 14'850'000},
      {kSpinNoRealTimeNs, 500'000'000, Kind::kSleep, 44'850'000},
  };
  for (const Case& c : cases) {
    Scheduler::WaitStep step = Scheduler::waitStep(kDue - c.before, kDue, c.spin);
    EXPECT_EQ(step.kind, c.kind) << "spin " << c.spin << ", " << c.before << " ns before";
    EXPECT_EQ(step.sleep_ns, c.sleep) << "spin " << c.spin << ", " << c.before << " ns before";
  }
  EXPECT_EQ(Scheduler::waitStep(kDue + 5, kDue, 0).kind, Kind::kPost);  // already late
}

TEST(Scheduler, PostsAreReportedBeforeTheThreadWaitsForALaterItem) {
  struct Case {
    size_t entries;
    uint64_t since_report, ahead;  // ns since the last report; ns to the next item's due time
    bool due;
  } cases[] = {
      {0, 30'000'000, 40'000'000, false},  // nothing to report
      {1, 0, 250'001, true},               // the next click of a 1 ms clicker is a wait away
      {1, 0, 1'000'000, true},
      {1, 0, 250'000, false},              // back to back: reported with the next
      {1, 0, 0, false},
      {1, 25'000'000, 0, true},            // every 25 ms at the latest
      {64, 0, 0, true},                    // never more than 64 entries in a line
      {63, 0, 0, false},
  };
  const uint64_t now = 1'000'000'000'000;
  for (const Case& c : cases) {
    EXPECT_EQ(Scheduler::reportDue(c.entries, now, now - c.since_report, now + c.ahead), c.due)
        << c.entries << " entries, " << c.since_report << " ns since the last report, next due in " << c.ahead;
  }

  // On the posting thread: the report of a post has been handed on before the next item, due a
  // few milliseconds later, is posted.
  Rig& r = NewRig();
  Scheduler::Begun b = r.Begin();
  std::atomic<uint64_t> first_done{0};
  std::atomic<int> seen_before_second{-1};
  r.result = [&](const Req& q, std::stop_token) {
    if (q.integer("seq") == 1) first_done = r.timing.UptimeRawNs();
    if (q.integer("seq") == 2) {
      r.sched.flushFinishQueue();
      std::lock_guard l(r.mu);
      seen_before_second = static_cast<int>(Parse(r.lines).done.size());
    }
    return std::string();
  };
  int64_t queued = 0;
  const uint64_t second_at = 4'900'000 + (r.timing.UptimeRawNs() - b.t0);
  EXPECT_EQ(r.sched.add(b.sid, r.Items({{second_at - 3'900'000, 1}, {second_at, 2}}), &queued), "");
  r.sched.end(b.sid);
  r.UntilEnd(b.sid);
  // A machine so slow that the first post ended within 250 µs of the second's time reports them
  // together, as it should.
  if (first_done.load() + 250'000 < b.t0 + second_at) {
    EXPECT_EQ(seen_before_second.load(), 1);
  }
}

TEST(Scheduler, WithRealTimeNoSleepReachesIntoTheLastStretch) {
  SimDesktop granted;
  granted.realtime = SimDesktop::RealTime::kGrant;
  Rig& r = NewRig(granted);
  Scheduler::Begun b = r.Begin(1'000'000);
  ASSERT_TRUE(b.rt);
  ASSERT_EQ(b.spin, 0u);
  std::vector<uint64_t> ats;
  std::vector<SchedItem> items;
  for (uint64_t i = 0; i < 8; ++i) {
    ats.push_back(20'000'000 + i * 3'000'000);
    items.push_back(r.Items({{ats.back(), i + 1}})[0]);
  }
  int64_t queued = 0;
  ASSERT_EQ(r.sched.add(b.sid, std::move(items), &queued), "");
  r.sched.end(b.sid);
  Reports rep = Parse(r.UntilEnd(b.sid));
  ASSERT_EQ(rep.done.size(), ats.size());
  // The due time the thread waited for: origin + at + the shift of the resyncs up to that item
  // (a slow machine may make a post overrun the next item).
  std::vector<uint64_t> dues;
  for (size_t i = 0; i < ats.size(); ++i) {
    uint64_t shift = 0;
    for (auto [seq, total] : rep.resync) {
      if (seq <= static_cast<int64_t>(i + 1)) shift = static_cast<uint64_t>(total);
    }
    dues.push_back(b.t0 + ats[i] + shift);
  }
  const platform::Timebase tb = r.timing.TimebaseInfo();
  ASSERT_EQ(tb.numer, tb.denom);  // ticks are nanoseconds
  std::lock_guard l(r.timing.mu);
  ASSERT_FALSE(r.timing.sleeps.empty());
  for (uint64_t d : r.timing.sleeps) {
    for (uint64_t due : dues) {
      // Sleeps end 150 µs before a due time (a little later by the time the step took): never
      // within the last 100 µs, and never at the due time itself.
      EXPECT_FALSE(d <= due && due - d < 100'000)
          << "a sleep until " << (due - d) << " ns before an item's due time";
    }
  }
}

TEST(Scheduler, RefusalsNameTheSession) {
  Rig& r = NewRig();
  int64_t queued = 0;
  EXPECT_EQ(r.sched.add(1, r.Items({{0, 1}}), &queued), "schedule 1 is not running");
  EXPECT_EQ(r.sched.end(std::nullopt), "schedule 0 is not running");
  Scheduler::Begun b = r.Begin();
  EXPECT_EQ(r.sched.add(7, r.Items({{0, 1}}), &queued), "schedule 7 is not running");
  EXPECT_EQ(r.sched.end(7), "schedule 7 is not running");
  EXPECT_EQ(r.sched.setStopOn(7, {}), "schedule 7 is not running");
  EXPECT_EQ(r.sched.setStopOn(b.sid, StopOn{25, 0, {}}), "");
  // Far-future items wait; exactly 100,000 fit.
  std::vector<SchedItem> many;
  for (uint64_t i = 0; i < 99'999; ++i) many.push_back(r.Items({{1'000'000'000'000 + i, i}})[0]);
  EXPECT_EQ(r.sched.add(b.sid, std::move(many), &queued), "");
  EXPECT_EQ(queued, 99'999);
  EXPECT_EQ(r.sched.add(b.sid, r.Items({{1'000'000'000'000, 1}, {1'000'000'000'000, 2}}), &queued),
            "the schedule queue is full (100000 items)");
  EXPECT_EQ(r.sched.add(b.sid, r.Items({{1'000'000'000'000, 1}}), &queued), "");
  EXPECT_EQ(queued, 100'000);
  EXPECT_TRUE(r.sched.cancel("cancel", std::nullopt, true));
  EXPECT_EQ(EndOf(r.UntilEnd(b.sid)),
            R"({"ev":"sched.end","sid":1,"why":"cancel","posted":0,"dropped":100000})");
  EXPECT_FALSE(r.sched.stopConditionsArmed());  // a cancel disarms the session's conditions
  // With no session: cancel answers false and still releases.
  const int before = r.releases.load();
  EXPECT_FALSE(r.sched.cancel("cancel", std::nullopt, true));
  r.sched.flushFinishQueue();
  EXPECT_EQ(r.releases.load(), before + 1);
}

TEST(Scheduler, DrainsAfterEndAndReportsFailures) {
  Rig& r = NewRig();
  Scheduler::Begun b = r.Begin();
  int calls = 0;
  r.result = [&calls](const Req&, std::stop_token) {
    ++calls;
    return calls == 3 ? std::string("first") : calls == 7 ? std::string("second") : std::string();
  };
  int64_t queued = 0;
  EXPECT_EQ(r.sched.add(b.sid, r.Items({{0, 1}, {0, 2}, {100'000, 3}, {200'000, 4}, {300'000, 5},
                                         {400'000, 6}, {500'000, 7}, {600'000, 8}, {700'000, 9},
                                         {800'000, 10}}),
                        &queued),
            "");
  EXPECT_EQ(r.sched.end(b.sid), "");
  EXPECT_EQ(r.sched.end(std::nullopt), "");  // a second end succeeds too
  std::vector<std::string> lines = r.UntilEnd(b.sid);
  EXPECT_EQ(EndOf(lines),
            R"({"ev":"sched.end","sid":1,"why":"end","posted":10,"dropped":0,"failed":2,"err":"first"})");
  Reports rep = Parse(lines);
  ASSERT_EQ(rep.done.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(rep.done[i].first, static_cast<int64_t>(i + 1));
    EXPECT_GE(rep.done[i].second, 0) << "posted before its time";
  }
  // The reports say which items posted nothing, each with the first reason of its line.
  ASSERT_EQ(rep.unposted.size(), 2u);
  EXPECT_EQ(rep.unposted[0], (std::pair<int64_t, std::string>{3, "first"}));
  EXPECT_EQ(rep.unposted[1].first, 7);
  EXPECT_TRUE(rep.unposted[1].second == "second" || rep.unposted[1].second == "first") << rep.unposted[1].second;
  EXPECT_TRUE(r.sched.stopConditionsArmed());  // a drained session leaves them armed
}

// An early end while an item is being posted asks that post to give up what it has not begun (a
// media key still waiting for the main thread): the session ends at once, not when the post
// would have timed out, and the item is reported as posting nothing. An end of any road does so:
// a cancel, and a halt at shutdown.
TEST(Scheduler, AnEarlyEndAsksThePostInProgressToGiveUp) {
  for (const bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halt" : "cancel");
    Rig& r = NewRig();
    Scheduler::Begun b = r.Begin();
    std::atomic<bool> waiting{false};
    r.result = [&waiting](const Req& q, std::stop_token give_up) {
      if (q.integer("seq") != 2) return std::string();
      waiting = true;
      // As a media key's post waits for the main thread, here one that never takes it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!give_up.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return std::string(give_up.stop_requested() ? "given up" : "timed out");
    };
    int64_t queued = 0;
    EXPECT_EQ(r.sched.add(b.sid, r.Items({{0, 1}, {0, 2}, {0, 3}}), &queued), "");
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (halt) {
      r.sched.halt(60);  // returns once the post has given up and the session's end is out
    } else {
      EXPECT_TRUE(r.sched.cancel("cancel", b.sid, true));
    }
    std::vector<std::string> lines = r.UntilEnd(b.sid);
    EXPECT_EQ(EndOf(lines), std::string(R"({"ev":"sched.end","sid":1,"why":")") + (halt ? "quit" : "cancel") +
                                R"(","posted":2,"dropped":1,"failed":1,"err":"given up"})");
    Reports rep = Parse(lines);
    ASSERT_EQ(rep.done.size(), 2u);
    EXPECT_EQ(rep.unposted, (std::vector<std::pair<int64_t, std::string>>{{2, "given up"}}));
    std::lock_guard l(r.mu);
    EXPECT_EQ(r.posted_seqs, (std::vector<uint64_t>{1, 2}));
  }
}

TEST(Scheduler, OverrunMovesTheRestBack) {
  Rig& r = NewRig();
  Scheduler::Begun b = r.Begin();
  r.post_ns = 3'000'000;  // each post takes 3 ms
  int64_t queued = 0;
  // A at 20 ms, B at 21 ms, C at 21 ms (same at as B: never resynced), D at 40 ms.
  const uint64_t base = 20'000'000;
  EXPECT_EQ(r.sched.add(b.sid, r.Items({{base, 1}, {base + 1'000'000, 2}, {base + 1'000'000, 3}}), &queued), "");
  r.sched.end(b.sid);
  Reports rep = Parse(r.UntilEnd(b.sid));
  ASSERT_EQ(rep.done.size(), 3u);
  ASSERT_GE(rep.resync.size(), 1u);
  EXPECT_EQ(rep.resync[0].first, 2);
  EXPECT_GE(rep.resync[0].second, 2'000'000);  // B's due moved to A's end
  for (auto [seq, shift] : rep.resync) EXPECT_NE(seq, 3) << "an item with the previous at was resynced";
}

TEST(Scheduler, ReportsHoldAtMost64Entries) {
  Rig& r = NewRig();
  Scheduler::Begun b = r.Begin();
  std::vector<SchedItem> items;
  for (uint64_t i = 0; i < 200; ++i) items.push_back(r.Items({{0, i}})[0]);
  int64_t queued = 0;
  EXPECT_EQ(r.sched.add(b.sid, std::move(items), &queued), "");
  r.sched.end(b.sid);
  Reports rep = Parse(r.UntilEnd(b.sid));
  EXPECT_EQ(rep.done.size(), 200u);
  EXPECT_LE(rep.longest, 64u);
  EXPECT_GE(rep.lines, 4u);
}

TEST(Scheduler, HaltWaitsBrieflyThenRefuses) {
  Rig& r = NewRig();
  Scheduler::Begun b = r.Begin();
  r.post_ns = 1'000'000'000;  // a post that takes a second
  int64_t queued = 0;
  r.sched.add(b.sid, r.Items({{0, 1}, {0, 2}}), &queued);
  // Wait until the first post is in progress.
  for (;;) {
    std::lock_guard l(r.mu);
    if (!r.posted_seqs.empty()) break;
  }
  const auto t = std::chrono::steady_clock::now();
  r.sched.halt(0.2);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(900));
  Scheduler::Begun again;
  EXPECT_EQ(r.sched.begin(0, {}, &again), "the helper is exiting");
  EXPECT_EQ(EndOf(r.UntilEnd(b.sid)),
            R"({"ev":"sched.end","sid":1,"why":"quit","posted":1,"dropped":1})");
}

TEST(Scheduler, StopKeysFailsafeMotionAndCorners) {
  Rig& r = NewRig();
  EXPECT_FALSE(r.sched.observeKey(53, 0x29, 0, 0x1C0000));  // nothing armed: nothing happens
  StopOn keys{0, 0, {HotkeyDef{"stop", 0x29, 2}}};
  struct KeyCase {
    uint16_t mods;
    uint64_t flags;
    bool failsafe;
    const char* why;  // empty: no hit
  } key_cases[] = {
      {0x08, 0x40000, false, "key"},            // right Control counts as Control
      {0x05, 0x60000, false, ""},               // Control and Shift: other kinds
      {0x00, 0x1E0000, true, "failsafe"},       // Escape with Control, Option, Command (+Shift)
  };
  int64_t sid = 0;
  for (const KeyCase& c : key_cases) {
    Scheduler::Begun b = r.Begin(0, keys);
    sid = b.sid;
    EXPECT_EQ(r.sched.observeKey(53, 0x29, c.mods, c.flags), c.failsafe);
    if (*c.why) {
      EXPECT_EQ(EndOf(r.UntilEnd(sid)), R"({"ev":"sched.end","sid":)" + std::to_string(sid) +
                                            R"(,"why":")" + c.why + R"(","posted":0,"dropped":0})");
    } else {
      EXPECT_TRUE(r.sched.stopConditionsArmed());
    }
  }
  // Motion: vector sums, not path lengths.
  Scheduler::Begun m = r.Begin(0, StopOn{10, 0, {}});
  r.sched.observeMotion(6, 0, {100, 100}, {{0, 0, 1440, 900}});
  r.sched.observeMotion(-6, 0, {100, 100}, {{0, 0, 1440, 900}});
  EXPECT_TRUE(r.sched.stopConditionsArmed());
  r.sched.observeMotion(6, 0, {100, 100}, {{0, 0, 1440, 900}});
  r.sched.observeMotion(0, 8, {100, 100}, {{0, 0, 1440, 900}});
  EXPECT_NE(EndOf(r.UntilEnd(m.sid)).find(R"("why":"move")"), std::string::npos);
  // Corner; movement is tested first.
  Scheduler::Begun c = r.Begin(0, StopOn{0, 5, {}});
  r.sched.observeMotion(1, 1, {2, 2}, {{0, 0, 1440, 900}});
  EXPECT_NE(EndOf(r.UntilEnd(c.sid)).find(R"("why":"corner")"), std::string::npos);
  // A watch that outlived its drained session: a hit finds no session and releases everything.
  Scheduler::Begun d = r.Begin(0, keys);
  r.sched.end(d.sid);
  r.UntilEnd(d.sid);
  const int before = r.releases.load();
  EXPECT_FALSE(r.sched.observeKey(53, 0x29, 0x04, 0x40000));
  r.sched.flushFinishQueue();
  EXPECT_EQ(r.releases.load(), before + 1);
  EXPECT_FALSE(r.sched.stopConditionsArmed());
}

}  // namespace
}  // namespace tapmill::helper::service
