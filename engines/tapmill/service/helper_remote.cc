#include "engines/tapmill/service/helper_remote.h"

#include "common/sync.h"
#include "common/time.h"

namespace tapmill::service {

bool HelperRemote::Available() { return b_->HasCap("sched"); }

common::Error HelperRemote::CancelAll(const common::StopSignal& stop) { return b_->CancelSchedules(&stop); }

common::Result<std::unique_ptr<sched::RemoteSession>> HelperRemote::SchedBegin(int64_t period,
                                                                               const sched::RemoteStopOn& stop_on,
                                                                               const common::StopSignal& stop) {
  common::Result<std::shared_ptr<darwin::SchedSession>> s =
      b_->StartSchedule(period, stop_on.Keys, stop_on.MovePx, stop_on.CornerPx, &stop);
  if (!s.ok()) return s.error();
  return std::unique_ptr<sched::RemoteSession>(std::make_unique<HelperSession>(std::move(*s)));
}

HelperSession::HelperSession(std::shared_ptr<darwin::SchedSession> s) : s_(std::move(s)) {
  forward_ = std::thread([this] {
    common::SetThreadName("qv-input.fwd");
    Forward();
  });
}

HelperSession::~HelperSession() {
  stop_.Raise();
  forward_.join();
}

void HelperSession::Anchor() {
  // How far the helper's session clock has run when the run loop's clock starts. Read after the
  // run loop has read its base: time spent between the two readings then places the session's
  // items that much late, never early. With an exact origin it is read on the helper's own clock;
  // otherwise it is counted from the moment the session's request was sent, before the helper took
  // its origin, so the items are late by the request's transit (OriginLate estimates it).
  if (std::optional<int64_t> elapsed = s_->Elapsed()) {
    offset_ = std::max<int64_t>(0, *elapsed);
  } else {
    offset_ = std::max<int64_t>(0, common::NowUTC().SubNs(s_->Epoch));
  }
  anchored_ = true;
}

common::Error HelperSession::Add(std::span<const sched::RemoteItem> items) {
  if (!anchored_) Anchor();
  items_.clear();
  items_.reserve(items.size());
  for (const sched::RemoteItem& it : items) items_.push_back(darwin::SchedItem{it.Seq, offset_ + it.At, it.Event});
  return s_->Add(items_);
}

common::Error HelperSession::SetStopOn(const sched::RemoteStopOn&) {
  return common::Error::New("darwin: changing the stop conditions of a running session is not offered");
}

bool HelperSession::TakePosted(std::vector<sched::RemotePosted>& out) {
  out.clear();
  // The helper measures its lateness on its own timeline. With an exact origin that timeline is
  // the run loop's and the helper's figure is the whole lateness (OriginLate is 0); otherwise its
  // origin lies after the run loop's by the request's transit, which is part of how late each item
  // is against its planned time.
  while (std::optional<std::vector<darwin::SchedPost>> b = s_->Posted().TryPop()) {
    for (darwin::SchedPost& p : *b) {
      out.push_back(sched::RemotePosted{p.Seq, common::AddSatNs(p.Late, s_->OriginLate), p.Shift, p.Unposted,
                                        std::move(p.Err)});
    }
  }
  return !out.empty();
}

void HelperSession::Forward() {
  const common::Waitable* sources[] = {&stop_, &s_->Ended()};
  for (;;) {
    if (common::WaitAny(sources) == 0) return;
    std::optional<darwin::SchedEnd> end = s_->Ended().TryPop();
    if (!end) continue;
    // The reports before the end are in the session's queue already (the reader hands each on as
    // it comes), so the run loop takes them in before it acts on the end.
    (void)ended_.TryPush(sched::RemoteEnd{end->Why, end->Posted, end->Failed, end->Err});
    return;
  }
}

}  // namespace tapmill::service
