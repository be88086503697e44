#include "engines/tapmill/sched/remote_run.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace tapmill::sched {

namespace {

constexpr int64_t kDefaultLookahead = 100'000'000;
constexpr int64_t kDefaultTick = 10'000'000;
constexpr int64_t kEndWait = 1'000'000'000;
// After a session is abandoned: how long its end (with the reports still on their way) may take.
constexpr int64_t kAbandonedEndWait = 500'000'000;
constexpr int64_t kPauseSettle = 10'000'000;
constexpr int kPauseSettleTries = 20;

// An action submitted to a session whose last item has not been reported yet.
struct Inflight {
  plan::Action action;
  uint64_t first = 0;  // item numbers in the current session
  uint64_t last = 0;
  size_t posted = 0;   // leading events of `action` the helper reported as posted
  int64_t late = 0;    // of the action's first event
  int64_t shift = 0;
  bool seen = false;   // the first event's report arrived
  // Actions taken after this one that had nothing left to hand over (their releases were left
  // out): they are done, in order, once this one is.
  std::vector<Inflight> quiet;
  // The helper reported one of its items, other than a release, as posting nothing (it gave up
  // a media key), for the reason `err`: the action did not happen as planned.
  bool unposted = false;
  std::string err;
};

// How a session ended for the loop: a final result, or a resumable end.
struct Outcome {
  bool resume = false;
  RunResult result;
};

class RemoteRun {
 public:
  RemoteRun(Clock& clock, Remote& remote, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
            const Hooks& hooks, const RemoteOptions& opts)
      : clock_(clock),
        remote_(remote),
        plan_(plan),
        stop_(stop),
        stats_(stats),
        hooks_(hooks),
        opts_(opts),
        lookahead_(opts.Lookahead > 0 ? opts.Lookahead : kDefaultLookahead),
        tick_(opts.Tick > 0 ? opts.Tick : kDefaultTick) {}

  RunResult Go() {
    RunResult r = Sessions();
    GiveUpInflight();
    return r;
  }

 private:
  RunResult Sessions() {
    // The first pause check comes before anything is handed to the helper: a run that acts at
    // the cursor must not click once into the app's own window before its first tick.
    if (hooks_.Paused && hooks_.WaitResume && hooks_.Paused()) {
      const int64_t p0 = clock_.Now();
      if (!hooks_.WaitResume(stop_)) return {kReasonStopped, {}};
      if (stop_.Raised()) return {kReasonStopped, {}};
      ShiftAll(clock_.Now() - p0);
    }
    for (;;) {
      common::Result<std::unique_ptr<RemoteSession>> s =
          remote_.SchedBegin(opts_.Period, opts_.StopConditions, stop_);
      if (!s.ok()) {
        if (stop_.Raised()) return {kReasonStopped, {}};
        return Failed(s.error());
      }
      session_ = std::move(*s);
      base_ = clock_.Now();
      session_->Anchor();
      max_shift_ = 0;
      end_sent_ = false;
      // The helper lets go of everything a session held when it ends: nothing is held in a new one.
      held_.clear();

      // What the previous session left unposted goes first, under new item numbers.
      std::deque<Inflight> left;
      left.swap(inflight_);
      for (Inflight& f : left) {
        Submitted r = Submit(f.action, &f, Reached(clock_.Now()));
        if (!r.stop.empty()) return Stop(std::move(r.stop)).result;
        if (r.err) return SubmitFailed(r.err).result;
      }
      if (common::Error err = Hand()) return SubmitFailed(err).result;

      Outcome o = SessionLoop();
      if (!o.resume) return std::move(o.result);

      // Continue on the helper's moved timeline, then skip the time the run waited.
      if (max_shift_ > 0) ShiftAll(max_shift_);
      const int64_t p0 = clock_.Now();
      if (hooks_.Paused && hooks_.WaitResume) {
        // A session the helper ended for a lock, sleep or user switch gives the engine a moment
        // to report the pause that the same event causes.
        for (int i = 0; i < kPauseSettleTries && !hooks_.Paused(); ++i) {
          if (!clock_.WaitUntil(clock_.Now() + kPauseSettle, stop_)) return {kReasonStopped, {}};
        }
        if (hooks_.Paused() && !hooks_.WaitResume(stop_)) return {kReasonStopped, {}};
      }
      if (stop_.Raised()) return {kReasonStopped, {}};
      ShiftAll(clock_.Now() - p0);
    }
  }

  static RunResult Failed(const common::Error& e) { return {std::string(kReasonStopped) + ": " + e.Message(), e}; }

  void ShiftAll(int64_t d) {
    if (d == 0) return;
    plan_.Shift(d);
    for (Inflight& f : inflight_) f.action.At += d;
    if (pending_) pending_->At += d;
  }

  struct Submitted {
    std::string stop;
    common::Error err;
  };

  // Submits an action (see Take). The helper takes a batch in whole before it posts any of it, so
  // an action due within a tick of what the helper has reached goes out at once, with what was
  // taken before it, rather than wait behind the later ones of the look-ahead (the first click of
  // a run, or of a resumed one, is due as its session begins); the rest go once a pass.
  Submitted Submit(const plan::Action& a, const Inflight* carried, int64_t reached) {
    std::string stop = Take(a, carried);
    if (!stop.empty()) {
      (void)Hand();  // what was taken before the stop goes, as it would have one action at a time
      return {std::move(stop), {}};
    }
    if (a.At > reached + tick_) return {};
    return {{}, Hand()};
  }

  // Takes an action's events (from `carried->posted` on, for an action carried over from an
  // ended session) into the batch that Hand gives the helper, and counts the action in flight.
  // A release of a button not held is left out (see LeaveOutLoneReleases). An action without
  // events is neither submitted nor counted; one left with nothing to hand over by that is done
  // in its turn (see Quiet). Answers a hook's stop reason.
  std::string Take(const plan::Action& a, const Inflight* carried) {
    if (hooks_.Before) {
      Decision d = hooks_.Before(a);
      if (!d.Stop.empty()) return std::move(d.Stop);
      if (d.Skip) {
        if (stats_) stats_->Skip();
        // What went quiet behind a skipped action is still done in its turn.
        if (carried) {
          for (const Inflight& q : carried->quiet) Quiet(q);
        }
        return {};
      }
    }
    const size_t from = carried ? std::min(carried->posted, a.Events.size()) : 0;
    Inflight f;
    if (carried) f = *carried;
    f.action = a;
    f.posted = from;
    const bool to_hand = a.Events.size() > from;
    LeaveOutLoneReleases(f.action.Events, from);
    if (f.action.Events.size() == from) {
      // Nothing of it is left to post: done, unless it never had anything to post at all.
      if (to_hand || (carried && carried->posted > 0)) {
        Quiet(std::move(f));
      } else if (carried) {
        for (const Inflight& q : carried->quiet) Quiet(q);
      }
      return {};
    }
    const int64_t at = std::max<int64_t>(0, a.At - base_);
    f.first = seq_ + 1;
    for (size_t i = from; i < f.action.Events.size(); ++i) {
      items_.push_back(RemoteItem{++seq_, at, f.action.Events[i]});
    }
    f.last = seq_;
    inflight_.push_back(std::move(f));
    return {};
  }

  // A release is handed over only for a button this run handed a press of in this session and has
  // not released since: the helper posts a release where the pointer is, so one whose press was
  // skipped (over the app's own window), or that the end of the last session let go of already (a
  // pause), would land on whatever the user has moved the pointer to. Leaves such releases out of
  // `events` from `from` on and notes what the rest hold. Key releases go as they are.
  void LeaveOutLoneReleases(std::vector<input::Event>& events, size_t from) {
    size_t out = from;
    for (size_t i = from; i < events.size(); ++i) {
      const input::Event& e = events[i];
      if (e.Kind == "button") {
        const auto it = std::find(held_.begin(), held_.end(), e.Button);
        if (e.Down) {
          if (it == held_.end()) held_.push_back(e.Button);
        } else if (it == held_.end()) {
          continue;
        } else {
          held_.erase(it);
        }
      }
      if (out != i) events[out] = std::move(events[i]);
      ++out;
    }
    events.resize(out);
  }

  // An action with nothing (left) to hand over is done once every action taken before it is:
  // at once when none is in flight, else with the latest one in flight. So After sees the actions
  // in their order (a cycle's end included) and the run ends only after them. One that never had
  // an event posted is done early, as it is taken (within the look-ahead of its time): it is
  // recorded then, with a lateness of 0, not at a time still to come.
  void Quiet(Inflight f) {
    if (!f.seen) {
      f.late = std::min<int64_t>(0, clock_.Now() - f.action.At);
      f.shift = 0;
    }
    if (inflight_.empty()) {
      Complete(f);
      return;
    }
    std::vector<Inflight> behind = std::move(f.quiet);
    f.quiet.clear();
    std::vector<Inflight>& q = inflight_.back().quiet;
    q.push_back(std::move(f));
    for (Inflight& b : behind) q.push_back(std::move(b));
  }

  // Submits what was taken since the last call: one batch for each top-up of the look-ahead
  // rather than one for each action, so the engine writes to the helper about once a tick
  // whatever the click rate.
  common::Error Hand() {
    if (items_.empty()) return {};
    common::Error err = session_->Add(items_);
    items_.clear();
    return err;
  }

  // An action's lateness runs from its planned time to the posting of its first event. The
  // helper reports how late it posted against its own timeline, which it moves back by its shift
  // when it falls behind: the action's lateness is both together.
  // What went quiet behind an action is done after it, whether or not the helper posted it.
  void Complete(const Inflight& f) {
    if (f.unposted) {
      NotPosted(f);
    } else {
      const int64_t late = common::AddSatNs(f.late, f.shift);
      if (stats_) stats_->Add(f.action.At + late, late, f.action.Clicks);
      if (hooks_.After) hooks_.After(f.action, late);
    }
    for (const Inflight& q : f.quiet) Complete(q);
  }

  // The actions in flight go no further: the run has ended (a session lost with its helper, on
  // the way to a pause included, ends it). A lost helper may have posted any action it held
  // without reporting it (a report is written after its post, and one still inside the helper
  // dies with it), so nothing it held is handed to the next helper: that could post a click
  // twice. The next helper lets go of whatever the lost one may have left pressed.
  // An action whose first events were reported posted did happen (the helper let go of what they
  // held): it counts, with the presses that went out. The rest is given up uncounted.
  void GiveUpInflight() {
    for (const Inflight& f : inflight_) {
      if (f.unposted) {
        NotPosted(f);
        continue;
      }
      if (!f.seen || !stats_) continue;
      int64_t presses = 0;
      const size_t posted = std::min(std::max<size_t>(f.posted, FirstIndex(f) + 1), f.action.Events.size());
      for (size_t i = 0; i < posted; ++i) {
        const input::Event& e = f.action.Events[i];
        if (e.Down && (e.Kind == "button" || e.Kind == "key")) ++presses;
      }
      const int64_t late = common::AddSatNs(f.late, f.shift);
      stats_->Add(f.action.At + late, late, std::min<int64_t>(presses, f.action.Clicks));
    }
    inflight_.clear();
  }

  // An action of which the helper posted nothing of an item: it is not counted as executed (nor
  // does it move the guard on), but as skipped, and the engine is told why. The key whose press
  // was given up is not held, so the helper posts no release of it either.
  void NotPosted(const Inflight& f) {
    if (stats_) stats_->Skip();
    if (hooks_.NotPosted) hooks_.NotPosted(f.action, f.err);
  }

  void HandlePosted(const std::vector<RemotePosted>& batch) {
    for (const RemotePosted& p : batch) {
      while (!inflight_.empty()) {
        Inflight& f = inflight_.front();
        if (p.Seq < f.first) break;
        if (p.Seq == f.first && !(f.seen && f.posted > 0)) {
          // The first event of an action carried over keeps the lateness it was posted with.
          f.late = p.Late;
          f.shift = p.Shift;
          f.seen = true;
        }
        max_shift_ = std::max(max_shift_, p.Shift);
        if (p.Unposted && p.Seq <= f.last && !f.unposted && !LetsGo(f, p.Seq)) {
          f.unposted = true;
          f.err = p.Err;
        }
        if (p.Seq < f.last) {
          f.posted = std::max(f.posted, static_cast<size_t>(p.Seq - f.first + 1) + FirstIndex(f));
          break;
        }
        Inflight done = std::move(f);
        inflight_.pop_front();
        Complete(done);
      }
    }
  }

  // Whether item `seq` of the record lets go of a key or button. One the helper gave up leaves
  // what it would release held until the helper lets go of it (at the latest at the session's
  // end); the press before it happened, so the action still counts.
  static bool LetsGo(const Inflight& f, uint64_t seq) {
    const size_t i = static_cast<size_t>(seq - f.first) + FirstIndex(f);
    if (i >= f.action.Events.size()) return false;
    const input::Event& e = f.action.Events[i];
    return !e.Down && (e.Kind == "key" || e.Kind == "button" || e.Kind == "media");
  }

  // The index in the action's events of the record's first item.
  static size_t FirstIndex(const Inflight& f) {
    const size_t items = static_cast<size_t>(f.last - f.first + 1);
    return f.action.Events.size() >= items ? f.action.Events.size() - items : 0;
  }

  void DrainPosted() {
    if (session_->TakePosted(posted_)) HandlePosted(posted_);
  }

  // The reports that came meanwhile are taken in either way.
  std::optional<RemoteEnd> WaitEndUntil(int64_t deadline) {
    const common::Waitable* sources[] = {&session_->Ended()};
    std::optional<RemoteEnd> end;
    if (WaitSources(clock_, sources, deadline) == 0) end = session_->Ended().TryPop();
    DrainPosted();
    return end;
  }

  // Cancels the session and waits for its end, at most 1 s in all. The reports that arrive
  // meanwhile are taken in: what they report was posted, so it counts, and after a resume it is
  // not posted again. A session whose end does not come in time is abandoned (its helper counts
  // as hung), so nothing of it can be posted later; its end is then waited for a moment more.
  std::optional<RemoteEnd> CancelAndWait() {
    const int64_t deadline = clock_.Now() + kEndWait;
    (void)session_->Cancel();
    if (std::optional<RemoteEnd> end = WaitEndUntil(deadline)) return end;
    session_->Abandon();
    return WaitEndUntil(clock_.Now() + kAbandonedEndWait);
  }

  // Submitting failed: the session is cancelled. A run whose stop was raised ends as stopped
  // (the stop is why a write gave up). When the helper ended the session for a reason of its own
  // meanwhile (it went away, so the write to it failed; or the user stopped the run), that reason
  // is why the run stops, as it would be had the end come before the write.
  Outcome SubmitFailed(const common::Error& err) {
    std::optional<RemoteEnd> end = CancelAndWait();
    if (stop_.Raised()) return {false, {kReasonStopped, {}}};
    if (end && end->Why != "cancel") {
      Outcome o = Ended(*end);
      if (!o.resume) return o;
    }
    return {false, Failed(err)};
  }

  // The session was lost with its helper on the way to a pause: its cancel went unanswered and
  // it was abandoned, or its helper went away. The run ends there, as it does when its helper is
  // lost while it runs: what the lost helper held is given up (see GiveUpInflight), so resuming
  // would skip part of the plan and still claim the plan's own end. A stop raised meanwhile wins.
  Outcome Lost() {
    if (stop_.Raised()) return {false, {kReasonStopped, {}}};
    return {false, {std::string(kReasonStopped) + ": helper", {}}};
  }

  Outcome Stop(std::string reason) {
    CancelAndWait();
    return {false, {std::move(reason), {}}};
  }

  // The latest planned time the helper can have reached when the engine's clock reads `now`: its
  // moved timeline (now less the largest shift it reported), but never past the oldest action it
  // has not reported. Reports lag a helper that stalls: until one tells the new shift, only the
  // actions still in flight show how far it got. So a stall of any length (one that fills the
  // helper's pipe and holds a write included) slips the run once, by the helper's own shift,
  // and the plan is never asked from a time the helper has not reached.
  int64_t Reached(int64_t now) const {
    const int64_t moved = now - max_shift_;
    if (inflight_.empty()) return moved;
    return std::min(moved, inflight_.front().action.At);
  }

  void MaybeEnd(int64_t now) {
    if (!exhausted_ || !inflight_.empty() || end_sent_) return;
    const plan::DoneInfo done = plan_.Done();
    if (done.EndTime > 0 && now < done.EndTime + max_shift_) return;
    (void)session_->End();
    end_sent_ = true;
  }

  Outcome SessionLoop() {
    int64_t next_tick = clock_.Now() + tick_;
    // Posting reports do not wake the loop: they are taken in on every pass, so the engine wakes
    // about once a tick whatever the click rate.
    const common::Waitable* sources[] = {&stop_, &session_->Ended()};
    for (;;) {
      const int64_t now = clock_.Now();
      // Everything reported so far moves the helper's timeline before anything more is planned.
      DrainPosted();
      while (!exhausted_) {
        // Taken afresh for every action: one handed to a helper that holds nothing else may be due
        // already (it was planned before a stall), and the helper moves the rest of its timeline
        // when it posts that one late. Until its report tells by how much, the plan is asked no
        // further than that action's time, so the run slips once, by the helper's shift, and
        // never again by the engine's own time on top of it.
        const int64_t reached = Reached(now);
        if (!pending_) {
          plan::Action a;
          // The plan is asked on the helper's timeline: a helper that fell behind has moved the
          // rest of the session by its shift, so the run slips once, by that shift, and no
          // action is planned again from the engine's own time.
          if (!plan_.Next(reached, a)) {
            exhausted_ = true;
            break;
          }
          pending_ = std::move(a);
        }
        if (pending_->At > reached + lookahead_) break;
        Submitted r = Submit(*pending_, nullptr, reached);
        pending_.reset();
        if (!r.stop.empty()) return Stop(std::move(r.stop));
        if (r.err) return SubmitFailed(r.err);
      }
      if (common::Error err = Hand()) return SubmitFailed(err);
      MaybeEnd(now);

      const int i = WaitSources(clock_, sources, next_tick);
      switch (i) {
        case 0:
          return Stop(kReasonStopped);
        case 1: {
          std::optional<RemoteEnd> end = session_->Ended().TryPop();
          if (!end) break;
          DrainPosted();
          return Ended(*end);
        }
        default: {
          const int64_t t = clock_.Now();
          next_tick = std::max(next_tick + tick_, t);
          if (hooks_.Poll) {
            if (std::string r = hooks_.Poll(); !r.empty()) return Stop(std::move(r));
          }
          if (hooks_.Paused && hooks_.Paused()) {
            std::optional<RemoteEnd> end = CancelAndWait();
            if (!end || end->Why == "helper") return Lost();
            return {true, {}};
          }
          MaybeEnd(clock_.Now());
          break;
        }
      }
    }
  }

  Outcome Ended(const RemoteEnd& end) {
    const std::string& why = end.Why;
    auto stop = [](std::string r) { return Outcome{false, {std::move(r), {}}}; };
    if (why == "key") return stop("Stopped by the Stop key");
    if (why == "move") return stop("Stopped: the mouse moved");
    if (why == "quit") return stop("Stopped: the input helper quit");
    if (why == "corner") return stop("Stopped: the pointer reached a screen corner");
    if (why == "failsafe") return stop("Stopped by the failsafe keys");
    if (why == "replaced") return stop("Stopped: another schedule started");
    if (why == "watchdog") return stop("Stopped: the engine stopped answering the input helper");
    if (why == "sleep" || why == "locked" || why == "session" || why == "cancel") return {true, {}};
    if (why == "end") {
      if (exhausted_ && inflight_.empty()) return stop(plan_.Done().Reason);
      return {true, {}};
    }
    // A run that was told to stop is stopped, whatever else ended its session meanwhile (such as
    // the helper going away).
    if (stop_.Raised()) return stop(kReasonStopped);
    return stop(std::string(kReasonStopped) + ": " + why);
  }

  Clock& clock_;
  Remote& remote_;
  plan::Source& plan_;
  const common::StopSignal& stop_;
  Stats* const stats_;
  const Hooks& hooks_;
  const RemoteOptions& opts_;
  const int64_t lookahead_;
  const int64_t tick_;

  uint64_t seq_ = 0;  // never reset between sessions
  bool exhausted_ = false;
  std::optional<plan::Action> pending_;
  std::deque<Inflight> inflight_;
  // Buttons whose press the current session was handed and whose release it was not: a few at
  // most, kept in a list that allocates nothing once a run goes.
  std::vector<int64_t> held_;
  std::vector<RemoteItem> items_;
  std::vector<RemotePosted> posted_;

  std::unique_ptr<RemoteSession> session_;
  int64_t base_ = 0;
  int64_t max_shift_ = 0;
  bool end_sent_ = false;
};

}  // namespace

RunResult RunRemote(Clock& clock, Remote& remote, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
                    const Hooks& hooks, const RemoteOptions& opts) {
  return RemoteRun(clock, remote, plan, stop, stats, hooks, opts).Go();
}

}  // namespace tapmill::sched
