#include "engines/input/inputtest/fake_remote.h"

#include "common/key_table.h"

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

namespace {

// What an event holds down while pressed, as the helper tracks it: "key <usage>" (not Caps Lock,
// not an auto-repeat), "button <n>", "media <usage>"; empty for anything else.
std::string HeldName(const input::Event& e) {
  if (e.Kind == "key" && e.Usage != 0 && e.Usage != 0x39 && !e.Repeat) return "key " + std::to_string(e.Usage);
  if (e.Kind == "button") return "button " + std::to_string(e.Button);
  if (e.Kind == "media" && e.Usage != 0) return "media " + std::to_string(e.Usage);
  return "";
}

// Keys posted as media keys: the helper holds them as it holds media keys.
bool MediaPosted(const input::Event& e) {
  return e.Kind == "media" || (e.Kind == "key" && common::KeyboardMediaType(e.Usage) >= 0);
}

}  // namespace

void FakeSession::PostAll(int64_t late, int64_t shift) {
  std::function<std::string(const sched::RemoteItem&)> give_up;
  {
    std::lock_guard lock(owner_->mu_);
    give_up = owner_->give_up_;
  }
  std::vector<sched::RemotePosted> batch;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    for (; posted_count_ < items_.size(); posted_count_++) {
      const sched::RemoteItem& it = items_[posted_count_];
      sched::RemotePosted p{it.Seq, late, shift};
      if (give_up) p.Err = give_up(it);
      p.Unposted = !p.Err.empty();
      const std::string name = HeldName(it.Event);
      if (!p.Unposted && !name.empty()) {
        // A release of a media key not held posts nothing, as the helper does.
        const bool posts = it.Event.Down || !MediaPosted(it.Event) || held_.count(name) > 0;
        if (it.Event.Down) {
          held_[name] = MediaPosted(it.Event);
        } else {
          held_.erase(name);
        }
        if (posts) desktop_.push_back(name + (it.Event.Down ? " down" : " up"));
      }
      batch.push_back(std::move(p));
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
    // Every end lets go of what the session held: keys, then buttons, then media keys (the
    // keyboard's Mute and Volume keys among them).
    for (const char* kind : {"key ", "button ", ""}) {
      for (const auto& [h, media] : held_) {
        if (*kind != '\0' ? h.rfind(kind, 0) != 0 || media : !media) continue;
        released_.push_back(h);
        desktop_.push_back(h + " up");
      }
    }
    held_.clear();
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

std::vector<std::string> FakeSession::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::vector<std::string> FakeSession::Desktop() const {
  std::lock_guard lock(mu_);
  return desktop_;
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

void FakeRemote::SetGiveUp(std::function<std::string(const sched::RemoteItem&)> fn) {
  std::lock_guard lock(mu_);
  give_up_ = std::move(fn);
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
