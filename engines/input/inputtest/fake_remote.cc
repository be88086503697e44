#include "engines/input/inputtest/fake_remote.h"

namespace tapmill::inputtest {

FakeSession::FakeSession(FakeRemote* owner, int64_t period, sched::RemoteStopOn stop_on)
    : owner_(owner), period_(period), stop_on_(std::move(stop_on)) {}

common::Error FakeSession::Add(std::span<const sched::RemoteItem> items) {
  {
    std::lock_guard lock(owner_->mu_);
    if (owner_->add_err_) return owner_->add_err_;
  }
  std::lock_guard lock(mu_);
  if (finished_) return common::Error::New("fake remote: the session has ended");
  items_.insert(items_.end(), items.begin(), items.end());
  return {};
}

common::Error FakeSession::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  Finish("cancel");
  return {};
}

void FakeSession::Abandon() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    abandoned_ = true;
  }
  Finish("helper");  // as the helper adapter's session ends once its helper was ended
}

common::Error FakeSession::End() {
  bool auto_post;
  int64_t late;
  {
    std::lock_guard lock(owner_->mu_);
    auto_post = owner_->auto_post_;
    late = owner_->late_;
  }
  {
    std::lock_guard lock(mu_);
    end_called_ = true;
  }
  if (auto_post) {
    PostAll(late, 0);
    Finish("end");
  }
  return {};
}

common::Error FakeSession::SetStopOn(const sched::RemoteStopOn&) { return common::Error::New("fake remote: SetStopOn is not implemented"); }

void FakeSession::PostAll(int64_t late, int64_t shift) {
  std::vector<sched::RemotePosted> batch;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    for (; posted_count_ < items_.size(); posted_count_++) {
      batch.push_back(sched::RemotePosted{items_[posted_count_].Seq, late, shift});
    }
  }
  if (!batch.empty()) posted_.TryPush(std::move(batch));
}

bool FakeSession::TakePosted(std::vector<sched::RemotePosted>& out) {
  out.clear();
  while (auto b = posted_.TryPop()) out.insert(out.end(), b->begin(), b->end());
  return !out.empty();
}

void FakeSession::Finish(const std::string& why, const std::string& err) {
  sched::RemoteEnd end;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    end.Why = why;
    end.Posted = static_cast<int64_t>(posted_count_);
    end.Failed = 0;
    end.Err = err;
  }
  ended_.Push(std::move(end));
}

std::vector<sched::RemoteItem> FakeSession::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool FakeSession::EndCalled() const {
  std::lock_guard lock(mu_);
  return end_called_;
}

bool FakeSession::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool FakeSession::Abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool FakeSession::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

class FakeRemote::Handle : public sched::RemoteSession {
 public:
  explicit Handle(std::shared_ptr<FakeSession> s) : s_(std::move(s)) {}
  void Anchor() override {}
  common::Error Add(std::span<const sched::RemoteItem> items) override { return s_->Add(items); }
  common::Error Cancel() override { return s_->Cancel(); }
  void Abandon() override { s_->Abandon(); }
  common::Error End() override { return s_->End(); }
  common::BoundedQueue<sched::RemoteEnd>& Ended() override { return s_->Ended(); }
  bool TakePosted(std::vector<sched::RemotePosted>& out) override { return s_->TakePosted(out); }
  common::Error SetStopOn(const sched::RemoteStopOn& stop_on) override { return s_->SetStopOn(stop_on); }

 private:
  std::shared_ptr<FakeSession> s_;
};

void FakeRemote::SetAvailable(bool on) {
  std::lock_guard lock(mu_);
  available_ = on;
}

void FakeRemote::FailBegin(common::Error err) {
  std::lock_guard lock(mu_);
  begin_err_ = std::move(err);
}

void FakeRemote::FailAdd(common::Error err) {
  std::lock_guard lock(mu_);
  add_err_ = std::move(err);
}

void FakeRemote::SetAutoPost(bool on) {
  std::lock_guard lock(mu_);
  auto_post_ = on;
}

void FakeRemote::SetLate(int64_t late_ns) {
  std::lock_guard lock(mu_);
  late_ = late_ns;
}

std::vector<std::shared_ptr<FakeSession>> FakeRemote::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

int FakeRemote::CancelAllCalls() const {
  std::lock_guard lock(mu_);
  return cancel_all_;
}

common::Result<std::unique_ptr<sched::RemoteSession>> FakeRemote::SchedBegin(int64_t period,
                                                                             const sched::RemoteStopOn& stop_on,
                                                                             const common::StopSignal&) {
  std::shared_ptr<FakeSession> s;
  {
    std::lock_guard lock(mu_);
    if (begin_err_) return begin_err_;
    s.reset(new FakeSession(this, period, stop_on));
    sessions_.push_back(s);
  }
  return std::unique_ptr<sched::RemoteSession>(new Handle(std::move(s)));
}

bool FakeRemote::Available() {
  std::lock_guard lock(mu_);
  return available_;
}

common::Error FakeRemote::CancelAll(const common::StopSignal&) {
  std::vector<std::shared_ptr<FakeSession>> sessions;
  {
    std::lock_guard lock(mu_);
    cancel_all_++;
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    if (!s->Finished()) s->Cancel();
  }
  return {};
}

}  // namespace tapmill::inputtest
