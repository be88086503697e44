// A scripted helper-timed posting service for tests: it records every session begun, the items
// added and how each session ended, and posts on demand.
//
// By default a session posts every item as soon as End is called (each on time, lateness
// `late_ns`) and then reports the end "end"; Cancel reports "cancel", Abandon "helper" (as a
// session whose helper was ended). A test can end a session itself with any reason the helper
// gives ("failsafe", "move", "stopkey:stop", "helper", ...).
//
// As the helper does, a session holds the keys, buttons and media keys its posted items pressed
// and did not release, and lets go of all of them when it ends (Released). An item the test
// gives up (SetGiveUp) is reported as posting nothing: its press is not held, and a release of
// what is not held posts nothing.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/sched/remote.h"

namespace tapmill::inputtest {

class FakeRemote;

class FakeSession : public sched::RemoteSession {
 public:
  common::Error Add(std::span<const sched::RemoteItem> items) override;
  void Anchor() override {}
  common::Error Cancel() override;
  void Abandon() override;
  common::Error End() override;
  common::BoundedQueue<sched::RemoteEnd>& Ended() override { return ended_; }
  bool TakePosted(std::vector<sched::RemotePosted>& out) override;
  common::Error SetStopOn(const sched::RemoteStopOn& stop_on) override;

  // Posts every item not yet posted with lateness `late` and shift `shift`.
  void PostAll(int64_t late = 0, int64_t shift = 0);
  // Ends the session as the helper would, with `why`; later ends are ignored.
  void Finish(const std::string& why, const std::string& err = "");

  int64_t period() const { return period_; }
  const sched::RemoteStopOn& stop_on() const { return stop_on_; }
  std::vector<sched::RemoteItem> Items() const;
  bool EndCalled() const;
  bool Cancelled() const;
  bool Abandoned() const;
  bool Finished() const;
  // What the session held when it ended and let go of then ("key 128", "button 1",
  // "media 233"), in that order; empty before its end.
  std::vector<std::string> Released() const;
  // The events posted, in order, as "media 233 down"/"key 4 up"/"button 1 down" and the like.
  std::vector<std::string> Desktop() const;

 private:
  friend class FakeRemote;
  FakeSession(FakeRemote* owner, int64_t period, sched::RemoteStopOn stop_on);

  FakeRemote* const owner_;
  const int64_t period_;
  const sched::RemoteStopOn stop_on_;
  mutable std::mutex mu_;
  std::vector<sched::RemoteItem> items_;
  size_t posted_count_ = 0;
  std::map<std::string, bool> held_;  // "key 4", "button 1", "media 233" -> posted as a media key
  std::vector<std::string> released_;
  std::vector<std::string> desktop_;
  bool end_called_ = false;
  bool cancelled_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  common::BoundedQueue<sched::RemoteEnd> ended_{1};
  common::BoundedQueue<std::vector<sched::RemotePosted>> posted_{1024};
};

class FakeRemote : public sched::Remote, public sched::RemoteAvailability, public sched::RemoteCanceller {
 public:
  // ---- scripting ----
  void SetAvailable(bool on);
  void FailBegin(common::Error err);  // every SchedBegin fails with it until cleared by an ok error
  void FailAdd(common::Error err);    // every Add fails with it until cleared
  void SetAutoPost(bool on);          // post and end at End (default true)
  void SetLate(int64_t late_ns);      // lateness of auto-posted items
  // Items for which `fn` answers a reason are given up when posted (reported unposted, with it).
  void SetGiveUp(std::function<std::string(const sched::RemoteItem&)> fn);

  // ---- observing ----
  // Sessions begun, oldest first; they stay alive as long as the fake does.
  std::vector<std::shared_ptr<FakeSession>> Sessions() const;
  int CancelAllCalls() const;

  // ---- sched::Remote and its companions ----
  common::Result<std::unique_ptr<sched::RemoteSession>> SchedBegin(int64_t period,
                                                                   const sched::RemoteStopOn& stop_on,
                                                                   const common::StopSignal& stop) override;
  bool Available() override;
  common::Error CancelAll(const common::StopSignal& stop) override;

 private:
  friend class FakeSession;
  // The session handed to the run loop forwards to the recorded one, so the test keeps it after
  // the loop lets go of its handle.
  class Handle;

  mutable std::mutex mu_;
  bool available_ = true;
  bool auto_post_ = true;
  int64_t late_ = 0;
  common::Error begin_err_;
  common::Error add_err_;
  std::function<std::string(const sched::RemoteItem&)> give_up_;
  int cancel_all_ = 0;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

}  // namespace tapmill::inputtest
