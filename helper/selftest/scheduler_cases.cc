// The timed posting scheduler driven for real: a private scheduler with its own posting thread,
// clock and finish queue, whose post, release and emit go to an in-memory recorder.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/platform/platform.h"
#include "helper/selftest/sched_support.h"
#include "helper/selftest/selftest.h"
#include "helper/service/request.h"
#include "helper/service/sched_items.h"
#include "helper/service/scheduler.h"

namespace tapmill::helper::selftest::SelfTest {

service::SchedItem Item(uint64_t seq, uint64_t at, std::string_view kind) {
  const std::string text = "{\"ev\":\"" + std::string(kind) + "\",\"seq\":" + std::to_string(seq) +
                           ",\"at\":" + std::to_string(at) + "}";
  return service::SchedItem{seq, at, *service::Req::parse(text)};
}

namespace {

using service::Req;
using service::SchedItem;
using service::Scheduler;
using service::StopOn;
using Clock = std::chrono::steady_clock;

// What the scheduler did, as its callbacks saw it.
struct Recorder {
  explicit Recorder(platform::Timing& t) : timing(t) {}

  platform::Timing& timing;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, uint64_t>> posted;  // (seq, raw uptime ns of the call)
  std::vector<std::string> lines;
  int64_t releases = 0;
  std::optional<std::pair<uint64_t, double>> stall;  // (seq, seconds)

  std::string post(const Req& req) {
    const uint64_t now = timing.UptimeRawNs();
    const uint64_t seq = static_cast<uint64_t>(req.integer("seq").value_or(0));
    std::optional<std::pair<uint64_t, double>> s;
    {
      std::lock_guard l(lock);
      posted.emplace_back(seq, now);
      s = stall;
    }
    if (s && s->first == seq) std::this_thread::sleep_for(std::chrono::duration<double>(s->second));
    return req.str("ev") == std::optional<std::string>("media") ? "no media key" : "";
  }

  void release() {
    std::lock_guard l(lock);
    ++releases;
  }

  void emit(std::string line) {
    std::lock_guard l(lock);
    lines.push_back(std::move(line));
    cv.notify_all();
  }

  // The n-th sched.end (from 1) since the last reset, waiting up to 3 s for it; with its line.
  std::optional<std::pair<Req, std::string>> end(size_t n) {
    std::unique_lock l(lock);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      size_t seen = 0;
      for (const std::string& line : lines) {
        std::optional<Req> r = Req::parse(line);
        if (r && r->str("ev") == std::optional<std::string>("sched.end") && ++seen == n) {
          return std::pair{*r, line};
        }
      }
      if (cv.wait_until(l, deadline) == std::cv_status::timeout) {
        // One last look: the line may have come with the timeout.
        seen = 0;
        for (const std::string& line : lines) {
          std::optional<Req> r = Req::parse(line);
          if (r && r->str("ev") == std::optional<std::string>("sched.end") && ++seen == n) {
            return std::pair{*r, line};
          }
        }
        return std::nullopt;
      }
    }
  }

  void reset() {
    std::lock_guard l(lock);
    posted.clear();
    lines.clear();
    releases = 0;
    stall.reset();
  }
};

using End = std::optional<std::pair<Req, std::string>>;

bool Is(const End& e, std::string_view key, std::string_view want) {
  return e && e->first.str(key) == std::optional<std::string>(want);
}
bool Is(const End& e, std::string_view key, int64_t want) {
  return e && e->first.integer(key) == std::optional<int64_t>(want);
}
// An end event's sid against a session that may not have begun (nothing equals nothing).
bool SameSid(const End& e, const std::optional<Scheduler::Begun>& b) {
  if (!e) return false;
  const std::optional<int64_t> sid = e->first.integer("sid");
  return b ? sid == std::optional<int64_t>(b->sid) : !sid.has_value();
}
std::string Dump(const End& e) { return e ? e->second : "no sched.end"; }

std::optional<Scheduler::Begun> Begin(Scheduler& s, uint64_t period, StopOn stop = {}) {
  Scheduler::Begun b;
  if (!s.begin(period, std::move(stop), &b).empty()) return std::nullopt;
  return b;
}

StopOn ParseStop(std::string_view text) {
  std::string err;
  std::optional<Req> r = Req::parse(text);
  return r ? StopOn::parse(*r, err).value_or(StopOn{}) : StopOn{};
}

// The scheduler lives for the process: its posting thread and finish queue do not end, so the
// object they point to must not either.
Scheduler& NewScheduler(const std::shared_ptr<Recorder>& rec, platform::Timing& timing) {
  static std::vector<std::unique_ptr<Scheduler>>* kept = new std::vector<std::unique_ptr<Scheduler>>;
  kept->push_back(std::make_unique<Scheduler>(
      timing, [rec](const Req& r, std::stop_token) { return rec->post(r); }, [rec] { rec->release(); },
      [rec](std::string line) { rec->emit(std::move(line)); }));
  return *kept->back();
}

}  // namespace

void scheduler() {
  platform::Timing& timing = platform::Default().timing;
  auto rec = std::make_shared<Recorder>(timing);
  Scheduler& sched = NewScheduler(rec, timing);

  // Scenario 1: a steady session.
  const std::optional<Scheduler::Begun> s1 = Begin(sched, 1'000'000);
  if (!s1) {
    check("sched.begin", false, "begin failed");
    return;
  }
  const int64_t sid = s1->sid;
  const uint64_t t0 = s1->t0;
  check("sched.begin",
        sid == 1 && t0 != 0 && s1->spin == (s1->rt ? 0 : service::kSpinNoRealTimeNs),
        "sid " + std::to_string(sid) + " rt " + (s1->rt ? "true" : "false") + " spin " +
            std::to_string(s1->spin));
  info("sched.realtime", s1->rt ? "THREAD_TIME_CONSTRAINT_POLICY applied"
                                : "promotion refused: 5 ms busy-wait tail");

  uint64_t base = timing.UptimeRawNs() - t0 + 10'000'000;
  std::vector<SchedItem> steady;
  for (uint64_t i = 0; i < 40; ++i) steady.push_back(Item(i, base + i * 2'000'000, "move"));
  int64_t q1 = -1, q2 = -1, q3 = -1;
  const bool add1 = sched.add(sid, {steady.begin(), steady.begin() + 20}, &q1).empty();
  const bool add2 = sched.add(sid, {steady.rbegin(), steady.rbegin() + 20}, &q2).empty();
  const bool add3 = sched.add(sid + 7, {Item(99, 0, "move")}, &q3).empty();
  check("sched.add", add1 && q1 == 20 && add2 && q2 == 40 && !add3);
  check("sched.end-request", sched.end(sid).empty());

  End e1 = rec->end(1);
  std::vector<std::pair<uint64_t, uint64_t>> posted;
  std::vector<std::string> lines;
  int64_t releases = 0;
  {
    std::lock_guard l(rec->lock);
    posted = rec->posted;
    lines = rec->lines;
    releases = rec->releases;
  }
  check("sched.drained", Is(e1, "why", "end") && Is(e1, "posted", 40) && Is(e1, "dropped", 0) &&
                             Is(e1, "sid", sid),
        Dump(e1));

  std::vector<uint64_t> order;
  for (const auto& [seq, at] : posted) order.push_back(seq);
  std::vector<uint64_t> want(40);
  for (uint64_t i = 0; i < 40; ++i) want[i] = i;
  check("sched.order", order == want, listOf(order));

  std::vector<int64_t> late;
  for (const auto& [seq, at] : posted) {
    late.push_back(static_cast<int64_t>(at - (t0 + base + seq * 2'000'000)));
  }
  const int64_t earliest = late.empty() ? 0 : *std::min_element(late.begin(), late.end());
  check("sched.never-early", earliest >= 0, "earliest " + std::to_string(earliest) + " ns");
  std::sort(late.begin(), late.end());
  if (const size_t n = late.size(); n > 0) {
    info("sched.lateness", "p50 " + std::to_string(late[n / 2] / 1000) + " \u00b5s, p95 " +
                               std::to_string(late[n * 95 / 100] / 1000) + " \u00b5s, max " +
                               std::to_string(late[n - 1] / 1000) +
                               " \u00b5s (40 posts, 2 ms apart; informational)");
  }

  std::vector<uint64_t> reported;
  bool ended = false;
  for (const std::string& line : lines) {
    std::optional<Req> r = Req::parse(line);
    if (!r) continue;
    const std::optional<std::string> ev = r->str("ev");
    if (ev == std::optional<std::string>("sched.end")) ended = true;
    if (ev != std::optional<std::string>("sched.posted")) continue;
    const std::vector<int64_t> done = r->ints("done");
    for (size_t i = 0; i < done.size(); i += 2) reported.push_back(static_cast<uint64_t>(done[i]));
    if (ended) reported.push_back(std::numeric_limits<uint64_t>::max());
  }
  check("sched.reports", reported == want, std::to_string(reported.size()) + " reported");
  check("sched.release-on-end", releases == 1, std::to_string(releases) + " releases");

  // Scenario 2: a stalled session must shift the rest of its schedule.
  rec->reset();
  {
    std::lock_guard l(rec->lock);
    rec->stall = std::pair<uint64_t, double>{5, 0.03};
  }
  const std::optional<Scheduler::Begun> s2 = Begin(sched, 1'000'000);
  if (!s2) {
    check("sched.resync", false, "begin failed");
    return;
  }
  base = timing.UptimeRawNs() - s2->t0 + 10'000'000;
  std::vector<SchedItem> dense;
  for (uint64_t i = 0; i < 30; ++i) dense.push_back(Item(i, base + i * 1'000'000, "move"));
  dense.insert(dense.begin() + 21, Item(100, base + 20'000'000, "move"));
  int64_t ignored = 0;
  sched.add(s2->sid, std::move(dense), &ignored);
  sched.end(s2->sid);
  e1 = rec->end(1);
  {
    std::lock_guard l(rec->lock);
    posted = rec->posted;
    lines = rec->lines;
  }
  std::vector<int64_t> resync;
  for (const std::string& line : lines) {
    std::optional<Req> r = Req::parse(line);
    if (r && r->str("ev") == std::optional<std::string>("sched.posted")) {
      for (int64_t v : r->ints("resync")) resync.push_back(v);
    }
  }
  int64_t shift6 = 0;
  for (size_t i = 0; i + 1 < resync.size(); i += 2) {
    if (resync[i] == 6) shift6 = resync[i + 1];
  }
  int64_t run = 0, longest = 0;
  for (size_t i = 1; i < posted.size(); ++i) {
    const auto& [seq, at] = posted[i];
    const uint64_t prev_seq = posted[i - 1].first;
    if (seq < 6 || seq == 100 || prev_seq == 100) continue;
    if (at - posted[i - 1].second <= 499'999) {
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  const int64_t posted_count = e1 ? e1->first.integer("posted").value_or(-1) : -1;
  check("sched.resync", posted_count == 31 && shift6 >= 25'000'000 && longest < 2,
        "resync " + listOf(resync) + ", longest run of gaps under 0.5 ms " +
            std::to_string(longest) + ", posted " + std::to_string(posted_count));

  int64_t gap = -1;
  for (size_t i = 0; i + 1 < posted.size(); ++i) {
    if (posted[i].first == 20 && posted[i + 1].first == 100) {
      gap = static_cast<int64_t>(posted[i + 1].second - posted[i].second);
      break;
    }
  }
  check("sched.resync-keeps-actions", gap >= 0 && gap < 500'000,
        "pair gap " + std::to_string(gap / 1000) + " \u00b5s");

  // Scenario 3: a cancelled session drops what waits and ends at once.
  rec->reset();
  const std::optional<Scheduler::Begun> s3 = Begin(sched, 10'000'000);
  if (!s3) {
    check("sched.cancel", false, "begin failed");
    return;
  }
  std::vector<SchedItem> far;
  for (uint64_t i = 0; i < 100; ++i) {
    far.push_back(Item(i, timing.UptimeRawNs() - s3->t0 + 200'000'000 + i * 10'000'000, "move"));
  }
  sched.add(s3->sid, std::move(far), &ignored);
  const uint64_t before_cancel = timing.UptimeRawNs();
  const bool cancelled = sched.cancel("cancel", s3->sid, true);
  e1 = rec->end(1);
  const uint64_t elapsed = timing.UptimeRawNs() - before_cancel;
  check("sched.cancel", cancelled && s3->sid == s2->sid + 1 && Is(e1, "why", "cancel") &&
                            Is(e1, "posted", 0) && Is(e1, "dropped", 100),
        Dump(e1));
  check("sched.cancel-prompt", elapsed < 60'000'000,
        "sched.end came " + std::to_string(elapsed / 1'000'000) + " ms after cancel");
  check("sched.cancel-refuses-late-batches",
        !sched.add(s3->sid, {Item(1, 0, "move")}, &ignored).empty() &&
            !sched.cancel("cancel", s3->sid, false));
  {
    std::lock_guard l(rec->lock);
    check("sched.cancel-released", rec->releases == 1 && rec->posted.empty());
  }

  // Scenario 4: replacement, stop conditions, post errors, the watchdog and halt.
  rec->reset();
  const std::optional<Scheduler::Begun> a = Begin(sched, 0);
  const std::optional<Scheduler::Begun> b = Begin(sched, 0, ParseStop("{\"move\":25}"));
  const End r1 = rec->end(1);
  check("sched.replaced", a && b && Is(r1, "why", "replaced") && SameSid(r1, a));
  check("sched.active", sched.stopConditionsArmed() && b && sched.runningId() == b->sid);

  sched.observeMotion(10, 0, {0, 0}, {});
  const bool still_armed = sched.stopConditionsArmed();
  sched.observeMotion(20, 0, {0, 0}, {});
  const End r2 = rec->end(2);
  check("sched.stop-move", still_armed && Is(r2, "why", "move") && SameSid(r2, b) &&
                               !sched.stopConditionsArmed());

  constexpr uint64_t kCtlOptCmd = 0x1C0000;
  const std::optional<Scheduler::Begun> c = Begin(sched, 0);
  const bool failsafe = sched.observeKey(53, 0x29, 0, kCtlOptCmd);
  const End r3 = rec->end(3);
  check("sched.stop-failsafe", failsafe && Is(r3, "why", "failsafe") && SameSid(r3, c));
  check("sched.stop-idle", !sched.observeKey(53, 0x29, 0, kCtlOptCmd));

  const std::optional<Scheduler::Begun> d = Begin(sched, 0);
  const StopOn keys = ParseStop("{\"keys\":[{\"usage\":22,\"mods\":80}]}");
  check("sched.stopOn-update", sched.setStopOn(d ? std::optional<int64_t>(d->sid) : std::nullopt, keys).empty() &&
                                   !sched.setStopOn(999, keys).empty());
  sched.observeKey(1, 0x16, 0x50, 0x180000);
  const End r4 = rec->end(4);
  check("sched.stop-key", Is(r4, "why", "key"));

  const std::optional<Scheduler::Begun> e = Begin(sched, 0);
  if (e) {
    sched.add(e->sid, {Item(1, timing.UptimeRawNs() - e->t0 + 1'000'000, "media")}, &ignored);
    sched.end(e->sid);
  }
  const End r5 = rec->end(5);
  check("sched.post-errors", Is(r5, "why", "end") && Is(r5, "failed", 1) &&
                                 Is(r5, "err", "no media key"));

  int64_t before = 0, after = 0;
  {
    std::lock_guard l(rec->lock);
    before = rec->releases;
  }
  const std::optional<Scheduler::Begun> f = Begin(sched, 0);
  const bool c1 = sched.cancel("watchdog", std::nullopt, false);
  const End r6 = rec->end(6);
  const bool c2 = sched.cancel("watchdog", std::nullopt, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard l(rec->lock);
    after = rec->releases;
  }
  check("sched.watchdog", f && c1 && Is(r6, "why", "watchdog") && !c2 && after == before + 1,
        "releases " + std::to_string(before) + "\u2192" + std::to_string(after));

  sched.halt(2.0);
  check("sched.halt", !Begin(sched, 0));
}

}  // namespace tapmill::helper::selftest::SelfTest
