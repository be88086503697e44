// The macOS input backend: the engine's input::Backend over the input helper process.
//
// It starts the helper and waits for its hello, restarts a helper that exits (with a doubling
// back-off), kills one that stops answering ping, replays the engine's state into every new
// helper (held keys and buttons released, hotkeys, start, capture), makes again through the same
// helper the releases that a stop gave up while it was not reading, hands the helper's events to
// the engine's sink on one dispatch task, reads the screen through the helper and drives its
// timed posting sessions.
//
// Owned by the engine host; every operation is safe for concurrent use. The backend's lock
// guards its own state only: it is never held while a request to the helper is sent or awaited,
// nor while the engine's sink or another callback of the engine runs. Liveness is measured on the
// monotonic clock (a system sleep or a clock step never makes a healthy helper look hung); event
// times are wall-clock times.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/sync.h"
#include "engines/input/darwin/conn.h"
#include "engines/input/darwin/launch.h"
#include "engines/input/darwin/wire.h"
#include "engines/input/input.h"

namespace tapmill::darwin {

// "the input helper did not get ready": wrapped by start failures that do not keep the backend
// from being created (no hello in time, an exit before the hello).
extern const common::Error ErrNotReady;
// "darwin: the backend is closing": a start that Close cut short.
extern const common::Error ErrClosing;
// "darwin: the input helper does not have this capability".
extern const common::Error ErrNoCapability;
// "darwin: the Screen Recording permission is needed".
extern const common::Error ErrScreenRecording;

struct Tuning {
  int64_t helloTimeout = 10'000'000'000;
  int64_t callTimeout = 5'000'000'000;
  int64_t clipTimeout = 30'000'000'000;
  int64_t pingEvery = 1'000'000'000;
  int64_t hangAfter = 10'000'000'000;
  int64_t stallRelease = 2'500'000'000;
  int64_t stallCheck = 100'000'000;
  int64_t backoffMin = 250'000'000;
  int64_t backoffMax = 10'000'000'000;
  int64_t stableAfter = 30'000'000'000;
  int64_t quitTimeout = 2'000'000'000;
  int64_t maxLine = 536'870'912;
  size_t eventQueue = 4096;
  // Tests only (a product leaves it empty): called by the retry of the releases a stop gave up
  // right after it claimed them, while it holds the helper's turn to write and before it writes
  // them.
  std::function<void()> keptClaimed;
};
Tuning DefaultTuning();

// What the running helper announced.
struct HelperInfo {
  std::string Version;
  int64_t Protocol = 0;
  int64_t PID = 0;
  std::string Arch;
  std::string OS;
  int64_t Restarts = 0;
  bool KeymapOK = false;
  std::string Name;
  std::vector<std::string> Caps;
};

// One grabbed region as the helper returned it; exactly one of PNG, Gray and RGBA is filled.
struct Region {
  vision::Rectangle Rect;  // points
  std::string Display;
  double Scale = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string PNG;
  vision::Image Gray;
  vision::Image RGBA;
};

// Stop conditions of a posting session.
struct StopOn {
  double Move = 0;
  double Corner = 0;
  std::vector<input::Hotkey> Keys;
};

struct SchedItem {
  uint64_t Seq = 0;
  int64_t At = 0;  // ns after the session's origin T0
  input::Event Event;
};

struct SchedPost {
  uint64_t Seq = 0;
  int64_t Late = 0;
  int64_t Shift = 0;
  // The helper posted nothing of the item (it gave up a media key), for the reason `Err`.
  bool Unposted = false;
  std::string Err = {};
};

struct SchedEnd {
  std::string Why;
  int64_t Posted = 0;
  int64_t Dropped = 0;
  int64_t Failed = 0;
  std::string Err;
};

class Backend;

// How long a session's cancel may take to reach the helper and be answered. A helper that
// cannot take it by then counts as hung.
constexpr int64_t kSchedCancelWait = 1'000'000'000;

// One posting session of the helper. Safe for concurrent use.
//
// The stop given when the session began (the run's) bounds every write and question of the
// session as Conn::Send and Conn::Call bound them, so a helper that stops reading never holds a
// stopped run; the cancel is bounded by kSchedCancelWait instead, since it is sent because of
// the stop.
class SchedSession {
 public:
  uint64_t ID = 0;
  uint64_t T0 = 0;       // the helper's origin, ns of its raw uptime clock
  // T0 was read on the raw uptime clock as the engine reads it (common::UptimeRawNs): the helper
  // took its origin and answered between the engine's readings of that clock around sched.begin.
  // The session then knows how far the helper's clock has run (Elapsed) and OriginLate is 0.
  bool OriginExact = false;
  // The engine's wall-clock time taken for T0 when the origin is not exact: the moment
  // sched.begin was sent. The helper's origin lies after it, so an item is posted late by the
  // request's transit, never early.
  common::Time Epoch;
  // How long after the session's start, as the engine places its items, the helper took its
  // origin (ns), so how late every item of the session is posted beyond the lateness the helper
  // itself measures. 0 when the origin is exact. Otherwise an estimate of the request's transit
  // after Epoch: half of sched.begin's round trip (up to the engine's reader taking the answer in)
  // less the helper's own time between its origin and its answer; the true value lies between 0
  // and twice that.
  int64_t OriginLate = 0;
  bool Realtime = false;
  int64_t Spin = 0;
  bool Tap = false;

  // Checks and sends items in lines of at most 1,000 items and 196,608 bytes, without replies.
  common::Error Add(const std::vector<SchedItem>& items);
  common::Error End();
  // A helper that is gone counts as success. A helper that does not take the request within
  // kSchedCancelWait is killed (supervision restarts it).
  common::Error Cancel();
  // The session's end did not come after a cancel. A helper that answered the cancel has ended
  // the session (its end report is merely slow to arrive) and is left alone. Otherwise, unless
  // the session has ended meanwhile, its helper could not take the cancel, counts as hung and is
  // killed (supervision restarts it, and the new helper lets go of what the old one held), so
  // nothing more of the session can ever reach the desktop.
  void Abandon();
  // The helper's posting reports, each batch as one line of the helper brought it, with the shift
  // so far. Filled on the backend's reader as each line arrives, so every report the helper wrote
  // before the session's end is here once the end is in Ended(). Nothing is waiting to be woken
  // by it in the product: the run loop takes the reports in on its own passes.
  common::BoundedQueue<std::vector<SchedPost>>& Posted() { return posted_; }
  common::BoundedQueue<SchedEnd>& Ended() { return ended_; }
  // How far the helper's session clock has run now (ns since T0 on the raw uptime clock, never
  // negative); nothing when the origin is not exact.
  std::optional<int64_t> Elapsed() const;

 private:
  friend class Backend;
  SchedSession(Backend& b, std::shared_ptr<Conn> c, const common::StopSignal* stop)
      : b_(b), c_(std::move(c)), stop_(stop ? *stop : common::StopSignal()) {}
  common::Error Call(std::string_view op, const Params& params, const common::StopSignal* stop,
                     int64_t timeout, int64_t send_deadline = common::kNoDeadline);
  void Finish(SchedEnd e);

  Backend& b_;
  std::shared_ptr<Conn> c_;
  const common::StopSignal stop_;  // shares the run's stop; a fresh one when none was given
  common::BoundedQueue<std::vector<SchedPost>> posted_{4096};
  common::BoundedQueue<SchedEnd> ended_{1};
  std::once_flag once_;
  std::atomic<bool> cancel_answered_{false};  // the helper answered a cancel of this session
  // The helper's shift so far and the marks of where it grew that no report has reached yet.
  // Guarded by the backend's mu_ (the reader updates them).
  int64_t shift_ = 0;
  std::map<uint64_t, int64_t> resync_;

  // What the session's items press and release (the numbers of the last item that did each) and
  // the highest item the helper reported posted: a helper lost with the session may have left
  // pressed anything whose release it had not reported. Guarded by the backend's mu_.
  struct Use {
    uint64_t press = 0;
    uint64_t release = 0;
  };
  void NoteUse(const SchedItem& it);
  // Adds what the session may have left pressed to the backend's held sets, for the next helper's
  // replay to release.
  void MayHaveLeftHeld();
  std::map<uint16_t, Use> keys_;
  std::map<int64_t, Use> btns_;
  uint64_t reported_ = 0;
  bool helper_ended_ = false;  // the helper ended it, letting go of everything it held

  // What a report may say. Only items handed to the session can be reported posted: a report of
  // any other number would complete, in the run's books, clicks that never happened. A shift is
  // how far the helper moved the rest of its timeline, which it cannot have moved by more than
  // the session has run on its clock. Guarded by the backend's mu_.
  void NoteHanded(uint64_t seq);
  bool Handed(uint64_t seq) const;
  // The most the session can have run on the helper's clock now (ns): exact with an exact origin,
  // else counted on the engine's clock from the moment sched.begin was sent, before the helper
  // took its origin.
  int64_t RanAtMost() const;
  std::map<uint64_t, uint64_t> handed_;  // runs of consecutive item numbers, first -> last
  int64_t begun_mono_ = 0;               // when sched.begin was sent (monotonic ns)
  bool warned_seq_ = false;              // a report of an item never handed was refused
  bool warned_shift_ = false;            // a shift out of range was refused
};

class Backend final : public input::Backend,
                      public input::Grabber,
                      public input::Pixeler,
                      public input::SessionWatcher,
                      public input::PermissionAsker {
 public:
  ~Backend() override;

  // ---- input::Backend
  common::Error Capture(bool on) override;
  input::ChangeSignal* ClipboardChanged() override;
  common::Result<std::vector<input::ClipItem>> ClipboardRead(const std::vector<std::string>& formats) override;
  common::Error ClipboardWrite(const std::vector<input::ClipItem>& items) override;
  common::Error Close() override;
  common::Result<std::pair<int64_t, int64_t>> Cursor() override;
  common::Result<std::pair<int64_t, int64_t>> Cursor(const common::StopSignal& stop) override;
  common::Result<std::vector<input::Display>> Displays() override;
  common::Error Inject(const input::Event& e) override;
  common::Error ReleaseAll() override;
  // The write of the message is bounded by `stop` as Conn::Send bounds it.
  common::Error Inject(const input::Event& e, const common::StopSignal& stop) override;
  common::Error ReleaseAll(const common::StopSignal& stop) override;
  common::Error SetHotkeys(const std::vector<input::Hotkey>& keys) override;
  common::Error Start(input::Sink sink) override;
  input::Status Status() override;
  common::Error Warp(int64_t x, int64_t y) override;
  void WatchDisplays(std::function<void(const std::vector<input::Display>&)> cb) override;

  // ---- companions
  common::Result<vision::Image> Grab(const vision::Rectangle& r) override;
  input::GrabSupport GrabSupport() override;
  common::Result<vision::Color> Pixel(int64_t x, int64_t y) override;
  void WatchSession(std::function<void(const std::string&)> cb) override;
  common::Result<bool> RequestPermission(const std::string& perm) override;
  common::Error OpenSettings(const std::string& perm) override;

  // ---- screen reading
  common::Result<Region> GrabRegion(int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::string format,
                                    const std::vector<int64_t>& exclude);
  // Screen Recording from the last status record: {granted, known}.
  std::pair<bool, bool> ScreenRecording();

  // ---- posting sessions
  bool HasCap(std::string_view name);
  common::Error NeedCap(std::string_view name, std::string_view what);
  // `stop` (the run's; may be null) bounds the begin and, kept by the session, its later writes
  // and questions.
  common::Result<std::shared_ptr<SchedSession>> StartSchedule(int64_t period, const std::vector<input::Hotkey>& keys,
                                                             double move, double corner,
                                                             const common::StopSignal* stop = nullptr);
  // `stop` bounds the request as Conn::Call bounds it.
  common::Error CancelSchedules(const common::StopSignal* stop = nullptr);

  // ---- introspection for the host and tests
  HelperInfo Info();
  uint64_t Dropped() const { return dropped_.load(); }

  // A request to the current helper; the not-running error without one.
  common::Error CallHelper(std::string_view op, const Params& params, int64_t timeout, Inbound* reply = nullptr,
                           const common::StopSignal* stop = nullptr);

 private:
  friend class SchedSession;
  friend common::Result<std::unique_ptr<Backend>> NewBackend(Launcher, common::Logger, Tuning);

  // The end of a session, or the loss of a connection's helper, for the task that ends sessions
  // (SchedEvents). Posting reports do not come this way: the reader hands each to its session
  // (OnSched).
  struct SchedMsg {
    std::shared_ptr<Conn> c;
    uint64_t id = 0;
    std::optional<SchedEnd> end;
    bool lost = false;  // the connection's helper has gone: end its sessions with "helper"
  };

  Backend(Launcher launch, common::Logger log, Tuning tune);

  common::Result<std::shared_ptr<Conn>> StartHelper();
  void NoteStartFailure(const common::Error& err);
  std::shared_ptr<Conn> CurrentConn();
  void Supervise(std::shared_ptr<Conn> first);
  void Replay(const std::shared_ptr<Conn>& c);
  void Pinger();
  void StallWatch();
  bool Sleep(int64_t d);
  int64_t StalledFor() const;

  // Events (reader task).
  void OnEvent(Inbound& in);
  void Deliver(input::Event e);
  void NotifyReleased();
  void SetDisplays(const std::optional<std::vector<input::Display>>& list);
  void Dispatch();
  void ToSink(const input::Event& e);
  void Sessions();
  void Watch();

  // Posting sessions: reports and ends as the reader takes them in, the ends handed on by their
  // own task, and the loss of a connection's helper.
  void OnSched(const std::shared_ptr<Conn>& c, Inbound& in);
  void SchedEvents();
  void SchedLost(const std::shared_ptr<Conn>& c);

  void TrackHeld(const input::Event& e);
  // Task: releases what a stop left held (kept_keys_, kept_btns_) once the helper reads again.
  void ReleaseKept();
  common::Error InjectWith(const input::Event& e, const common::StopSignal* stop);
  common::Error ReleaseAllWith(const common::StopSignal* stop);
  common::Result<std::pair<int64_t, int64_t>> CursorWith(const common::StopSignal* stop);
  void Go(std::function<void()> fn);

  const Launcher launch_;
  const common::Logger log_;
  const Tuning tune_;

  std::atomic<std::shared_ptr<input::Sink>> sink_;

  std::mutex mu_;
  std::shared_ptr<Conn> c_;
  bool closed_ = false;
  HelperInfo info_;
  bool started_ = false;
  bool captured_ = false;
  std::optional<std::vector<input::Hotkey>> hotkeys_;
  std::map<std::string, std::string> options_;
  std::set<uint16_t> held_keys_;
  std::set<int64_t> held_btns_;
  // Held keys and buttons whose release a stop gave up before any of it went out: the running
  // helper is asked again once it reads again (ReleaseKept). Pressing or releasing one takes it
  // out. Each is claimed from the held sets by that retry, ReleaseAll or the replay, whichever
  // comes first, so it is released once.
  std::set<uint16_t> kept_keys_;
  std::set<int64_t> kept_btns_;
  std::optional<std::vector<input::Display>> displays_;
  HelperStatus status_;
  bool have_status_ = false;
  std::vector<std::function<void(const std::vector<input::Display>&)>> watchers_;
  std::vector<std::string> clip_formats_;
  std::string clip_app_;
  common::Time clip_time_;
  std::string front_app_;
  bool front_full_ = false;
  bool front_have_ = false;
  std::vector<std::function<void(const std::string&)>> session_fns_;
  common::Error start_err_;
  int64_t start_fails_ = 0;
  // Keyed by connection and schedule id: a new helper numbers its sessions from 1 again.
  using SchedKey = std::pair<const Conn*, uint64_t>;
  std::map<SchedKey, std::shared_ptr<SchedSession>> scheds_;
  std::map<SchedKey, SchedEnd> early_ends_;

  common::BoundedQueue<input::Event> events_;
  common::BoundedQueue<bool> disp_ch_{1};
  input::ChangeSignal clip_ch_{1};
  common::BoundedQueue<std::string> sess_ch_{32};
  common::BoundedQueue<bool> rel_ch_{1};
  common::BoundedQueue<bool> kept_ch_{1};  // a release was kept for ReleaseKept
  common::BoundedQueue<SchedMsg> sched_ch_{1024};
  common::StopSignal done_;
  common::WaitGroup wg_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_; joined by Close
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> busy_since_{0};  // monotonic ns; 0 while the sink is idle
  std::atomic<bool> rel_pending_{false};
  std::atomic<bool> ping_in_flight_{false};
};

// Creates the backend with a launcher: starts the helper and the backend's tasks.
common::Result<std::unique_ptr<Backend>> NewBackend(Launcher launch, common::Logger log, Tuning tune);
// Checks `path`, then creates the backend over the helper at that path.
common::Result<std::unique_ptr<Backend>> New(const std::string& path, common::LogFunc log);

// Converts a helper status record into the engine's Status.
input::Status StatusFrom(bool have_status, bool running, const HelperStatus& s);
// A wire event as the engine's Event; false for a kind the engine does not take.
bool EventFromWire(const Inbound& in, const common::Time& received, input::Event& out);
// The checks Inject makes before sending an event.
common::Error CheckInject(const input::Event& e);
// A key event that presses or lets go of its key for as long as it is held (Caps Lock toggles, a
// repeat changes nothing, text holds no key).
bool HoldsKey(const input::Event& e);

}  // namespace tapmill::darwin
