// The helper-timed run loop's view of a posting session: the input helper posts submitted items
// at their times on its own real-time thread, watches the session's stop conditions itself and
// reports what it posted and how late.
//
// Implemented by the posting adapter over the input helper. A session is driven from one run
// task, which takes its posting reports; its end report is handed on by the adapter's
// forwarding task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "engines/tapmill/plan/action_json.h"
#include "engines/input/event.h"

namespace tapmill::sched {

// The stop conditions the helper watches during a session.
struct RemoteStopOn {
  double MovePx = 0;    // movement distance that stops the session; 0: none
  double CornerPx = 0;  // distance from a screen corner that stops it; 0: none
  std::vector<input::Hotkey> Keys;  // stop keys

  bool operator==(const RemoteStopOn&) const = default;
};

template <class M>
void JsonFields(M& m, RemoteStopOn& s) {
  using common::json::kOmitEmpty;
  m("move", s.MovePx, kOmitEmpty);
  m("corner", s.CornerPx, kOmitEmpty);
  m("keys", s.Keys, kOmitEmpty);
}

// One event to post. Seq grows by 1 with every item of a run, across its sessions; At is
// relative to the session's base time (the engine clock read right after the session began).
struct RemoteItem {
  uint64_t Seq = 0;
  int64_t At = 0;
  input::Event Event;
};

// One posting report: how late the item was posted, and how far the helper has moved the rest
// of the session because it fell behind (it only grows within a session). An item the helper
// tried and posted nothing of (it gave up a media key) is reported too, marked Unposted, with the
// helper's reason; a release given up leaves its key held for the helper to let go of.
struct RemotePosted {
  uint64_t Seq = 0;
  int64_t Late = 0;
  int64_t Shift = 0;
  bool Unposted = false;
  std::string Err = {};
};

// The report of a session's end.
struct RemoteEnd {
  std::string Why;
  int64_t Posted = 0;
  int64_t Failed = 0;
  std::string Err;
};

// The run's stop, given when the session began, bounds Add and End: once it is raised neither
// waits long for a helper that has stopped reading. Cancel is bounded by the session itself.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  // The run loop has just read its base time: the session takes its own time base now, so that
  // an item is never placed before the time the loop planned it for.
  virtual void Anchor() = 0;
  // Submits items.
  virtual common::Error Add(std::span<const RemoteItem> items) = 0;
  // Ends the session at once; the end report's reason is "cancel".
  virtual common::Error Cancel() = 0;
  // The end report did not come in time after Cancel: the poster is treated as hung and made
  // unable to post anything more of this session (the helper adapter ends the helper, which
  // supervision restarts). Nothing happens when the session has ended meanwhile. The end report
  // still follows.
  virtual void Abandon() = 0;
  // No more items will come; the helper ends the session with "end" once everything is posted.
  virtual common::Error End() = 0;
  // Receives the one end report of the session.
  virtual common::BoundedQueue<RemoteEnd>& Ended() = 0;
  // Moves the posting reports that have arrived since the last call into `out` (cleared first),
  // oldest first; false when none has. Reports are not signalled: the run loop takes them in on
  // every pass. Every report the poster made before the session's end has arrived once the end
  // report is in Ended().
  virtual bool TakePosted(std::vector<RemotePosted>& out) = 0;
  // Declared for changing a running session's stop conditions; the run loop never calls it.
  virtual common::Error SetStopOn(const RemoteStopOn& stop_on) = 0;
};

class Remote {
 public:
  virtual ~Remote() = default;
  // Begins a posting session with the run's period (ns) and stop conditions. `stop` (the run's)
  // bounds the beginning and, kept by the session, its later writes and questions.
  virtual common::Result<std::unique_ptr<RemoteSession>> SchedBegin(int64_t period, const RemoteStopOn& stop_on,
                                                                    const common::StopSignal& stop) = 0;
};

// Optional on a Remote: whether timed posting can be used now (the helper adapter answers true
// while a helper that offers timed posting is connected). A Remote without it counts as
// available.
class RemoteAvailability {
 public:
  virtual ~RemoteAvailability() = default;
  virtual bool Available() = 0;
};

// Optional on a Remote: cancels every posting session the helper runs, whoever began it. `stop`
// bounds the request as it bounds a session's writes and questions.
class RemoteCanceller {
 public:
  virtual ~RemoteCanceller() = default;
  virtual common::Error CancelAll(const common::StopSignal& stop) = 0;
};

// Options of the helper-timed loop.
struct RemoteOptions {
  RemoteStopOn StopConditions;
  int64_t Period = 0;     // handed to SchedBegin unchanged
  int64_t Lookahead = 0;  // 0 or less: 100 ms
  int64_t Tick = 0;       // 0 or less: 10 ms
};

}  // namespace tapmill::sched
