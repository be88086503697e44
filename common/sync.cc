#include "common/sync.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <unordered_map>

#include "common/text.h"
#include "common/time.h"

namespace tapmill::common {

namespace {

int64_t DeadlineAfter(int64_t ns) {
  const int64_t now = MonoNowNs();
  if (ns <= 0) return now;
  if (ns >= kNoDeadline - now) return kNoDeadline;
  return now + ns;
}

}  // namespace

// ---- Waker ---------------------------------------------------------------------------------

void Waker::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

bool Waker::WaitUntil(int64_t deadline_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  return internal::WaitCvUntil(cv_, lock, deadline_ns, [&] { return woken_; });
}

void Waker::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
}

// ---- StopSignal ----------------------------------------------------------------------------

// Lock order: State::mu, then a Waker's mutex. Callbacks run with no lock held.
struct StopSignal::State {
  std::mutex mu;
  std::condition_variable cv;       // raised
  std::condition_variable cb_done;  // the running callback returned
  std::atomic<bool> raised{false};
  std::vector<Waker*> wakers;
  std::map<uint64_t, std::function<void()>> callbacks;  // in registration order
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run by the raising thread, 0 when none
  std::thread::id raising_thread;
  // A child's link to its parent; dropping the last copy of the child unregisters it, so that a
  // long-lived parent does not collect the callbacks of children long gone.
  Registration parent_link;
};

struct StopSignal::Registration::Impl {
  std::shared_ptr<State> state;
  uint64_t id;
};

StopSignal::Registration::Registration() = default;
StopSignal::Registration::Registration(Registration&&) noexcept = default;

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

StopSignal::Registration::~Registration() { Reset(); }

void StopSignal::Registration::Reset() {
  if (!impl_) return;
  State& st = *impl_->state;
  const uint64_t id = impl_->id;
  std::function<void()> unused;  // destroyed after the lock: what it captured may lock it too
  {
    std::unique_lock<std::mutex> lock(st.mu);
    auto it = st.callbacks.find(id);
    if (it != st.callbacks.end()) {
      unused = std::move(it->second);
      st.callbacks.erase(it);
    } else if (st.running_id == id && st.raising_thread != std::this_thread::get_id()) {
      // Running on the raising thread right now: wait so that nothing it uses dies under it.
      st.cb_done.wait(lock, [&] { return st.running_id != id; });
    }
  }
  unused = nullptr;
  impl_.reset();
}

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::Raise() const {
  State& st = *state_;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.raised.load(std::memory_order_relaxed)) return;
    st.raised.store(true, std::memory_order_release);
    st.raising_thread = std::this_thread::get_id();
    st.cv.notify_all();
    // Under the lock: a waker unregisters under it too, so it cannot be gone while woken.
    for (Waker* w : st.wakers) w->Wake();
  }
  // Keep the state alive while callbacks run, even if they drop the last copy of this signal.
  std::shared_ptr<State> keep = state_;
  std::unique_lock<std::mutex> lock(st.mu);
  while (!st.callbacks.empty()) {
    auto it = st.callbacks.begin();
    st.running_id = it->first;
    std::function<void()> cb = std::move(it->second);
    st.callbacks.erase(it);
    lock.unlock();
    cb();
    cb = nullptr;  // destroy what the callback captured before reporting it done
    lock.lock();
    st.running_id = 0;
    st.cb_done.notify_all();
  }
}

bool StopSignal::Raised() const { return state_->raised.load(std::memory_order_acquire); }

bool StopSignal::WaitUntil(int64_t deadline_ns) const {
  if (Raised()) return true;
  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mu);
  return internal::WaitCvUntil(st.cv, lock, deadline_ns, [&] { return st.raised.load(std::memory_order_relaxed); });
}

bool StopSignal::WaitForNs(int64_t ns) const { return WaitUntil(DeadlineAfter(ns)); }

StopSignal StopSignal::Child() const {
  StopSignal child;
  std::weak_ptr<State> weak = child.state_;
  Registration link = OnRaise([weak] {
    if (std::shared_ptr<State> st = weak.lock()) StopSignal(st).Raise();
  });
  // When this signal was already raised, OnRaise ran the callback at once and `link` is empty.
  std::lock_guard<std::mutex> lock(child.state_->mu);
  child.state_->parent_link = std::move(link);
  return child;
}

StopSignal::Registration StopSignal::OnRaise(std::function<void()> cb) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->raised.load(std::memory_order_relaxed)) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(cb));
      reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{state_, id});
      return reg;
    }
  }
  cb();
  return reg;
}

void StopSignal::AddWaker(Waker* w) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->wakers.push_back(w);
}

void StopSignal::RemoveWaker(Waker* w) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::erase(state_->wakers, w);
}

// ---- WaitAny -------------------------------------------------------------------------------

int WaitAny(std::span<const Waitable* const> sources, int64_t deadline_ns) {
  auto first_ready = [&]() -> int {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] != nullptr && sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };
  int ready = first_ready();
  if (ready >= 0) return ready;
  Waker waker;
  for (const Waitable* s : sources) {
    if (s != nullptr) s->AddWaker(&waker);
  }
  // A source that turns ready after the check below wakes `waker`, so the wait cannot miss it.
  while ((ready = first_ready()) < 0) {
    if (!waker.WaitUntil(deadline_ns)) {
      ready = first_ready();
      break;
    }
    waker.Reset();
  }
  for (const Waitable* s : sources) {
    if (s != nullptr) s->RemoveWaker(&waker);
  }
  return ready;
}

// ---- WaitGroup -----------------------------------------------------------------------------

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

bool WaitGroup::WaitUntil(int64_t deadline_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  return internal::WaitCvUntil(cv_, lock, deadline_ns, [&] { return count_ == 0; });
}

// ---- CachedThreadPool ----------------------------------------------------------------------

struct CachedThreadPool::Impl {
  // An idle thread first spins this long for the next task before it sleeps: requests often come
  // in bursts, and waking a sleeping thread costs tens of microseconds on a busy machine.
  static constexpr int64_t kSpinNs = 50'000;
  // At most this many idle threads spin at once; the others sleep at once.
  static constexpr size_t kMaxSpinners = 2;

  std::string name;
  int64_t idle_timeout_ns;

  std::mutex mu;
  std::condition_variable work;  // a task was queued for a sleeping thread, or shutdown
  std::condition_variable gone;  // a thread left
  std::deque<std::function<void()>> pending;  // never longer than `idle`
  std::atomic<size_t> npending{0};            // pending.size(), read without the lock by spinners
  size_t idle = 0;      // threads waiting for a task (spinning or sleeping)
  size_t spinning = 0;  // of those, the ones spinning
  bool shutdown = false;
  std::unordered_map<std::thread::id, std::thread> live;
  std::vector<std::thread> exited;  // left their loop; joined by the next Submit or Shutdown

  bool TakeLocked(std::function<void()>& task) {
    if (pending.empty()) return false;
    task = std::move(pending.front());
    pending.pop_front();
    npending.store(pending.size(), std::memory_order_relaxed);
    return true;
  }

  void Run(std::function<void()> task) {
    SetThreadName(name);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (TakeLocked(task)) continue;
      if (shutdown) break;
      ++idle;
      if (spinning < kMaxSpinners) {
        // Counted as spinning, a Submit queues for this thread without waking anyone; the
        // check under the lock below then picks the task up.
        ++spinning;
        lock.unlock();
        const int64_t until = MonoNowNs() + kSpinNs;
        while (npending.load(std::memory_order_relaxed) == 0 && MonoNowNs() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        lock.lock();
        --spinning;
        if (TakeLocked(task)) {
          --idle;
          continue;
        }
      }
      const bool got = internal::WaitCvUntil(work, lock, DeadlineAfter(idle_timeout_ns),
                                             [&] { return !pending.empty() || shutdown; });
      --idle;
      if (TakeLocked(task)) continue;
      if (!got || shutdown) break;
    }
    auto it = live.find(std::this_thread::get_id());
    exited.push_back(std::move(it->second));
    live.erase(it);
    gone.notify_all();
  }
};

CachedThreadPool::CachedThreadPool(std::string thread_name, int64_t idle_timeout_ns)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(thread_name);
  impl_->idle_timeout_ns = idle_timeout_ns;
}

CachedThreadPool::~CachedThreadPool() { Shutdown(); }

bool CachedThreadPool::Submit(std::function<void()> task) {
  Impl& p = *impl_;
  std::vector<std::thread> reap;
  bool wake = false;
  bool started = true;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.shutdown) return false;
    reap.swap(p.exited);
    if (p.idle > p.pending.size()) {
      // An idle thread is free for it; each queued task has an idle thread of its own. Spinning
      // threads find it by themselves; beyond them a sleeping one is woken.
      p.pending.push_back(std::move(task));
      p.npending.store(p.pending.size(), std::memory_order_relaxed);
      wake = p.pending.size() > p.spinning;
    } else {
      // Holding the lock: the new thread cannot look itself up in `live` before it is there.
      try {
        std::thread t([&p, task = std::move(task)]() mutable { p.Run(std::move(task)); });
        const std::thread::id id = t.get_id();
        p.live.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // The system refused a thread (its limit on threads or processes, or memory): the task
        // is dropped unrun and the caller told, instead of the exception ending the process.
        started = false;
      }
    }
  }
  // Notified outside the lock, so the woken thread does not block on it at once. A sleeper that
  // times out meanwhile still takes the task: it checks `pending` before it leaves.
  if (wake) p.work.notify_one();
  for (std::thread& t : reap) t.join();
  return started;
}

void CachedThreadPool::Shutdown() {
  Impl& p = *impl_;
  std::vector<std::thread> reap;
  {
    std::unique_lock<std::mutex> lock(p.mu);
    p.shutdown = true;
    p.work.notify_all();
    p.gone.wait(lock, [&] { return p.live.empty(); });
    reap.swap(p.exited);
  }
  for (std::thread& t : reap) t.join();
}

size_t CachedThreadPool::Threads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->live.size();
}

// ---- Thread names --------------------------------------------------------------------------

std::string ShortThreadName(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  const size_t first_dot = name.find('.');
  if (first_dot == std::string_view::npos) return std::string(TruncateUTF8(name, kMax));
  const std::string_view first = name.substr(0, first_dot);
  const std::string_view last = name.substr(name.rfind('.') + 1);
  std::string out;
  for (std::string_view word : Split(first, '-')) {
    if (word.empty()) continue;
    size_t size;
    DecodeRune(word, 0, &size);
    out.append(word.substr(0, size));
  }
  out += '.';
  out.append(last);
  return std::string(TruncateUTF8(out, kMax));
}

void SetThreadName(std::string_view name) {
  const std::string short_name = ShortThreadName(name);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace tapmill::common
