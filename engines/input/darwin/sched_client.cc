// Timed posting sessions of the helper: beginning, items in batches, end and cancel, and the
// routing of the helper's reports to the session they belong to.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"
#include "engines/input/darwin/backend.h"

namespace tapmill::darwin {

namespace {

constexpr size_t kMaxItemsPerLine = 1000;
constexpr size_t kMaxLineBytes = 196'608;
constexpr double kMaxMove = 100'000;
constexpr double kMaxCorner = 10'000;
constexpr size_t kMaxEarlyEnds = 15;
constexpr size_t kMaxResyncMarks = 64;

common::Error CheckStopOn(const std::vector<input::Hotkey>& keys, double move, double corner) {
  // NaN is out of every range: it would not even encode.
  if (!(move >= 0 && move <= kMaxMove) || !(corner >= 0 && corner <= kMaxCorner)) {
    return common::Newf("darwin: stop conditions out of range (move {}, corner {})", common::FormatFloatV(move),
                        common::FormatFloatV(corner));
  }
  for (const input::Hotkey& k : keys) {
    if (k.Usage == 0) return common::Error::New("darwin: stop key without a usage");
  }
  return {};
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

bool Backend::HasCap(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  return c_ && Contains(info_.Caps, name);
}

common::Error Backend::NeedCap(std::string_view name, std::string_view what) {
  HelperInfo info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!c_) return ErrNotRunning;
    if (Contains(info_.Caps, name)) return {};
    info = info_;
  }
  return common::Errorf("darwin: {} needs input helper 1.2 or later (running {} {}): {}", what, info.Name, info.Version,
                        ErrNoCapability);
}

common::Result<std::shared_ptr<SchedSession>> Backend::StartSchedule(int64_t period,
                                                                     const std::vector<input::Hotkey>& keys,
                                                                     double move, double corner,
                                                                     const common::StopSignal* stop) {
  if (common::Error err = NeedCap("sched", "scheduling")) return err;
  if (period < 0) return common::Error::New("darwin: negative schedule period");
  if (common::Error err = CheckStopOn(keys, move, corner)) return err;
  std::shared_ptr<Conn> c = CurrentConn();
  if (!c) return ErrNotRunning;

  std::string stop_on;
  {
    common::json::Writer w(stop_on);
    w.BeginObject();
    if (move != 0) {
      w.Key("move");
      w.Double(move);
    }
    if (corner != 0) {
      w.Key("corner");
      w.Double(corner);
    }
    if (!keys.empty()) {
      w.Key("keys");
      WriteHotkeys(w, keys);
    }
    w.EndObject();
  }
  Inbound reply;
  // The helper takes its origin while it handles the request, so after this moment: an origin
  // read from the reply (its arrival less the helper's time since the origin) would lie after the
  // true one by the reply's transit and place every item of the session that much early.
  const common::Time sent = common::NowUTC();
  const int64_t sent_mono = common::MonoNowNs();
  // The helper is our child on this machine and stamps its sessions with the raw uptime clock,
  // which the engine reads too: readings on either side of the exchange tell whether its origin
  // can be taken as it is.
  const uint64_t sent_raw = common::UptimeRawNs();
  if (common::Error err = c->Call("sched.begin", {{"period", JsonText(period)}, {"stopOn", stop_on}},
                                  tune_.callTimeout, &reply, stop)) {
    return err;
  }
  const uint64_t taken_raw = common::UptimeRawNs();
  // Up to the reader taking the answer in, not to this thread's waking up: the engine's own hop
  // is no part of the helper's transit.
  const int64_t round_trip = (reply.ReadAt > 0 ? reply.ReadAt : common::MonoNowNs()) - sent_mono;
  if (reply.SID == 0) return common::Error::New("darwin: sched.begin: the helper returned no schedule id");
  std::shared_ptr<SchedSession> s(new SchedSession(*this, c, stop));
  s->ID = reply.SID;
  s->T0 = reply.T0;
  s->Epoch = sent;
  s->begun_mono_ = sent_mono;
  // An origin taken and answered between our two readings is on our clock: it is exact. Numbers
  // that are not (a helper on another clock, a fake, an answer out of order) get an estimate.
  s->OriginExact = sent_raw <= reply.T0 && reply.T0 <= reply.Now && reply.Now <= taken_raw;
  if (s->OriginExact) {
    s->OriginLate = 0;
  } else {
    // Without a clock shared with the helper, the request's transit is taken as half the round
    // trip less the time the helper spent between its origin and its answer.
    const int64_t in_helper =
        reply.Now >= reply.T0 ? static_cast<int64_t>(std::min<uint64_t>(reply.Now - reply.T0, INT64_MAX)) : 0;
    s->OriginLate = std::clamp<int64_t>((round_trip - in_helper) / 2, 0, std::max<int64_t>(round_trip, 0));
  }
  s->Realtime = reply.RT;
  s->Spin = reply.Spin;
  s->Tap = reply.Tap;

  std::optional<SchedEnd> early;
  bool current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current = c_ == c;
    const SchedKey key{c.get(), s->ID};
    if (auto it = early_ends_.find(key); it != early_ends_.end()) {
      early = std::move(it->second);
      early_ends_.erase(it);
    } else {
      scheds_[key] = s;
    }
  }
  if (early) {
    s->Finish(std::move(*early));
  } else if (!current) {
    // The helper went away meanwhile. The ends it wrote that are still waiting go first, then the
    // session ends with "helper" unless one of them ended it already.
    (void)sched_ch_.Push(SchedMsg{c, 0, std::nullopt, true}, &done_);
  }
  return s;
}

std::optional<int64_t> SchedSession::Elapsed() const {
  if (!OriginExact) return std::nullopt;
  const uint64_t now = common::UptimeRawNs();
  // An exact T0 lies at or before a reading already taken; the guards keep a hand-set one from wrapping.
  return now > T0 ? static_cast<int64_t>(std::min<uint64_t>(now - T0, INT64_MAX)) : 0;
}

common::Error Backend::CancelSchedules(const common::StopSignal* stop) {
  if (common::Error err = NeedCap("sched", "scheduling")) return err;
  return CallHelper("sched.cancel", {}, tune_.callTimeout, nullptr, stop);
}

common::Error SchedSession::Call(std::string_view op, const Params& params, const common::StopSignal* stop,
                                 int64_t timeout, int64_t send_deadline) {
  if (b_.CurrentConn() != c_) return ErrNotRunning;
  return c_->Call(op, params, timeout, nullptr, stop, send_deadline);
}

common::Error SchedSession::End() {
  return Call("sched.end", {{"sid", std::to_string(ID)}}, &stop_, b_.tune_.callTimeout);
}

common::Error SchedSession::Cancel() {
  // Sent because of a stop or a pause: the stop must not abandon it, but neither may a helper
  // that has stopped reading hold it longer than the cancel's bound.
  const int64_t wait = std::min(kSchedCancelWait, b_.tune_.callTimeout);
  common::Error err =
      Call("sched.cancel", {{"sid", std::to_string(ID)}}, nullptr, wait, common::MonoNowNs() + wait);
  // An answer, even a refusal (the session had already ended), shows the helper took it.
  if (!err || common::As<HelperError>(err) != nullptr) cancel_answered_.store(true);
  if (err == ErrNotRunning) return {};  // the helper's sessions ended with it
  return err;
}

void SchedSession::Abandon() {
  if (cancel_answered_.load()) return;  // the session has ended; its report is on its way
  {
    std::lock_guard<std::mutex> lock(b_.mu_);
    if (b_.c_ != c_) return;  // its helper is gone: so is the session
    auto it = b_.scheds_.find({c_.get(), ID});
    if (it == b_.scheds_.end() || it->second.get() != this) return;  // it has ended
  }
  b_.log_.Errorf("input helper did not take the cancel of posting session {}; restarting it", ID);
  (void)c_->P().Kill();
}

void SchedSession::Finish(SchedEnd e) {
  std::call_once(once_, [&] { (void)ended_.TryPush(std::move(e)); });
}

common::Error SchedSession::Add(const std::vector<SchedItem>& items) {
  if (items.empty()) return {};
  std::vector<std::string> enc;
  enc.reserve(items.size());
  for (const SchedItem& it : items) {
    if (common::Error err = CheckInject(it.Event)) return common::Errorf("darwin: sched item {}: {}", it.Seq, err);
    if (it.At < 0) return common::Newf("darwin: sched item {}: negative deadline", it.Seq);
    std::string text;
    common::json::Writer w(text);
    w.BeginObject();
    w.Key("seq");
    w.Uint(it.Seq);
    w.Key("at");
    w.Int(it.At);
    WriteWireEvent(w, it.Event);
    w.EndObject();
    if (w.error()) return common::Errorf("darwin: sched item {}: {}", it.Seq, w.error());
    if (text.size() > kMaxLineBytes) {
      return common::Newf("darwin: sched item {}: {} bytes encoded (at most {})", it.Seq, text.size(), kMaxLineBytes);
    }
    enc.push_back(std::move(text));
  }
  {
    std::lock_guard<std::mutex> lock(b_.mu_);
    if (b_.c_ != c_) return ErrNotRunning;
    for (const SchedItem& it : items) {
      b_.TrackHeld(it.Event);
      NoteUse(it);
      NoteHanded(it.Seq);
    }
  }
  const std::string head = R"({"items":[)";
  const std::string tail = R"(],"op":"sched","sid":)" + std::to_string(ID) + "}";
  size_t i = 0;
  std::string line;
  while (i < enc.size()) {
    line = head;
    size_t n = 0, bytes = 0;
    while (i < enc.size() && n < kMaxItemsPerLine) {
      const size_t size = enc[i].size() + 1;
      if (n > 0 && bytes + size > kMaxLineBytes) break;
      if (n > 0) line.push_back(',');
      line += enc[i];
      bytes += size;
      ++n;
      ++i;
    }
    line += tail;
    if (common::Error err = c_->Send(line, &stop_)) return err;
  }
  return {};
}

void SchedSession::NoteUse(const SchedItem& it) {
  const input::Event& e = it.Event;
  Use* u = nullptr;
  if (e.Kind == "key") {
    if (!HoldsKey(e)) return;
    u = &keys_[e.Usage];
  } else if (e.Kind == "button") {
    u = &btns_[e.Button];
  } else {
    return;
  }
  (e.Down ? u->press : u->release) = it.Seq;
}

void SchedSession::NoteHanded(uint64_t seq) {
  // The run loop numbers its items one after another, so this is nearly always the last run
  // growing by one; any order is kept exactly all the same.
  auto next = handed_.upper_bound(seq);
  if (next != handed_.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= seq) return;
    if (prev->second + 1 == seq) {
      prev->second = seq;
      if (next != handed_.end() && next->first == seq + 1) {
        prev->second = next->second;
        handed_.erase(next);
      }
      return;
    }
  }
  if (next != handed_.end() && next->first == seq + 1) {
    const uint64_t last = next->second;
    handed_.erase(next);
    handed_.emplace(seq, last);
    return;
  }
  handed_.emplace(seq, seq);
}

bool SchedSession::Handed(uint64_t seq) const {
  auto next = handed_.upper_bound(seq);
  return next != handed_.begin() && std::prev(next)->second >= seq;
}

int64_t SchedSession::RanAtMost() const {
  if (std::optional<int64_t> elapsed = Elapsed()) return *elapsed;
  return std::max<int64_t>(0, common::MonoNowNs() - begun_mono_);
}

void SchedSession::MayHaveLeftHeld() {
  if (helper_ended_) return;
  // Pressed by an item, and not released by a later one that the helper reported posted. A
  // release of what was never pressed is harmless; a button left down is not.
  auto open = [this](const Use& u) { return u.press > 0 && (u.release < u.press || u.release > reported_); };
  for (const auto& [usage, u] : keys_) {
    if (open(u)) b_.held_keys_.insert(usage);
  }
  for (const auto& [button, u] : btns_) {
    if (open(u)) b_.held_btns_.insert(button);
  }
}

void Backend::OnSched(const std::shared_ptr<Conn>& c, Inbound& in) {
  if (in.Ev == "sched.end") {
    SchedMsg m;
    m.c = c;
    m.id = in.SID;
    m.end = SchedEnd{in.Why.empty() ? "end" : in.Why, in.Posted, in.Dropped, in.Failed, in.Err};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (c_ == c || !c_) {
        // The helper released everything it held when the session ended.
        held_keys_.clear();
        held_btns_.clear();
      }
      if (auto it = scheds_.find({c.get(), m.id}); it != scheds_.end()) it->second->helper_ended_ = true;
    }
    (void)sched_ch_.Push(std::move(m), &done_);
    return;
  }
  std::vector<SchedPost> posted;
  posted.reserve(in.Done.size() / 2);
  for (size_t i = 0; i + 1 < in.Done.size(); i += 2) {
    posted.push_back(SchedPost{static_cast<uint64_t>(in.Done[i]), in.Done[i + 1], 0});
  }
  if (posted.empty()) return;
  // Items of this report that posted nothing; a number the report does not hold names nothing.
  // Looked up sorted: a report, however long, costs no more than its reading.
  if (!in.Unposted.empty()) {
    std::vector<uint64_t> unposted(in.Unposted.begin(), in.Unposted.end());
    std::sort(unposted.begin(), unposted.end());
    for (SchedPost& p : posted) {
      if (!std::binary_search(unposted.begin(), unposted.end(), p.Seq)) continue;
      p.Unposted = true;
      p.Err = in.Err;
    }
  }
  // Taken in and handed to the session here, on the reader: once the helper has gone, every report
  // it wrote is known before the next helper is told what to release, and each reaches the run
  // loop's next pass without waking another task (the helper reports nearly every post at once).
  // The end of a session comes after the reports before it, as the helper wrote them.
  // What a report cannot mean is refused, and the rest of it taken: an item never handed to the
  // session, or a shift beyond the time the session has run, would count clicks that never
  // happened or hold the run's planning back for good. Each kind is warned of once a session.
  std::shared_ptr<SchedSession> s;
  std::optional<uint64_t> stray;                    // an item number never handed
  std::optional<std::pair<int64_t, int64_t>> wild;  // a shift out of range, and the time run then
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scheds_.find({c.get(), in.SID});
    if (it == scheds_.end()) return;
    s = it->second;
    auto refuse_seq = [&](uint64_t seq) {
      if (s->warned_seq_) return;
      s->warned_seq_ = true;
      stray = seq;
    };
    if (in.Resync.size() >= 2) {
      const int64_t ran = s->RanAtMost();
      for (size_t i = 0; i + 1 < in.Resync.size(); i += 2) {
        const uint64_t seq = static_cast<uint64_t>(in.Resync[i]);
        const int64_t shift = in.Resync[i + 1];
        if (!s->Handed(seq)) {
          refuse_seq(seq);
        } else if (shift < 0 || shift > ran) {
          if (!s->warned_shift_) {
            s->warned_shift_ = true;
            wild.emplace(shift, ran);
          }
        } else {
          s->resync_[seq] = shift;
        }
      }
    }
    size_t kept = 0;
    for (const SchedPost& p : posted) {
      if (!s->Handed(p.Seq)) {
        refuse_seq(p.Seq);
        continue;
      }
      if (auto r = s->resync_.find(p.Seq); r != s->resync_.end()) {
        s->shift_ = std::max(s->shift_, r->second);
        s->resync_.erase(r);
      }
      s->reported_ = std::max(s->reported_, p.Seq);
      posted[kept] = p;
      posted[kept++].Shift = s->shift_;
    }
    posted.resize(kept);
    if (s->resync_.size() > kMaxResyncMarks) s->resync_.clear();
  }
  if (stray) {
    log_.Warnf("schedule {}: the input helper reported item {}, which was never handed to it; such reports are ignored",
               s->ID, *stray);
  }
  if (wild) {
    log_.Warnf("schedule {}: the input helper reported a shift of {} when the session had run {} at most; such shifts "
               "are ignored",
               s->ID, common::FormatDuration(wild->first), common::FormatDuration(wild->second));
  }
  if (posted.empty()) return;
  if (!s->posted_.TryPush(std::move(posted))) {
    log_.Warnf("schedule {}: dropped a posting report (nobody is reading them)", s->ID);
  }
}

void Backend::SchedLost(const std::shared_ptr<Conn>& c) {
  {
    // Before the next helper starts: its replay releases whatever the lost sessions may have
    // left pressed, an item the helper posted but had not reported included.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, s] : scheds_) {
      if (key.first == c.get()) s->MayHaveLeftHeld();
    }
  }
  // Behind every end the connection's reader queued, so a session that the helper ended with its
  // own reason keeps that reason.
  (void)sched_ch_.Push(SchedMsg{c, 0, std::nullopt, true}, &done_);
}

void Backend::SchedEvents() {
  while (std::optional<SchedMsg> m = sched_ch_.Pop(&done_)) {
    if (m->lost) {
      std::vector<std::shared_ptr<SchedSession>> lost;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = scheds_.begin(); it != scheds_.end();) {
          if (it->first.first == m->c.get()) {
            lost.push_back(std::move(it->second));
            it = scheds_.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = early_ends_.begin(); it != early_ends_.end();) {
          it = it->first.first == m->c.get() ? early_ends_.erase(it) : std::next(it);
        }
      }
      for (const auto& s : lost) {  // ascending ids: the map is ordered by them
        log_.Warnf("the input helper exited while schedule {} was running", s->ID);
        s->Finish(SchedEnd{"helper", 0, 0, 0, ""});
      }
      continue;
    }
    std::shared_ptr<SchedSession> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const SchedKey key{m->c.get(), m->id};
      auto it = scheds_.find(key);
      if (it != scheds_.end()) {
        s = it->second;
        if (m->end) scheds_.erase(it);
      } else if (m->end && c_ == m->c) {
        if (early_ends_.size() > kMaxEarlyEnds) early_ends_.clear();
        early_ends_[key] = *m->end;
      }
    }
    if (s && m->end) s->Finish(std::move(*m->end));
  }
}

}  // namespace tapmill::darwin
