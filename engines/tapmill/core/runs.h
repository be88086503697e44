// The records of runs: what a starter asks for, the state of an admitted run, and what the app
// receives about it; and the per-run safety guard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/time.h"
#include "engines/input/event.h"
#include "engines/tapmill/core/exec.h"
#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/sched/stats.h"

namespace tapmill::core {

class Engine;
struct RunState;

// A run request. A starter fills it and hands it to admission (Engine::start) by value.
struct RunSpec {
  std::string kind;  // "clicker", "keys", "playback" or "macro"
  std::string name;
  bool limited = false;    // the run ends by itself
  bool countdown = false;  // wait out the safety countdown first
  bool scheduled = false;  // a schedule started it
  std::string endAction;   // reported only when the run ends by itself
  // Builds the planner when the run begins, after the countdown, with the clock's time.
  std::function<common::Result<std::unique_ptr<plan::Source>>(int64_t start)> source;
  // A run body of its own (macro runs): answers the stop reason and the error that ended it.
  std::function<std::pair<std::string, common::Error>(RunState& rs, Tracker& tracker)> custom;
  bool moveStop = false;  // stop when the user moves the mouse
  bool atCursor = false;  // acts wherever the pointer is
  bool remoteOK = false;  // may use helper-timed posting
  int64_t periodNs = 0;   // nominal gap between actions; the posting session's period
};

// Lets the cancel-all requests that stopping one run sends to the input helper (they cancel
// whatever posting session the helper runs, whoever began it) act only while that run has not
// ended, and lets the run's end wait for one that is acting: so none can ever reach the session
// of a run admitted after it. Shared by the run and its requests, which may outlive it. Safe for
// concurrent use; it never calls out.
class CancelGate {
 public:
  // True when the caller may send its request now; false once the run has ended (Close).
  bool Enter();
  // Ends the request of an Enter that answered true.
  void Leave();
  // Refuses every later Enter; true when a request is still inside (Drain waits for it).
  bool Close();
  // Waits until no request is inside. Called without any engine lock held.
  void Drain();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// One admitted run. The engine holds it as its current run until it finishes; the run's tasks
// hold it for their lifetime.
struct RunState {
  RunState(int64_t id, std::string kind, std::string name, int64_t stats_start)
      : id(id), kind(std::move(kind)), name(std::move(name)), stats(sched::kStatsRing, stats_start) {}

  const int64_t id;
  const std::string kind;
  const std::string name;
  common::StopSignal stop;  // raised once, when the run must stop
  common::StopSignal done;  // raised when the run has finished, after its history entry
  sched::Stats stats;
  common::Time started;
  std::string endAction;
  bool scheduled = false;
  bool remote = false;
  std::optional<std::string> stopSeen;  // stop.signal at admission (absent: no file)
  bool stopKnown = true;
  // The cancel-all requests of the run's stops; closed by the run's end before its slot is freed.
  const std::shared_ptr<CancelGate> cancels = std::make_shared<CancelGate>();
  // An action the input layer did not post was logged (once a run). Run task only.
  bool toldNotPosted = false;

  // Stores the first reason and raises `stop`; later calls do nothing.
  void halt(const std::string& reason);
  // The reason of the first stop request ("" when none).
  std::string Reason();

  std::mutex mu;  // guards the three fields below and reason_
  std::string state = "running";
  int64_t cycles = 0;
  int64_t index = 0;

 private:
  std::string reason_;
  bool halted_ = false;
};

// "run.state", "run.stats" and the answer of run starts.
struct RunInfo {
  int64_t ID = 0;
  std::string Kind;
  std::string Name;
  std::string State;
  sched::View Stats;
  int64_t Cycles = 0;
  int64_t Index = 0;
  bool Remote = false;
  bool FloatingStop = false;
};

template <class M>
void JsonFields(M& m, RunInfo& r) {
  using common::json::kOmitEmpty;
  m("id", r.ID);
  m("kind", r.Kind);
  m("name", r.Name, kOmitEmpty);
  m("state", r.State);
  m("stats", r.Stats);
  m("cycles", r.Cycles);
  m("index", r.Index);
  m("remote", r.Remote, kOmitEmpty);
  m("floatingStop", r.FloatingStop, kOmitEmpty);
}

// "run.finished".
struct Finished {
  int64_t ID = 0;
  std::string Kind;
  std::string Name;
  std::string Reason;
  sched::View Stats;
  int64_t Cycles = 0;
  std::string EndAction;
  std::string Error;
};

template <class M>
void JsonFields(M& m, Finished& f) {
  using common::json::kOmitEmpty;
  m("id", f.ID);
  m("kind", f.Kind);
  m("name", f.Name, kOmitEmpty);
  m("reason", f.Reason);
  m("stats", f.Stats);
  m("cycles", f.Cycles);
  m("endAction", f.EndAction, kOmitEmpty);
  m("error", f.Error, kOmitEmpty);
}

// "run.countdown".
struct Countdown {
  int64_t ID = 0;
  int64_t Left = 0;
};

template <class M>
void JsonFields(M& m, Countdown& c) {
  m("id", c.ID);
  m("left", c.Left);
}

inline constexpr const char* kReasonClickCap = "Stopped: the click cap was reached";
inline constexpr const char* kReasonMouseMoved = "Stopped: the mouse moved";
inline constexpr const char* kReasonCorner = "Stopped: the pointer reached a screen corner";
inline constexpr const char* kReasonFailsafe = "Stopped by the failsafe keys";
inline constexpr const char* kReasonStopKey = "Stopped by the Stop key";
inline constexpr const char* kReasonSessionEnding = "Stopped: the session is ending";
inline constexpr int64_t kClickCap = 1'000'000;

// The bytes of stop.signal for a broadcast: the record {"id","reason"} as compact JSON, blanks up
// to 127 bytes, a line feed.
std::string StopSignalBytes(const std::string& id, const std::string& reason);
// The reason of a received broadcast: the two key reasons pass, everything else is "Stopped".
std::string StopReason(std::string_view content);

// True when (x, y) lies on a display with width and height above 0 within 2 points of one of
// its corners.
bool InCorner(int64_t x, int64_t y, const std::vector<input::Display>& displays);

// The safety guard of one run: skips clicks on the app's own windows, applies the click cap and
// stops on mouse movement or a screen corner. Used only from the task that runs the run's
// actions; it has no lock of its own.
class Guard {
 public:
  Guard(Engine* e, RunState* rs, Tracker* ex, bool move_stop, int64_t move_px, bool corner,
        std::vector<input::Display> displays);

  // The Before hook: skip an action, or stop the run before it.
  sched::Decision before(const plan::Action& a);
  // The After hook.
  void after(const plan::Action& a, int64_t late);
  // The Poll hook: a stop reason, or "" to go on.
  std::string poll();
  // Whether the pointer is over one of the app's own windows (and skipping them is on).
  bool overOwnWindow();

  // Macro runs move the pointer themselves and record where it went.
  void SetExpected(int64_t x, int64_t y);

 private:
  Engine* const e_;
  RunState* const rs_;
  Tracker* const ex_;
  const bool move_stop_;
  const int64_t move_px_;
  const bool corner_;
  const std::vector<input::Display> displays_;
  int64_t passed_ = 0;
  bool have_ = false;
  int64_t exp_x_ = 0, exp_y_ = 0;
  int64_t prev_x_ = 0, prev_y_ = 0;
};

}  // namespace tapmill::core
