// Scheduler: timed posting sessions. The engine opens a session with a period, sends batches of
// items due at fixed offsets from the session's origin, and says when no more follow; a posting
// thread posts each item at its due time through the injector, measures how late each post
// started, moves the rest of the schedule back when a post overran the next due time, reports
// both in sched.posted lines and ends the session with a sched.end line. Every end releases
// everything the injector holds before sched.end is written.
//
// One session at a time. Sessions are held by shared ownership and told apart by id, so a
// session replaced while the posting thread holds it is never mistaken for its successor.
//
// Threads: the request reader calls begin, add, end, cancel, setStopOn and handle; the event tap
// calls the stop checks; the main thread and the watchdog end sessions through endRunning; the
// posting thread runs loop(); the finish queue runs the ends of sessions and every report line.
// Locks: mu_ (with cv_) guards the scheduler and session fields; stop_mu_ guards the stop watch
// and is taken inside mu_ or alone, never the other way round. Neither is held while an item is
// posted, while the thread waits, or while release and emit run. An early end while an item is
// being posted asks that post to give up what it has not begun (a media key still waiting for the
// main thread), so the session ends promptly and nothing of it is posted after its end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/service/components.h"
#include "helper/service/sched_items.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {

inline constexpr uint64_t kDefaultPeriodNs = 10'000'000;
inline constexpr uint64_t kMinPeriodNs = 1'000'000;
inline constexpr uint64_t kMaxPeriodNs = 100'000'000;
inline constexpr uint64_t kSpinNoRealTimeNs = 5'000'000;
inline constexpr size_t kMaxWaitingItems = 100'000;

class Scheduler final : public SchedulerComponent {
 public:
  // Posts one item's request: an error text, empty on success (an error means nothing of the
  // item was posted). `give_up` is requested when the item's session ends while it is being
  // posted: a post that waits for something may then give up what it has not begun.
  using PostFn = std::function<std::string(const Req&, std::stop_token give_up)>;
  using ReleaseFn = std::function<void()>;
  using EmitFn = std::function<void(std::string)>;

  struct Begun {
    int64_t sid = 0;
    uint64_t t0 = 0;
    bool rt = false;
    uint64_t spin = kSpinNoRealTimeNs;
  };

  // `ctx` may be null (no requests are then answered and no event tap is asked for), as in tests
  // and the benchmark, which pass their own post, release and emit.
  Scheduler(platform::Timing& timing, PostFn post, ReleaseFn release, EmitFn emit,
            ComponentContext* ctx = nullptr);
  // Never destroyed while the helper serves; the posting thread and the finish queue live for
  // the process.
  ~Scheduler() override = default;

  // The scheduler of a serving helper: posts through the context's injector, writes through the
  // context's output.
  static std::unique_ptr<Scheduler> Create(ComponentContext& ctx);

  // Each returns an error text, empty on success.
  std::string begin(uint64_t period, StopOn stop, Begun* out);
  std::string add(int64_t sid, std::vector<SchedItem> items, int64_t* queued);
  std::string end(std::optional<int64_t> sid);
  bool cancel(const std::string& why, std::optional<int64_t> sid, bool release_when_idle);
  std::string setStopOn(std::optional<int64_t> sid, StopOn stop);

  // SchedulerComponent
  void handle(const std::string& op, const Req& req, std::optional<int64_t> id) override;
  void halt(double max_wait_s) override;
  bool endRunning(const std::string& reason) override;
  bool stopConditionsArmed() override;
  bool observeKey(uint16_t vk, uint16_t usage, uint16_t mods, uint64_t flags) override;
  void observeMotion(double dx, double dy, platform::Point at,
                     const std::vector<platform::Rect>& rects) override;

  // Blocks until every finish task queued so far has run (tests).
  void flushFinishQueue();

  // A session's period for a requested one: 0 gives the default, others are held to 1-100 ms.
  static uint64_t periodFor(uint64_t requested);
  // The running session's id, 0 when none runs.
  int64_t runningId();

  // One step of the posting thread's wait for an item due at `due` (raw clock, ns) when the
  // clock reads `now`, with the busy-wait margin `spin` (0 with real time). Sleeps never reach
  // into the last spin + 150 µs before the due time, and that last stretch (at most spin +
  // 250 µs) is spun on the clock, so a post never waits for a wake-up from the kernel. A single
  // sleep is at most 50 ms long, so a replan is noticed that soon.
  struct WaitStep {
    enum class Kind { kPost, kSpin, kSleep };
    Kind kind = Kind::kPost;
    uint64_t sleep_ns = 0;  // with kSleep
  };
  static WaitStep waitStep(uint64_t now, uint64_t due, uint64_t spin);
  // Whether the `entries` posts not reported yet go out now, before the wait for the next item
  // (due at `due`; the last report was built at `last_report`): when more than 63 are pending,
  // 25 ms after the last report, or when the next item is more than 250 µs away. Only posts made
  // back to back wait for each other, so a helper stopped or ended between two items has
  // reported everything it posted.
  static bool reportDue(size_t entries, uint64_t now, uint64_t last_report, uint64_t due);

 private:
  struct Session {
    int64_t id = 0;
    uint64_t t0 = 0;
    uint64_t period = 0;
    SchedQueue queue;
    bool ending = false;
    std::optional<std::string> endWhy;
    int64_t posted = 0;
    int64_t dropped = 0;
    int64_t failed = 0;
    std::string firstError;
    std::vector<std::pair<uint64_t, int64_t>> report;
    uint64_t lastReport = 0;
    uint64_t shift = 0;
    std::optional<uint64_t> prevAt;
    uint64_t prevDone = 0;
    std::vector<std::pair<uint64_t, uint64_t>> resync;
    // Items whose post failed (nothing of them was posted) not reported yet, and the first
    // message among them.
    std::vector<uint64_t> unposted;
    std::string unpostedErr;
  };
  using SessionRef = std::shared_ptr<Session>;

  // With mu_ held.
  // Sessions are taken by value: the caller may pass session_ itself, which these reset.
  void endLocked(SessionRef s, const std::string& why);
  void finishLocked(SessionRef s, const std::string& why);
  std::optional<std::string> reportLine(Session& s);
  bool isRunning(const SessionRef& s) const { return session_ && session_->id == s->id; }

  void send(std::string line);
  void loop();
  // Makes sure of the event tap the stop checks need (ensureTap, then checkTap, on the context's
  // capture); false without a capture.
  bool ensureTap();
  void stopHit(const std::string& why);

  platform::Timing& timing_;
  const PostFn post_;
  const ReleaseFn release_;
  const EmitFn emit_;
  ComponentContext* const ctx_;
  TaskQueue finish_{"qv-input.sched.finish"};

  std::mutex mu_;
  std::condition_variable cv_;
  SessionRef session_;          // guarded by mu_
  int64_t next_id_ = 0;         // guarded by mu_
  uint64_t gen_ = 0;            // guarded by mu_
  bool posting_ = false;        // guarded by mu_
  bool halted_ = false;         // guarded by mu_
  int64_t finishing_ = 0;       // guarded by mu_
  int64_t promoted_for_ = 0;    // guarded by mu_
  bool rt_ = false;             // guarded by mu_
  uint64_t spin_ = kSpinNoRealTimeNs;  // guarded by mu_
  bool thread_started_ = false;        // guarded by mu_
  // The post in progress gives up what it has not begun once this is requested (an early end of
  // its session); replaced by a new source before the next post once it was.
  std::stop_source post_give_up_;      // guarded by mu_

  std::mutex stop_mu_;
  std::optional<StopWatch> stop_;  // guarded by stop_mu_
  int64_t stop_sid_ = 0;           // guarded by stop_mu_
};

}  // namespace tapmill::helper::service
