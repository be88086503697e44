// The posting adapter: the helper-timed run loop's Remote and RemoteSession over the macOS
// backend's posting sessions. It shifts items from the run loop's time base into the helper's and
// passes the helper's reports on in the run loop's records.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "common/sync.h"
#include "engines/input/darwin/backend.h"
#include "engines/tapmill/sched/remote.h"

namespace tapmill::service {

// Begins posting sessions on the backend; a small value passed around by copy. Safe for
// concurrent use (the backend is).
class HelperRemote final : public sched::Remote, public sched::RemoteAvailability, public sched::RemoteCanceller {
 public:
  explicit HelperRemote(darwin::Backend& b) : b_(&b) {}

  // The helper can post timed sessions now.
  bool Available() override;
  // Cancels every session the helper runs.
  common::Error CancelAll(const common::StopSignal& stop) override;
  common::Result<std::unique_ptr<sched::RemoteSession>> SchedBegin(int64_t period, const sched::RemoteStopOn& stop_on,
                                                                  const common::StopSignal& stop) override;

 private:
  darwin::Backend* b_;
};

// One session as the run loop sees it. Anchor, Add, End, Cancel, Abandon and TakePosted run on the
// run's task; the end report is handed on by the session's forwarding task, which ends with the
// session (or when the adapter is dropped).
class HelperSession final : public sched::RemoteSession {
 public:
  explicit HelperSession(std::shared_ptr<darwin::SchedSession> s);
  ~HelperSession() override;

  // How far the helper's session clock has run: read when the run loop has read its base, on the
  // helper's own clock when the session's origin is exact, else counted on the wall clock from
  // the moment the session's request was sent.
  void Anchor() override;
  common::Error Add(std::span<const sched::RemoteItem> items) override;
  common::Error Cancel() override { return s_->Cancel(); }
  void Abandon() override { s_->Abandon(); }
  common::Error End() override { return s_->End(); }
  common::BoundedQueue<sched::RemoteEnd>& Ended() override { return ended_; }
  // Takes the reports the backend's reader has handed to the session, on the run loop's task.
  bool TakePosted(std::vector<sched::RemotePosted>& out) override;
  // The run loop never changes a running session's conditions; not offered.
  common::Error SetStopOn(const sched::RemoteStopOn& stop_on) override;

  int64_t Offset() const { return offset_; }

 private:
  void Forward();

  std::shared_ptr<darwin::SchedSession> s_;
  int64_t offset_ = 0;    // set by Anchor (or the first Add), never changed after
  bool anchored_ = false;
  common::BoundedQueue<sched::RemoteEnd> ended_{1};
  common::StopSignal stop_;
  std::vector<darwin::SchedItem> items_;
  std::thread forward_;
};

}  // namespace tapmill::service
