// Thread primitives: a one-shot stop signal (cancellation), a waiter over several sources
// (Go's select), a bounded queue, a wait group and a cached thread pool for "one task per
// request" work.
//
// Deadlines are absolute nanoseconds on MonoNowNs() (common/time.h); kNoDeadline waits forever.
// Every type here is safe for concurrent use unless its comment says otherwise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tapmill::common {

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

class Waker;

// Something WaitAny can wait on. Ready() must be cheap and must not block.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  // Register/unregister a waker to be notified whenever Ready() may have become true.
  virtual void AddWaker(Waker* w) const = 0;
  virtual void RemoveWaker(Waker* w) const = 0;
};

// Notified by sources; used by WaitAny. Internal to sync, exposed for Waitable implementers.
class Waker {
 public:
  void Wake();
  // Waits until woken (since the last Reset) or the deadline; false on deadline.
  bool WaitUntil(int64_t deadline_ns);
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A one-shot stop signal, like a cancelled Go context without values. Copies share one state,
// so it is passed by value. Raise is idempotent. A child is raised when its parent is.
class StopSignal : public Waitable {
 public:
  StopSignal();

  void Raise() const;
  bool Raised() const;  // never blocks

  // Waits until raised or the deadline passes; true when raised.
  bool WaitUntil(int64_t deadline_ns) const;
  bool WaitForNs(int64_t ns) const;
  void Wait() const { WaitUntil(kNoDeadline); }

  // A new signal raised when this one is raised (and raisable on its own).
  StopSignal Child() const;

  // Runs `cb` once when the signal is raised: at once on this thread if it already is, else on
  // the raising thread. Destroying the returned handle unregisters the callback and, if it is
  // running on another thread, waits for it to finish. The callback must not destroy its handle.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class StopSignal;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnRaise(std::function<void()> cb) const;

  bool Ready() const override { return Raised(); }
  void AddWaker(Waker* w) const override;
  void RemoveWaker(Waker* w) const override;

  bool SameAs(const StopSignal& o) const { return state_ == o.state_; }

 private:
  struct State;
  explicit StopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Go's select over several sources: returns the index of the first source that is ready (the
// lowest index when several are), or -1 when the deadline passes first. A null entry is never
// ready (as a nil channel in a select).
int WaitAny(std::span<const Waitable* const> sources, int64_t deadline_ns = kNoDeadline);
inline int WaitAny(std::initializer_list<const Waitable*> sources, int64_t deadline_ns = kNoDeadline) {
  return WaitAny(std::span<const Waitable* const>(sources.begin(), sources.size()), deadline_ns);
}

// A FIFO queue with a capacity (SIZE_MAX for unbounded). Ready() when an item is waiting or the
// queue is closed. After Close, pushes fail and pops drain what is left, then return nullopt.
// A raised stop signal wins over a ready queue: Push and Pop given a raised `stop` return at once
// without pushing or popping, so a stopped consumer cannot be kept busy by a steady producer.
template <class T>
class BoundedQueue : public Waitable {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Drop-when-full push: false (and `v` dropped) when full or closed.
  bool TryPush(T v);
  // Waits for room; false when closed, or when `stop` is raised first (the item is dropped).
  bool Push(T v, const StopSignal* stop = nullptr);
  // Waits for an item; nullopt when closed and drained, or when `stop` is raised first.
  std::optional<T> Pop(const StopSignal* stop = nullptr);
  // Like Pop with a deadline on MonoNowNs(); nullopt on deadline too.
  std::optional<T> PopUntil(int64_t deadline_ns, const StopSignal* stop = nullptr);
  std::optional<T> TryPop();
  // Waits for at least one item (as Pop), then moves up to `max` items into `out`.
  // Returns how many were moved; 0 when closed and drained or stopped.
  size_t PopBatch(std::vector<T>& out, size_t max, const StopSignal* stop = nullptr);

  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Capacity() const { return cap_; }

  bool Ready() const override;
  void AddWaker(Waker* w) const override;
  void RemoveWaker(Waker* w) const override;

 private:
  void NotifyLocked();
  size_t PopBatchUntil(std::vector<T>& out, size_t max, int64_t deadline_ns, const StopSignal* stop);
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable std::vector<Waker*> wakers_;
};

// Go's sync.WaitGroup. A count below zero is a programming error and aborts, as Go panics.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Waits until the count is zero or the deadline; false on deadline.
  bool WaitUntil(int64_t deadline_ns = kNoDeadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs each submitted task at once on an idle pooled thread or on a new one; it never queues a
// task behind busy ones (handlers may block for tens of seconds). Threads idle for longer than
// `idle_timeout_ns` exit. The destructor calls Shutdown.
class CachedThreadPool {
 public:
  explicit CachedThreadPool(std::string thread_name = "pool", int64_t idle_timeout_ns = 60'000'000'000);
  ~CachedThreadPool();
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // false after Shutdown, or when the task needs a new thread and the system refuses one (its
  // limit on threads or processes); the task is not run then. A task must not throw: an escaping
  // exception ends the process, as on any std::thread.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, lets the tasks already submitted run to their end and joins every thread.
  // Idempotent. Must not be called from one of the pool's own tasks.
  void Shutdown();
  size_t Threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Names the calling thread. Linux allows 15 bytes: a longer name is shortened by ShortThreadName.
void SetThreadName(std::string_view name);
// The name a thread really gets: names up to 15 bytes unchanged; longer dotted labels keep their
// last component behind a short prefix made of the first component's initials
// ("qv-deskrelay-input.stdin" -> "qdi.stdin"), cut to 15 bytes at a UTF-8 boundary.
std::string ShortThreadName(std::string_view name);

}  // namespace tapmill::common

#include "common/sync_inl.h"  // IWYU pragma: export
