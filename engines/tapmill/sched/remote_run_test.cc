#include "engines/tapmill/sched/remote_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "engines/tapmill/plan/click_plan.h"
#include "engines/tapmill/plan/playback_plan.h"
#include "engines/tapmill/sched/fake_clock.h"

namespace tapmill::sched {
namespace {

constexpr int64_t kMs = 1'000'000;

class ScriptSource : public plan::Source {
 public:
  explicit ScriptSource(std::vector<plan::Action> actions, std::string reason = "Repeat count reached",
                        int64_t end_time = 0)
      : pending_(actions.begin(), actions.end()), reason_(std::move(reason)), end_time_(end_time) {}
  plan::DoneInfo Done() const override { return {reason_, end_time_}; }
  bool Next(int64_t now, plan::Action& out) override {
    if (pending_.empty()) return false;
    out = pending_.front();
    pending_.pop_front();
    if (out.At < now) out.At = now;
    return true;
  }
  void Shift(int64_t d) override {
    shifts.push_back(d);
    for (plan::Action& a : pending_) a.At += d;
    if (end_time_ > 0) end_time_ += d;
  }
  std::vector<int64_t> shifts;

 private:
  std::deque<plan::Action> pending_;
  std::string reason_;
  int64_t end_time_;
};

// A key action: Volume Up (a media key) pressed and released, with Left Option held around it
// when `option`.
plan::Action VolumeUp(int64_t at, bool option = false) {
  plan::Action a;
  a.At = at;
  if (option) a.Events.push_back(plan::KeyEvent(0xE2, 0x10, true));
  a.Events.push_back(plan::KeyEvent(0x80, option ? 0x10 : 0, true));
  a.Events.push_back(plan::KeyEvent(0x80, option ? 0x10 : 0, false));
  if (option) a.Events.push_back(plan::KeyEvent(0xE2, 0, false));
  return a;
}

plan::Action Click(int64_t at) {
  plan::Action a;
  a.At = at;
  a.Clicks = 1;
  a.Events = {plan::ButtonEvent(1, true, 1, 0, 0), plan::ButtonEvent(1, false, 1, 0, 0)};
  return a;
}

class FakeRemote;

// A session that, by default, reports every item posted as soon as it is added (late 7 µs) and
// ends with "end" on End and "cancel" on Cancel.
class FakeSession : public RemoteSession {
 public:
  FakeSession(FakeRemote& r, int64_t begun) : r_(r), begun(begun) {}
  void Anchor() override { ++anchors; }
  common::Error Add(std::span<const RemoteItem> items) override;
  common::Error Cancel() override {
    ++cancels;
    if (cancel_ends) Over("cancel");
    return {};
  }
  void Abandon() override {
    ++abandons;
    Over("helper");
  }
  common::Error End() override;
  common::BoundedQueue<RemoteEnd>& Ended() override { return ended_; }
  bool TakePosted(std::vector<RemotePosted>& out) override {
    out.clear();
    while (auto b = posted_.TryPop()) out.insert(out.end(), b->begin(), b->end());
    return !out.empty();
  }
  common::BoundedQueue<std::vector<RemotePosted>>& Posted() { return posted_; }
  common::Error SetStopOn(const RemoteStopOn&) override { return common::Error::New("not used"); }

  void Post(uint64_t seq, int64_t late = 7000, int64_t shift = 0) {
    (void)posted_.TryPush({RemotePosted{seq, late, shift}});
  }
  // Reports an item the helper tried and posted nothing of.
  void PostNothing(uint64_t seq, std::string err) {
    (void)posted_.TryPush({RemotePosted{seq, 7000, 0, true, std::move(err)}});
  }
  void Finish(std::string why) { Over(std::move(why)); }

  FakeRemote& r_;
  int64_t begun;
  std::vector<RemoteItem> items;
  std::vector<int64_t> add_times;
  int cancels = 0;
  int abandons = 0;
  int anchors = 0;
  int ends = 0;
  bool cancel_ends = true;  // false: a helper that no longer takes anything
  int64_t end_time = -1;
  bool over = false;  // the session has ended (its first end report is queued)

 private:
  // Queues the end report; only the first counts.
  void Over(std::string why);

  common::BoundedQueue<RemoteEnd> ended_{1};
  common::BoundedQueue<std::vector<RemotePosted>> posted_{1024};
};

// What the run owns: a forwarder, so the sessions outlive the run for the test to inspect.
class SessionRef : public RemoteSession {
 public:
  explicit SessionRef(FakeSession& s) : s_(s) {}
  void Anchor() override { s_.Anchor(); }
  common::Error Add(std::span<const RemoteItem> items) override { return s_.Add(items); }
  common::Error Cancel() override { return s_.Cancel(); }
  void Abandon() override { s_.Abandon(); }
  common::Error End() override { return s_.End(); }
  common::BoundedQueue<RemoteEnd>& Ended() override { return s_.Ended(); }
  bool TakePosted(std::vector<RemotePosted>& out) override { return s_.TakePosted(out); }
  common::Error SetStopOn(const RemoteStopOn& o) override { return s_.SetStopOn(o); }

 private:
  FakeSession& s_;
};

class FakeRemote : public Remote {
 public:
  explicit FakeRemote(FakeClock& clock) : clock(clock) {}
  common::Result<std::unique_ptr<RemoteSession>> SchedBegin(int64_t period, const RemoteStopOn& stop_on,
                                                            const common::StopSignal&) override {
    periods.push_back(period);
    stops.push_back(stop_on);
    if (begin_err) return begin_err;
    owned.push_back(std::make_unique<FakeSession>(*this, clock.Now()));
    owned.back()->cancel_ends = cancel_ends;
    sessions.push_back(owned.back().get());
    return std::unique_ptr<RemoteSession>(std::make_unique<SessionRef>(*owned.back()));
  }

  FakeClock& clock;
  common::Error begin_err;
  common::Error add_err;
  bool cancel_ends = true;  // for the sessions begun from now on
  std::string add_err_end;  // with add_err: the session ends with this reason as Add fails
  bool auto_post = true;
  bool auto_end = true;
  // Runs after each Add with the session and the items just added.
  std::function<void(FakeSession&, std::span<const RemoteItem>)> on_add;
  // Runs as a session ends, before the loop can see its end report.
  std::function<void(FakeSession&)> on_end;
  std::vector<std::unique_ptr<FakeSession>> owned;
  std::vector<FakeSession*> sessions;
  std::vector<int64_t> periods;
  std::vector<RemoteStopOn> stops;
};

common::Error FakeSession::Add(std::span<const RemoteItem> in) {
  items.insert(items.end(), in.begin(), in.end());
  add_times.push_back(r_.clock.Now());
  if (r_.add_err) {
    if (!r_.add_err_end.empty()) Finish(r_.add_err_end);
    return r_.add_err;
  }
  if (r_.auto_post) {
    std::vector<RemotePosted> b;
    for (const RemoteItem& i : in) b.push_back({i.Seq, 7000, 0});
    (void)posted_.TryPush(std::move(b));
  }
  if (r_.on_add) r_.on_add(*this, in);
  return {};
}

common::Error FakeSession::End() {
  ++ends;
  end_time = r_.clock.Now();
  if (r_.auto_end) Over("end");
  return {};
}

void FakeSession::Over(std::string why) {
  if (over) return;
  over = true;
  if (r_.on_end) r_.on_end(*this);
  (void)ended_.TryPush(RemoteEnd{std::move(why), 0, 0, ""});
}

struct Rig {
  FakeClock clock{1000 * kMs};
  FakeRemote remote{clock};
  common::StopSignal stop;
  Stats stats{kStatsRing, 0};
  Hooks hooks;
  RemoteOptions opts;

  RunResult Run(plan::Source& plan) { return RunRemote(clock, remote, plan, stop, &stats, hooks, opts); }
};

TEST(RunRemote, EmptyPlanEndsWithThePlansReasonAfterTheHelpersEnd) {
  Rig r;
  ScriptSource plan({}, "Nothing to do");
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Nothing to do");
  EXPECT_TRUE(res.Err.ok());
  ASSERT_EQ(r.remote.sessions.size(), 1u);
  EXPECT_EQ(r.remote.sessions[0]->ends, 1);
}

TEST(RunRemote, ThreeClicksArePostedAndCountedBeforeTheEnd) {
  Rig r;
  r.opts.Period = 5 * kMs;
  r.opts.StopConditions.MovePx = 12;
  const int64_t t0 = r.clock.Now();
  ScriptSource plan({Click(t0), Click(t0 + 20 * kMs), Click(t0 + 40 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Repeat count reached");
  ASSERT_EQ(r.remote.sessions.size(), 1u);
  const FakeSession& s = *r.remote.sessions[0];
  ASSERT_EQ(s.items.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.items[i].Seq, i + 1);
  // All three lie within the look-ahead at once. The first, due as the session begins, goes at
  // once; the two later ones follow in one batch, not one each.
  ASSERT_EQ(s.add_times.size(), 2u);
  EXPECT_EQ(s.add_times[0], s.add_times[1]);
  // Times relative to the session's base time; both events of an action share it.
  EXPECT_EQ(s.items[0].At, 0);
  EXPECT_EQ(s.items[1].At, 0);
  EXPECT_EQ(s.items[2].At, 20 * kMs);
  EXPECT_EQ(s.items[4].At, 40 * kMs);
  EXPECT_EQ(r.remote.periods, std::vector<int64_t>{5 * kMs});
  EXPECT_EQ(r.remote.stops[0].MovePx, 12);
  View snap = r.stats.Snapshot(r.clock.Now());
  EXPECT_EQ(snap.Actions, 3);
  EXPECT_EQ(snap.Clicks, 3);
  EXPECT_EQ(snap.MaxUs, 7);
}

TEST(RunRemote, AnActionIsSubmittedOnceItIsWithinTheLookAhead) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  ScriptSource plan({Click(t0 + 150 * kMs)});
  ASSERT_EQ(r.Run(plan).Reason, "Repeat count reached");
  ASSERT_EQ(r.remote.sessions[0]->add_times.size(), 1u);
  const int64_t at = r.remote.sessions[0]->add_times[0];
  EXPECT_GE(at, t0 + 50 * kMs);
  EXPECT_LT(at, t0 + 60 * kMs);  // the first tick at which it is at most 100 ms ahead
}

TEST(RunRemote, TimeLimitedPlanSendsEndOnlyAfterTheEndTimePlusTheHelpersShift) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  r.remote.on_add = [](FakeSession& s, std::span<const RemoteItem> in) {
    for (const RemoteItem& i : in) s.Post(i.Seq, 1000, 20 * kMs);
  };
  ScriptSource plan({Click(t0)}, "Time limit reached", t0 + 300 * kMs);
  EXPECT_EQ(r.Run(plan).Reason, "Time limit reached");
  EXPECT_GE(r.remote.sessions[0]->end_time, t0 + 320 * kMs);
  EXPECT_LT(r.remote.sessions[0]->end_time, t0 + 340 * kMs);
}

TEST(RunRemote, TheHelpersEndReasonsBecomeStopReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"key", "Stopped by the Stop key"},
      {"move", "Stopped: the mouse moved"},
      {"quit", "Stopped: the input helper quit"},
      {"corner", "Stopped: the pointer reached a screen corner"},
      {"failsafe", "Stopped by the failsafe keys"},
      {"replaced", "Stopped: another schedule started"},
      {"watchdog", "Stopped: the engine stopped answering the input helper"},
      {"helper", "Stopped: helper"},
      {"odd reason", "Stopped: odd reason"},
  };
  for (const auto& [why, want] : cases) {
    Rig r;
    const int64_t t0 = r.clock.Now();
    r.remote.on_add = [why = std::string(why)](FakeSession& s, std::span<const RemoteItem>) { s.Finish(why); };
    ScriptSource plan({Click(t0), Click(t0 + 500 * kMs)});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, want) << why;
    EXPECT_TRUE(res.Err.ok());
    EXPECT_EQ(r.remote.sessions.size(), 1u) << why;
  }
}

// After a lock the actions left unposted go to the next session, less what no longer acts: the
// helper let go of the first click's button as the lock ended the session, so its release is not
// handed over again (it would land wherever the pointer is then). The click still counts once,
// with its press's lateness.
TEST(RunRemote, AfterALockTheUnpostedItemsAreSubmittedAgainButNotALoneRelease) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  bool first = true;
  r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem> in) {
    if (first) {
      first = false;
      s.Post(in[0].Seq, 4000);  // the press went out, the release did not
      s.Finish("locked");
      return;
    }
    for (const RemoteItem& i : in) s.Post(i.Seq, 9000);
  };
  bool paused = false;
  int resumes = 0;
  r.hooks.Paused = [&] { return paused; };
  r.hooks.WaitResume = [&](const common::StopSignal&) {
    ++resumes;
    r.clock.Advance(2000 * kMs);
    paused = false;
    return true;
  };
  r.clock.on_wait = [&](FakeClock&, const FakeClock::Wait&) {
    if (r.remote.sessions.size() == 1 && !first) paused = true;  // the engine reports the lock
  };
  std::vector<int64_t> after_late;
  r.hooks.After = [&](const plan::Action&, int64_t late) { after_late.push_back(late); };
  ScriptSource plan({Click(t0), Click(t0 + 500 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Repeat count reached");
  EXPECT_EQ(resumes, 1);
  ASSERT_EQ(r.remote.sessions.size(), 2u);
  const FakeSession& s2 = *r.remote.sessions[1];
  // Neither the press of the first click again nor its release: the second click whole.
  ASSERT_EQ(s2.items.size(), 2u);
  EXPECT_EQ(s2.items[0].Seq, 3u);
  EXPECT_EQ(s2.items[0].Event.Button, 1);
  EXPECT_TRUE(s2.items[0].Event.Down);
  EXPECT_FALSE(s2.items[1].Event.Down);
  size_t presses = 0;
  for (const FakeSession* s : r.remote.sessions) {
    for (const RemoteItem& i : s->items) presses += i.Event.Down ? 1 : 0;
  }
  EXPECT_EQ(presses, 2u);
  // The first click keeps the lateness of its press; both clicks are counted once.
  EXPECT_EQ(after_late, (std::vector<int64_t>{4000, 9000}));
  EXPECT_EQ(r.stats.Snapshot(r.clock.Now()).Actions, 2);
  // The plan moved by the time the run waited.
  ASSERT_FALSE(plan.shifts.empty());
  EXPECT_GE(plan.shifts.back(), 2000 * kMs);
}

TEST(RunRemote, PauseOnATickCancelsAndResumesInANewSession) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;  // nothing gets posted before the pause
  bool paused = false;
  r.hooks.Paused = [&] { return paused; };
  r.hooks.WaitResume = [&](const common::StopSignal&) {
    paused = false;
    r.remote.auto_post = true;
    return true;
  };
  r.clock.on_wait = [&](FakeClock&, const FakeClock::Wait&) {
    if (r.remote.sessions.size() == 1 && !r.remote.sessions[0]->items.empty()) paused = true;
  };
  ScriptSource plan({Click(t0)});
  EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
  ASSERT_EQ(r.remote.sessions.size(), 2u);
  EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
  ASSERT_EQ(r.remote.sessions[1]->items.size(), 2u);  // nothing was posted: the click goes whole
  EXPECT_EQ(r.remote.sessions[1]->items[0].Seq, 3u);
}

TEST(RunRemote, AResumeMovesThePlanByTheHelpersShift) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  int n = 0;
  r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem> in) {
    for (const RemoteItem& i : in) s.Post(i.Seq, 0, 20 * kMs);
    if (++n == 1) s.Finish("sleep");
  };
  ScriptSource plan({Click(t0), Click(t0 + 500 * kMs)});
  EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
  ASSERT_GE(plan.shifts.size(), 1u);
  EXPECT_EQ(plan.shifts[0], 20 * kMs);
}

TEST(RunRemote, StopSignalCancelsAndWaitsForTheEnd) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  r.clock.on_wait = [&](FakeClock& c, const FakeClock::Wait&) {
    if (c.Now() > t0 + 30 * kMs) r.stop.Raise();
  };
  ScriptSource plan({Click(t0), Click(t0 + 10 * kMs), Click(t0 + 5000 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Stopped");
  EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
}

TEST(RunRemote, BeginAndAddFailuresEndTheRunWithTheirText) {
  {
    Rig r;
    r.remote.begin_err = common::Error::New("darwin: input helper is not running");
    ScriptSource plan({Click(r.clock.Now())});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, "Stopped: darwin: input helper is not running");
    EXPECT_TRUE(common::Is(res.Err, r.remote.begin_err));
  }
  {
    Rig r;
    r.remote.add_err = common::Error::New("darwin: sched item 1: negative deadline");
    ScriptSource plan({Click(r.clock.Now())});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, "Stopped: darwin: sched item 1: negative deadline");
    EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
  }
}

// A write to a helper that is going away fails before the session's end reaches the loop; the
// end's reason, not the write error, says why the run stopped.
TEST(RunRemote, AnAddFailureFollowedByTheHelpersOwnEndStopsWithThatEnd) {
  const common::Error broken = common::Error::New("darwin: writing to input helper: write |1: broken pipe");
  struct Case {
    std::string end;  // the session's end as the Add fails; "" for none but the cancel's
    std::string reason;
    bool err;
  };
  for (const Case& c : std::vector<Case>{{"helper", "Stopped: helper", false},
                                         {"key", "Stopped by the Stop key", false},
                                         {"locked", "Stopped: " + broken.Message(), true},
                                         {"", "Stopped: " + broken.Message(), true}}) {
    SCOPED_TRACE(c.end);
    Rig r;
    r.remote.add_err = broken;
    r.remote.add_err_end = c.end;
    ScriptSource plan({Click(r.clock.Now())});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, c.reason);
    EXPECT_EQ(static_cast<bool>(res.Err), c.err);
    EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
  }
}

TEST(RunRemote, BeforeHookSkipsAndStops) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  int n = 0;
  r.hooks.Before = [&](const plan::Action&) {
    ++n;
    if (n == 1) return Decision{true, ""};
    if (n == 3) return Decision{false, "Stopped: the mouse moved"};
    return Decision{};
  };
  ScriptSource plan({Click(t0), Click(t0 + 1 * kMs), Click(t0 + 2 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Stopped: the mouse moved");
  EXPECT_EQ(r.remote.sessions[0]->items.size(), 2u);  // only the second click
  EXPECT_EQ(r.stats.Snapshot(r.clock.Now()).Skipped, 1);
}

TEST(RunRemote, AReportForALaterItemCompletesOlderActionsWhoseReportsWereLost) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  r.remote.on_add = [](FakeSession& s, std::span<const RemoteItem> in) {
    if (in.back().Seq == 4) s.Post(4, 3000);  // the reports of items 1 to 3 were lost
  };
  std::vector<int64_t> lates;
  r.hooks.After = [&](const plan::Action&, int64_t late) { lates.push_back(late); };
  ScriptSource plan({Click(t0), Click(t0 + 1 * kMs)});
  EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
  EXPECT_EQ(lates, (std::vector<int64_t>{0, 0}));
}


// ---- a helper that falls behind, stops reading or is stopped --------------------------------------

// Plays the real helper's posting thread on virtual time. It posts the items of the newest session
// in order, each at its due time (the session's base + its time + the session's shift), or once it
// has the item or has finished the post before, if that is later, and reports each post with how
// late it started against its due time and the shift so far. As the real thread does, it moves its
// timeline only at the item after a late one: an item of a later time than the previous one, due
// before the previous post returned, is due when that post returned, and the shift grows by the
// difference. The late item itself is reported late, with the shift it was posted under.
//
// `stall` stops it: from the due time of the item numbered `stall_seq` for `stall` ns it posts,
// reads and reports nothing. With `pipe_items` above 0, a write that finds more than `pipe_items`
// items unread while it is stopped waits until it reads again, as a write into a full pipe does.
//
// As the real helper does, it posts nothing more of a session once that has ended, and lets go of
// every button the session left pressed as it ends, before its end report: a release on the desk.
struct SimHelper {
  static constexpr int64_t kPostNs = 2000;  // how long one post takes

  FakeRemote& remote;
  FakeClock& clock;
  uint64_t stall_seq = 0;
  int64_t stall = 0;
  size_t pipe_items = 0;
  size_t unread = 0;
  int blocked_writes = 0;

  // The newest session's posting state.
  const FakeSession* session = nullptr;
  size_t next = 0;  // its next item to post
  int64_t shift = 0;
  int64_t done = 0;  // when the last post returned
  std::optional<int64_t> prev_at;
  std::map<uint64_t, int64_t> arrived;  // when the helper had each item

  // What reached the desktop: each posted item's event and when it was posted, in order; the
  // releases of what a session left pressed as it ended among them.
  std::vector<std::pair<input::Event, int64_t>> desk;
  std::set<int64_t> held;  // buttons the posts have left pressed

  SimHelper(FakeRemote& r, FakeClock& c) : remote(r), clock(c) {
    remote.auto_post = false;
    remote.auto_end = false;
    remote.on_add = [this](FakeSession& s, std::span<const RemoteItem> in) { OnAdd(s, in); };
    remote.on_end = [this](FakeSession&) { LetGo(); };
  }
  void Desk(const input::Event& e, int64_t at) {
    if (e.Kind == "button" && e.Down) held.insert(e.Button);
    if (e.Kind == "button" && !e.Down) held.erase(e.Button);
    desk.emplace_back(e, at);
  }
  void LetGo() {
    for (int64_t b : held) desk.emplace_back(plan::ButtonEvent(b, false, 1, 0, 0), clock.Now());
    held.clear();
  }
  // When the helper stops: the due time of item stall_seq, once it was handed over.
  std::optional<int64_t> StallFrom(const FakeSession& s) const {
    if (stall == 0) return std::nullopt;
    for (const RemoteItem& it : s.items) {
      if (it.Seq == stall_seq) return s.begun + it.At;
    }
    return std::nullopt;
  }
  // `t` moved past the stall when it falls within it.
  int64_t Awake(const FakeSession& s, int64_t t) const {
    const std::optional<int64_t> from = StallFrom(s);
    return from && t >= *from && t < *from + stall ? *from + stall : t;
  }
  void OnAdd(FakeSession& s, std::span<const RemoteItem> in) {
    const int64_t read = Awake(s, clock.Now());
    for (const RemoteItem& it : in) arrived[it.Seq] = read;
    if (pipe_items == 0 || read == clock.Now()) return;
    unread += in.size();
    if (unread > pipe_items) {
      clock.Set(read);  // the write returns once the helper reads again
      unread = 0;
      ++blocked_writes;
    }
  }
  // Runs at the start of every wait of the loop: posts what falls due up to the wait's deadline
  // (reports come out after their posts: the clock moves to the first post of a batch).
  void OnWait(FakeClock& c, const FakeClock::Wait& w) {
    if (remote.sessions.empty()) return;
    FakeSession& s = *remote.sessions.back();
    if (&s != session) {
      session = &s;
      next = 0;
      shift = 0;
      done = 0;
      prev_at.reset();
    }
    if (s.over) return;
    std::vector<RemotePosted> batch;
    while (next < s.items.size()) {
      const RemoteItem& it = s.items[next];
      int64_t due = s.begun + it.At + shift;
      int64_t resync = 0;
      if (prev_at && it.At != *prev_at && done > due) {
        resync = done - due;
        due = done;
      }
      const int64_t start = Awake(s, std::max({due, done, arrived[it.Seq]}));
      if (start > w.deadline) break;
      if (batch.empty() && start > c.Now()) c.Set(start);
      if (start > c.Now()) break;
      shift += resync;
      prev_at = it.At;
      done = start + kPostNs;
      batch.push_back(RemotePosted{it.Seq, start - due, shift});
      Desk(it.Event, start);
      ++next;
    }
    if (!batch.empty()) {
      (void)s.Posted().TryPush(std::move(batch));
      return;
    }
    if (s.ends > 0 && next == s.items.size()) s.Finish("end");
  }
  int Presses() const {
    int n = 0;
    for (const auto& [e, at] : desk) n += e.Kind == "button" && e.Down ? 1 : 0;
    return n;
  }
};

model::ClickSettings EveryMs(int64_t ms) {
  model::ClickSettings cs = model::DefaultClickSettings();
  cs.IntervalMillis = ms;
  cs.CursorMode = "fixed";
  cs.FixedX = 10;
  cs.FixedY = 10;
  return cs;
}

// A helper that stalls 150 ms posts the click it held that late and moves the rest of its
// session back to where that post left it: the run slips once, every planned click is posted
// exactly once, and the lateness recorded for each click after the stall includes the helper's
// shift.
TEST(RunRemote, AStalledHelperMakesTheRunSlipOnceAndLosesNoClick) {
  Rig r;
  SimHelper h(r.remote, r.clock);
  h.stall_seq = 3 * 400 + 1;  // the first item (the move) of the 401st click
  h.stall = 150 * kMs;
  r.clock.on_wait = [&](FakeClock& c, const FakeClock::Wait& w) { h.OnWait(c, w); };
  model::ClickSettings cs = EveryMs(1);
  cs.RepeatMode = "times";
  cs.RepeatCount = 3000;
  const int64_t t0 = r.clock.Now();
  auto plan = plan::NewClickPlan(cs, t0, nullptr, 0, 0, 0, 0, false, 0);
  RunResult res = r.Run(*plan);
  EXPECT_EQ(res.Reason, "Repeat count reached");
  EXPECT_EQ(r.remote.sessions.size(), 1u);
  EXPECT_EQ(h.Presses(), 3000);
  const View v = r.stats.Snapshot(r.clock.Now());
  EXPECT_EQ(v.Clicks, 3000);
  // About 3 s of clicks and the one slip: the 401st click 150 ms late, the rest moved back by
  // 149 ms (it was due 1 ms after that one).
  EXPECT_GE(r.clock.Now(), t0 + 2999 * kMs + 149 * kMs);
  EXPECT_LT(r.clock.Now(), t0 + 3300 * kMs);
  // 2,600 of 3,000 clicks came 149 ms late.
  EXPECT_GE(v.MaxUs, 150'000);
  EXPECT_GE(v.P95Us, 149'000);
  EXPECT_LT(v.MaxUs, 151'000);
}

// The planned time of each button event of a clicker plan from `t0`, in order, as a plan that
// never falls behind hands them out.
std::vector<int64_t> PlannedButtons(const model::ClickSettings& cs, int64_t t0) {
  auto plan = plan::NewClickPlan(cs, t0, nullptr, 0, 0, 0, 0, false, 0);
  std::vector<int64_t> out;
  for (plan::Action a; plan->Next(0, a);) {
    for (const input::Event& e : a.Events) {
      if (e.Kind == "button") out.push_back(a.At);
    }
  }
  return out;
}

// A stall slips a run once whatever the gap between its actions. When the next action lies more
// than the look-ahead past the one the stopped helper holds, it is handed over only once the late
// post is reported; the helper then moves its timeline at that action, and nothing after it is
// planned until its report tells by how much (before, the plan was asked from the engine's own
// time meanwhile, and the helper's shift landed on top: a second slip the reports did not show).
// On the desktop every button event after the stall comes late by the one shift, no later than
// the stall itself, and the lateness the run reports is the desktop's.
TEST(RunRemote, AStallSlipsTheRunOnceWhateverTheGapBetweenItsActions) {
  struct Case {
    std::string name;
    int64_t interval_ms, hold_ms, stall_ms;
    uint64_t stall_seq;  // the helper stops at this item's due time, holding it
    int64_t count;
  };
  // A click at a fixed point is one action of three items (move, press, release); with a hold, the
  // move and press are one action and the release another.
  const std::vector<Case> cases = {
      {"1 ms", 1, 0, 150, 3 * 400 + 1, 1000},
      {"10 ms", 10, 0, 1000, 3 * 50 + 1, 200},
      {"150 ms, stopped after the second click", 150, 0, 1000, 3 * 2 + 1, 20},
      {"200 ms, stopped after the second click", 200, 0, 1000, 3 * 2 + 1, 20},
      {"hold 195 ms every 200 ms, stopped after the second press", 200, 195, 1000, 3 * 2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SimHelper h(r.remote, r.clock);
    h.stall_seq = c.stall_seq;
    h.stall = c.stall_ms * kMs;
    r.clock.on_wait = [&](FakeClock& clock, const FakeClock::Wait& w) { h.OnWait(clock, w); };
    model::ClickSettings cs = EveryMs(c.interval_ms);
    cs.HoldMs = c.hold_ms;
    cs.RepeatMode = "times";
    cs.RepeatCount = c.count;
    const int64_t t0 = r.clock.Now();
    auto plan = plan::NewClickPlan(cs, t0, nullptr, 0, 0, 0, 0, false, 0);
    RunResult res = r.Run(*plan);
    EXPECT_EQ(res.Reason, "Repeat count reached");
    EXPECT_EQ(r.remote.sessions.size(), 1u);
    EXPECT_EQ(h.Presses(), c.count);
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Clicks, c.count);

    const std::vector<int64_t> planned = PlannedButtons(cs, t0);
    std::vector<int64_t> late;
    for (const auto& [e, at] : h.desk) {
      if (e.Kind == "button") late.push_back(at - planned.at(late.size()));
    }
    ASSERT_EQ(late.size(), planned.size());
    const int64_t desk_max = *std::max_element(late.begin(), late.end());
    // The event the helper held is the stall late, and nothing is later: one slip.
    EXPECT_GE(desk_max, c.stall_ms * kMs);
    EXPECT_LT(desk_max, (c.stall_ms + 1) * kMs);
    EXPECT_LE(late.back(), c.stall_ms * kMs);
    EXPECT_GE(late.back(), (c.stall_ms - c.interval_ms - c.hold_ms) * kMs);
    EXPECT_NEAR(v.MaxUs * 1000, static_cast<double>(desk_max), 0.1 * static_cast<double>(desk_max));
  }
}

// A time-limited run plans, on the helper's moved timeline, every click its limit allows, and
// ends once the limit plus the helper's shift has passed.
TEST(RunRemote, ATimeLimitedRunWhoseHelperStallsPlansEveryClickItsLimitAllows) {
  Rig r;
  SimHelper h(r.remote, r.clock);
  h.stall_seq = 3 * 20 + 1;  // the 21st click
  h.stall = 150 * kMs;
  r.clock.on_wait = [&](FakeClock& c, const FakeClock::Wait& w) { h.OnWait(c, w); };
  model::ClickSettings cs = EveryMs(10);
  cs.DurationSecs = 1;
  const int64_t t0 = r.clock.Now();
  auto plan = plan::NewClickPlan(cs, t0, nullptr, 0, 0, 0, 0, false, 0);
  RunResult res = r.Run(*plan);
  EXPECT_EQ(res.Reason, "Time limit reached");
  EXPECT_EQ(h.Presses(), 100);  // one every 10 ms from 0 to 990 ms
  EXPECT_EQ(r.stats.Snapshot(r.clock.Now()).Clicks, 100);
  ASSERT_EQ(r.remote.sessions.size(), 1u);
  // The helper's shift: the 150 ms stall less the 10 ms to the click after the one it held.
  EXPECT_GE(r.remote.sessions[0]->end_time, t0 + 1140 * kMs);
  EXPECT_LT(r.remote.sessions[0]->end_time, t0 + 1200 * kMs);
}

// A stall long enough to fill the helper's pipe holds the engine's write until the helper reads
// again, and no report has told the loop the helper's shift when the write returns: the plan is
// still asked no later than the helper can have reached, so the run slips once, by the stall, and
// posts every click its moved limit allows. Before, the loop planned from its own time then and
// skipped the span the helper had not reached.
TEST(RunRemote, AStallThatFillsTheHelpersPipeStillSlipsTheRunOnce) {
  struct Case {
    int64_t stall_ms;
    size_t pipe_items;  // what the pipe holds, in items of 1 ms clicks (3 a click)
  };
  for (const Case& c : {Case{600, 840}, Case{1000, 840}, Case{600, 150}}) {
    SCOPED_TRACE("stall " + std::to_string(c.stall_ms) + " ms, pipe " + std::to_string(c.pipe_items));
    Rig r;
    SimHelper h(r.remote, r.clock);
    h.stall_seq = 3 * 500 + 1;  // the 501st click
    h.stall = c.stall_ms * kMs;
    h.pipe_items = c.pipe_items;
    r.clock.on_wait = [&](FakeClock& clock, const FakeClock::Wait& w) { h.OnWait(clock, w); };
    model::ClickSettings cs = EveryMs(1);
    cs.DurationSecs = 2;
    const int64_t t0 = r.clock.Now();
    auto plan = plan::NewClickPlan(cs, t0, nullptr, 0, 0, 0, 0, false, 0);
    RunResult res = r.Run(*plan);
    EXPECT_EQ(res.Reason, "Time limit reached");
    EXPECT_EQ(r.remote.sessions.size(), 1u);
    EXPECT_EQ(h.Presses(), 2000);  // one every 1 ms from 0 to 1999 ms
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Clicks, 2000);
    // The one slip is the helper's: the lateness recorded is the stall, as the helper posted it.
    EXPECT_GE(v.MaxUs, c.stall_ms * 1000);
    EXPECT_LT(v.MaxUs, c.stall_ms * 1000 + 1000);
    EXPECT_GE(r.remote.sessions[0]->end_time, t0 + (2000 + c.stall_ms - 1) * kMs);
    EXPECT_LT(r.remote.sessions[0]->end_time, t0 + (2000 + c.stall_ms + 50) * kMs);
    // While the helper is stopped the loop hands over no more than its look-ahead past what the
    // helper last posted: a pipe that holds more is never filled.
    if (c.pipe_items > 3 * 110) {
      EXPECT_EQ(h.blocked_writes, 0);
    }
  }
}

// A pause that meets a helper which takes no cancel abandons the session (its helper is ended),
// and one whose helper goes away ends with "helper": either way the lost helper may have posted
// what it held without reporting it, so nothing it held goes to the next helper. The run ends
// there with "Stopped: helper" rather than resume and claim the plan's own end with part of the
// plan never posted. What it reported counts (a click whose press it reported counts once), the
// rest is given up. A stop raised while the cancel goes unanswered ends the run as stopped.
TEST(RunRemote, APauseThatLosesTheHelperEndsTheRun) {
  struct Case {
    std::string name;
    bool abandoned;  // the cancel goes unanswered; else the helper goes away
    bool stopped;    // the run is stopped meanwhile
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"the cancel goes unanswered", true, false, "Stopped: helper"},
                                         {"the helper goes away", false, false, "Stopped: helper"},
                                         {"stopped while the cancel goes unanswered", true, true, "Stopped"}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    const int64_t t0 = r.clock.Now();
    r.remote.auto_post = false;
    r.remote.cancel_ends = false;
    bool paused = false;
    int resumes = 0;
    r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem>) {
      if (r.remote.sessions.size() != 1 || s.items.size() < 8) return;
      s.Post(1, 3000);  // the first click whole, the press of the second
      s.Post(2, 3000);
      s.Post(3, 3000);
      paused = true;
    };
    r.clock.on_wait = [&](FakeClock&, const FakeClock::Wait&) {
      FakeSession& s = *r.remote.sessions[0];
      if (s.cancels == 0 || s.Ended().Ready()) return;
      if (c.stopped) r.stop.Raise();
      if (!c.abandoned) s.Finish("helper");
    };
    r.hooks.Paused = [&] { return paused; };
    r.hooks.WaitResume = [&](const common::StopSignal&) {
      ++resumes;
      paused = false;
      return true;
    };
    ScriptSource plan({Click(t0), Click(t0 + 10 * kMs), Click(t0 + 20 * kMs), Click(t0 + 30 * kMs),
                       Click(t0 + 500 * kMs)});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, c.reason);
    EXPECT_TRUE(res.Err.ok());
    EXPECT_EQ(resumes, 0);
    ASSERT_EQ(r.remote.sessions.size(), 1u);
    EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
    EXPECT_EQ(r.remote.sessions[0]->abandons, c.abandoned ? 1 : 0);
    // The first and second clicks; the third and fourth, handed to the lost helper and never
    // reported, are neither counted nor handed over again, and the last is never planned.
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Clicks, 2);
    EXPECT_EQ(v.Actions, 2);
  }
}

// The helper's reports of what it posted before a stop's cancel took effect are counted, and so
// is a click whose press went out though its release never did (the helper let go of it).
TEST(RunRemote, WhatWasPostedBeforeAStopIsCounted) {
  for (const bool release_posted : {true, false}) {
    SCOPED_TRACE(release_posted ? "whole clicks" : "the last release cancelled");
    Rig r;
    const int64_t t0 = r.clock.Now();
    r.remote.auto_post = false;
    r.remote.cancel_ends = false;
    ScriptSource plan({Click(t0), Click(t0 + 10 * kMs), Click(t0 + 5000 * kMs)});
    // At the stop's cancel the helper reports what it posted meanwhile, then the end.
    r.clock.on_wait = [&](FakeClock& c, const FakeClock::Wait&) {
      if (r.remote.sessions.empty()) return;
      FakeSession& s = *r.remote.sessions[0];
      if (!r.stop.Raised() && c.Now() > t0 + 30 * kMs) r.stop.Raise();
      if (s.cancels > 0 && !s.Ended().Ready()) {
        const size_t items = release_posted ? 4 : 3;  // two clicks, or two presses and one release
        for (size_t i = 0; i < items && i < s.items.size(); ++i) s.Post(s.items[i].Seq, 5000);
        s.Finish("cancel");
      }
    };
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, "Stopped");
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Clicks, 2);
    EXPECT_EQ(v.Actions, 2);
  }
}

// A played-back press or release moves to its place before it acts. A helper lost after it
// reported the move of a press, and not the press, leaves that press uncounted (it may never have
// been posted); one whose press was reported counts it.
TEST(RunRemote, APlayedBackPressCountsOnceThePressItselfIsReported) {
  std::vector<model::RecEvent> evs(3);
  for (size_t i = 0; i < evs.size(); ++i) {
    evs[i].Kind = i == 1 ? model::RecKind::kMouseUp : model::RecKind::kMouseDown;
    evs[i].Button = model::Button::kLeft;
    evs[i].X = 10 * static_cast<int64_t>(i + 1);
    evs[i].Y = 20;
  }
  for (const size_t reported : {5u, 6u}) {  // the second press's move, or its move and the press
    SCOPED_TRACE(reported);
    Rig r;
    r.remote.auto_post = false;
    auto plan = plan::NewPlaybackPlan(evs, {.Start = r.clock.Now()}, model::DefaultRecorderSettings());
    r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem>) {
      if (s.items.size() < 6 || s.Ended().Ready()) return;
      for (size_t i = 0; i < reported; ++i) s.Post(s.items[i].Seq);
      s.Finish("helper");
    };
    RunResult res = r.Run(*plan);
    EXPECT_EQ(res.Reason, "Stopped: helper");
    ASSERT_EQ(r.remote.sessions.size(), 1u);
    const std::vector<RemoteItem>& items = r.remote.sessions[0]->items;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[4].Event, plan::MoveEvent(30, 20));
    EXPECT_EQ(items[5].Event.Kind, "button");
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Clicks, reported == 6 ? 2 : 1);
    EXPECT_EQ(v.Actions, 3);
  }
}

// An action one of whose presses the helper reports as posting nothing (it gave up a media key)
// did not happen: it counts as skipped, not as executed, the After hook does not see it, and the
// NotPosted hook is told why; the run goes on. So too for one still in flight when its session is
// lost. A release given up leaves its key held for the helper to let go of: its press happened,
// and the action counts.
TEST(RunRemote, AnActionTheHelperPostedNothingOfCountsAsSkipped) {
  struct Case {
    std::string name;
    bool option;   // Option + Volume Up: the media key is the action's second item
    bool lost;     // the session is lost before the action's last item is reported
    bool release;  // the release is given up, not the press
  };
  const std::vector<Case> cases = {
      {"Volume Up given up", false, false, false},
      {"Option + Volume Up, Volume Up given up", true, false, false},
      {"given up, then the session lost", false, true, false},
      {"its release given up", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const int64_t t0 = r.clock.Now();
    r.remote.auto_post = false;
    const size_t per = c.option ? 4 : 2;
    // The second action's Volume Up press, or its release.
    const uint64_t media = (c.option ? per + 2 : per + 1) + (c.release ? 1 : 0);
    r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem> in) {
      for (const RemoteItem& i : in) {
        if (s.Ended().Ready()) return;
        if (i.Seq == media) {
          s.PostNothing(i.Seq, "media key not posted: the main thread did not take it in time");
          if (c.lost) s.Finish("helper");
          continue;
        }
        s.Post(i.Seq);
      }
    };
    std::vector<int64_t> after_at;
    std::vector<std::string> told;
    r.hooks.After = [&](const plan::Action& a, int64_t) { after_at.push_back(a.At - t0); };
    r.hooks.NotPosted = [&](const plan::Action& a, const std::string& why) {
      told.push_back(std::to_string((a.At - t0) / kMs) + " ms: " + why);
    };
    ScriptSource plan({VolumeUp(t0, c.option), VolumeUp(t0 + 10 * kMs, c.option), VolumeUp(t0 + 20 * kMs, c.option)});
    RunResult res = r.Run(plan);
    EXPECT_EQ(res.Reason, c.lost ? "Stopped: helper" : "Repeat count reached");
    const View v = r.stats.Snapshot(r.clock.Now());
    if (c.release) {
      EXPECT_EQ(v.Actions, 3);
      EXPECT_EQ(v.Skipped, 0);
      EXPECT_TRUE(told.empty());
      continue;
    }
    EXPECT_EQ(v.Actions, c.lost ? 1 : 2);
    EXPECT_EQ(v.Skipped, 1);
    EXPECT_EQ(after_at, c.lost ? std::vector<int64_t>{0} : (std::vector<int64_t>{0, 20 * kMs}));
    EXPECT_EQ(told, std::vector<std::string>{"10 ms: media key not posted: the main thread did not take it in time"});
  }
}

// A helper that takes no cancel (it stopped reading) never holds a stopped run: the session is
// abandoned after the wait for its end, and the run ends as stopped, not with the helper's loss.
TEST(RunRemote, AStopOnAHelperThatNoLongerTakesTheCancelAbandonsTheSession) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  r.remote.cancel_ends = false;
  int64_t stopped_at = 0;
  r.clock.on_wait = [&](FakeClock& c, const FakeClock::Wait&) {
    if (!r.stop.Raised() && c.Now() > t0 + 30 * kMs) {
      r.stop.Raise();
      stopped_at = c.Now();
    }
  };
  ScriptSource plan({Click(t0), Click(t0 + 10 * kMs), Click(t0 + 5000 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Stopped");
  EXPECT_TRUE(res.Err.ok());
  ASSERT_EQ(r.remote.sessions.size(), 1u);
  EXPECT_EQ(r.remote.sessions[0]->cancels, 1);
  EXPECT_EQ(r.remote.sessions[0]->abandons, 1);
  EXPECT_LE(r.clock.Now() - stopped_at, 1500 * kMs);
}

// A write that gave up because the run was stopped, on a helper that went away meanwhile, leaves
// the run stopped by the user, not by the helper's loss or the write error.
TEST(RunRemote, ARunToldToStopEndsStoppedWhateverElseEndedItsSession) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.add_err = common::Error::New("darwin: writing to input helper: write |1: operation canceled");
  r.remote.add_err_end = "helper";
  r.stop.Raise();
  ScriptSource plan({Click(t0), Click(t0 + 500 * kMs)});
  RunResult res = r.Run(plan);
  EXPECT_EQ(res.Reason, "Stopped");
  EXPECT_TRUE(res.Err.ok());
}

// The first pause check comes before the first action is handed to the helper.
TEST(RunRemote, ARunThatStartsPausedHandsNothingOverBeforeItResumes) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  bool paused = true;
  size_t sessions_at_resume = 99;
  r.hooks.Paused = [&] { return paused; };
  r.hooks.WaitResume = [&](const common::StopSignal&) {
    sessions_at_resume = r.remote.sessions.size();
    r.clock.Advance(300 * kMs);
    paused = false;
    return true;
  };
  ScriptSource plan({Click(t0)});
  EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
  EXPECT_EQ(sessions_at_resume, 0u);
  ASSERT_EQ(r.remote.sessions.size(), 1u);
  ASSERT_EQ(r.remote.sessions[0]->add_times.size(), 1u);
  EXPECT_GE(r.remote.sessions[0]->add_times[0], t0 + 300 * kMs);
  EXPECT_EQ(r.remote.sessions[0]->anchors, 1);
}

// ---- releases only for what is held ----------------------------------------------------------------

// What the desk shows: "v1" for a press of button 1, "^1" for its release, in order; and the
// releases of a button that was not down, and the buttons left down.
struct DeskButtons {
  std::string text;
  int lone = 0;
  std::set<int64_t> held;
};

DeskButtons ReadDesk(const std::vector<std::pair<input::Event, int64_t>>& desk) {
  DeskButtons d;
  for (const auto& [e, at] : desk) {
    if (e.Kind != "button") continue;
    d.text += (d.text.empty() ? "" : " ") + std::string(e.Down ? "v" : "^") + std::to_string(e.Button);
    if (e.Down) {
      d.held.insert(e.Button);
    } else if (d.held.erase(e.Button) == 0) {
      ++d.lone;
    }
  }
  return d;
}

// A clicker of 3 clicks at a fixed point, each a press held `hold_ms` and its release. A release
// is handed to the helper only for a button the session was handed a press of and holds: a pause
// that ends the session lets go of the button (the helper releases what a session held), and the
// press skipped over the app's own window was never made. On the desk no release comes without
// its press and nothing stays down; each release still ends its cycle (After sees it, in order)
// and counts as an action.
TEST(RunRemote, AReleaseIsHandedOverOnlyForAButtonTheSessionHolds) {
  struct Case {
    std::string name;
    int64_t hold_ms;
    bool pause;  // paused once the first press is on the desk
    bool skip;   // every press lies over the app's own window
    std::string desk;
    std::string afters;  // "v" for a press action, "^n" for the release that ends cycle n
    int64_t actions, clicks, skipped;
    size_t sessions;
  };
  const std::vector<Case> cases = {
      // The release lies beyond the look-ahead when the pause comes: planned after the resume.
      {"a pause while the press is held, the release not handed over yet", 500, true, false,
       "v1 ^1 v1 ^1 v1 ^1", "v ^1 v ^2 v ^3", 6, 3, 0, 2},
      // The release was handed over with the press and not posted: carried to the next session.
      {"a pause while the press is held, the release handed over", 50, true, false, "v1 ^1 v1 ^1 v1 ^1",
       "v ^1 v ^2 v ^3", 6, 3, 0, 2},
      {"every press over the app's own window", 20, false, true, "", "^1 ^2 ^3", 3, 0, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SimHelper h(r.remote, r.clock);
    bool paused = false, pause_done = false;
    r.clock.on_wait = [&](FakeClock& clock, const FakeClock::Wait& w) {
      h.OnWait(clock, w);
      if (c.pause && !pause_done && h.Presses() == 1) paused = pause_done = true;
    };
    r.hooks.Paused = [&] { return paused; };
    r.hooks.WaitResume = [&](const common::StopSignal&) {
      r.clock.Advance(2000 * kMs);
      paused = false;
      return true;
    };
    r.hooks.Before = [&](const plan::Action& a) {
      bool press = false;
      for (const input::Event& e : a.Events) press = press || (e.Kind == "button" && e.Down);
      return Decision{c.skip && press, ""};
    };
    std::string afters;
    r.hooks.After = [&](const plan::Action& a, int64_t) {
      afters += (afters.empty() ? "" : " ") + (a.EndOfCycle ? "^" + std::to_string(a.Cycle) : std::string("v"));
    };
    model::ClickSettings cs = EveryMs(1000);
    cs.HoldMs = c.hold_ms;
    cs.RepeatMode = "times";
    cs.RepeatCount = 3;
    auto plan = plan::NewClickPlan(cs, r.clock.Now(), nullptr, 0, 0, 0, 0, false, 0);
    RunResult res = r.Run(*plan);
    EXPECT_EQ(res.Reason, "Repeat count reached");
    EXPECT_EQ(r.remote.sessions.size(), c.sessions);
    const DeskButtons d = ReadDesk(h.desk);
    EXPECT_EQ(d.text, c.desk);
    EXPECT_EQ(d.lone, 0) << d.text;
    EXPECT_TRUE(d.held.empty()) << d.text;
    EXPECT_EQ(afters, c.afters);
    const View v = r.stats.Snapshot(r.clock.Now());
    EXPECT_EQ(v.Actions, c.actions);
    EXPECT_EQ(v.Clicks, c.clicks);
    EXPECT_EQ(v.Skipped, c.skipped);
  }
}

// A played-back click whose press lies over the app's own window: its release (a recorded release
// where the press left the pointer, so an action of the release alone) is not handed over, and
// the next click plays whole.
TEST(RunRemote, APlayedBackReleaseWhosePressWasSkippedIsNotHandedOver) {
  std::vector<model::RecEvent> evs(4);
  for (size_t i = 0; i < evs.size(); ++i) {
    evs[i].Kind = i % 2 == 0 ? model::RecKind::kMouseDown : model::RecKind::kMouseUp;
    evs[i].Button = model::Button::kLeft;
    evs[i].X = i < 2 ? 10 : 30;
    evs[i].Y = 20;
    evs[i].DelayMs = 10;
  }
  Rig r;
  SimHelper h(r.remote, r.clock);
  r.clock.on_wait = [&](FakeClock& clock, const FakeClock::Wait& w) { h.OnWait(clock, w); };
  r.hooks.Before = [](const plan::Action& a) { return Decision{a.X == 10 && a.Events.back().Down, ""}; };
  auto plan = plan::NewPlaybackPlan(evs, {.Start = r.clock.Now()}, model::DefaultRecorderSettings());
  EXPECT_EQ(r.Run(*plan).Reason, "Playback finished");
  const DeskButtons d = ReadDesk(h.desk);
  EXPECT_EQ(d.text, "v1 ^1");
  EXPECT_EQ(d.lone, 0);
  ASSERT_EQ(h.desk.size(), 3u);  // the move to the second click, its press and release
  EXPECT_EQ(h.desk[0].first, plan::MoveEvent(30, 20));
  const View v = r.stats.Snapshot(r.clock.Now());
  EXPECT_EQ(v.Skipped, 1);
  EXPECT_EQ(v.Actions, 3);
  EXPECT_EQ(v.Clicks, 1);
}

// An action left with nothing to hand over is done in its turn: after the actions taken before it
// and before those after it, also when a pause carries them all to a new session.
TEST(RunRemote, AnActionLeftWithNothingToHandOverIsDoneInItsTurn) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "carried over a pause" : "in one session");
    Rig r;
    const int64_t t0 = r.clock.Now();
    auto action = [](int64_t at, int64_t index, std::vector<input::Event> events, bool end) {
      plan::Action a;
      a.At = at;
      a.Index = index;
      a.Events = std::move(events);
      a.EndOfCycle = end;
      a.Cycle = 1;
      for (const input::Event& e : a.Events) a.Clicks += e.Down ? 1 : 0;
      return a;
    };
    // A click, a press that is skipped and its release, and a click: all within the look-ahead.
    plan::Action first = Click(t0), last = Click(t0 + 20 * kMs);
    first.Index = 0;
    last.Index = 3;
    ScriptSource plan({first, action(t0 + 5 * kMs, 1, {plan::ButtonEvent(2, true, 1, 0, 0)}, false),
                       action(t0 + 10 * kMs, 2, {plan::ButtonEvent(2, false, 1, 0, 0)}, true), last});
    r.hooks.Before = [](const plan::Action& a) { return Decision{a.Index == 1, ""}; };
    std::vector<int64_t> afters;
    r.hooks.After = [&](const plan::Action& a, int64_t) { afters.push_back(a.Index); };
    bool paused = false;
    if (pause) {
      // Nothing is posted before the pause; everything goes again in the next session.
      r.remote.auto_post = false;
      r.hooks.Paused = [&] { return paused; };
      r.hooks.WaitResume = [&](const common::StopSignal&) {
        paused = false;
        r.remote.auto_post = true;
        return true;
      };
      r.clock.on_wait = [&](FakeClock&, const FakeClock::Wait&) {
        if (r.remote.sessions.size() == 1 && r.remote.sessions[0]->items.size() == 4) paused = true;
      };
    }
    EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
    EXPECT_EQ(afters, (std::vector<int64_t>{0, 2, 3}));
    ASSERT_EQ(r.remote.sessions.size(), pause ? 2u : 1u);
    for (const FakeSession* s : r.remote.sessions) {
      ASSERT_EQ(s->items.size(), 4u);
      for (const RemoteItem& i : s->items) EXPECT_EQ(i.Event.Button, 1) << "button 2 was never pressed";
    }
    EXPECT_EQ(r.stats.Snapshot(r.clock.Now()).Actions, 3);
  }
}

// An action left with nothing to hand over waits behind the one in flight before it; when the
// helper then posts nothing of that one (it gave up a media key), the quiet one is still done in
// its turn: its cycle ends and the run can end.
TEST(RunRemote, AnActionLeftQuietBehindOneTheHelperPostedNothingOfIsStillDone) {
  Rig r;
  const int64_t t0 = r.clock.Now();
  r.remote.auto_post = false;
  r.remote.on_add = [&](FakeSession& s, std::span<const RemoteItem> in) {
    for (const RemoteItem& i : in) {
      if (i.Event.Usage == 0x80 && i.Event.Down) {
        s.PostNothing(i.Seq, "media key not posted: the main thread did not take it in time");
      } else {
        s.Post(i.Seq);
      }
    }
  };
  auto button = [](int64_t at, int64_t index, bool down) {
    plan::Action a;
    a.At = at;
    a.Index = index;
    a.Events = {plan::ButtonEvent(2, down, 1, 0, 0)};
    a.Clicks = down ? 1 : 0;
    a.EndOfCycle = !down;
    a.Cycle = 1;
    return a;
  };
  plan::Action volume = VolumeUp(t0);
  volume.Index = 0;
  // The press is skipped (over the app's own window), so its release has nothing to hand over.
  ScriptSource plan({volume, button(t0 + 5 * kMs, 1, true), button(t0 + 10 * kMs, 2, false)});
  r.hooks.Before = [](const plan::Action& a) { return Decision{a.Index == 1, ""}; };
  std::vector<int64_t> afters;
  r.hooks.After = [&](const plan::Action& a, int64_t) { afters.push_back(a.Index); };
  int told = 0;
  r.hooks.NotPosted = [&](const plan::Action&, const std::string&) { ++told; };
  EXPECT_EQ(r.Run(plan).Reason, "Repeat count reached");
  EXPECT_EQ(afters, std::vector<int64_t>{2});
  EXPECT_EQ(told, 1);
  const View v = r.stats.Snapshot(r.clock.Now());
  EXPECT_EQ(v.Actions, 1);
  EXPECT_EQ(v.Skipped, 2);
}

}  // namespace
}  // namespace tapmill::sched
