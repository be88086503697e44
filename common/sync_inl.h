// BoundedQueue template bodies; included by common/sync.h only.
#pragma once

#include <chrono>

namespace tapmill::common {

namespace internal {

// Waits on `cv` until `pred` holds or the deadline (MonoNowNs scale) passes; returns pred().
template <class Pred>
bool WaitCvUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ns, Pred pred) {
  if (deadline_ns == kNoDeadline) {
    cv.wait(lock, pred);
    return true;
  }
  const std::chrono::steady_clock::time_point tp{std::chrono::nanoseconds(deadline_ns)};
  return cv.wait_until(lock, tp, pred);
}

}  // namespace internal

template <class T>
void BoundedQueue<T>::NotifyLocked() {
  for (Waker* w : wakers_) w->Wake();
}

template <class T>
bool BoundedQueue<T>::TryPush(T v) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || items_.size() >= cap_) return false;
  items_.push_back(std::move(v));
  not_empty_.notify_one();
  NotifyLocked();
  return true;
}

template <class T>
bool BoundedQueue<T>::Push(T v, const StopSignal* stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop != nullptr && stop->Raised()) return false;
    if (closed_) return false;
    if (items_.size() < cap_) {
      items_.push_back(std::move(v));
      not_empty_.notify_one();
      NotifyLocked();
      return true;
    }
  }
  // Full: wait for room. The registration is declared before the lock so that it is destroyed
  // after the lock is released (its callback takes the lock).
  StopSignal::Registration reg;
  if (stop != nullptr) {
    reg = stop->OnRaise([this] {
      std::lock_guard<std::mutex> l(mu_);
      not_full_.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || items_.size() < cap_ || (stop != nullptr && stop->Raised()); });
  if (closed_ || (stop != nullptr && stop->Raised())) {
    // Leaving without taking the room: pass the wake-up on to another pusher.
    if (items_.size() < cap_) not_full_.notify_one();
    return false;
  }
  items_.push_back(std::move(v));
  not_empty_.notify_one();
  NotifyLocked();
  return true;
}

template <class T>
std::optional<T> BoundedQueue<T>::Pop(const StopSignal* stop) {
  return PopUntil(kNoDeadline, stop);
}

template <class T>
std::optional<T> BoundedQueue<T>::PopUntil(int64_t deadline_ns, const StopSignal* stop) {
  std::vector<T> one;
  if (PopBatchUntil(one, 1, deadline_ns, stop) == 0) return std::nullopt;
  return std::optional<T>(std::move(one.front()));
}

template <class T>
std::optional<T> BoundedQueue<T>::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::optional<T> v(std::move(items_.front()));
  items_.pop_front();
  not_full_.notify_one();
  return v;
}

template <class T>
size_t BoundedQueue<T>::PopBatch(std::vector<T>& out, size_t max, const StopSignal* stop) {
  return PopBatchUntil(out, max, kNoDeadline, stop);
}

template <class T>
size_t BoundedQueue<T>::PopBatchUntil(std::vector<T>& out, size_t max, int64_t deadline_ns, const StopSignal* stop) {
  if (max == 0) return 0;
  auto take = [&] {
    size_t n = 0;
    while (n < max && !items_.empty()) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      ++n;
    }
    if (n > 1) {
      not_full_.notify_all();
    } else {
      not_full_.notify_one();
    }
    // Items left over: make sure another waiting popper hears of them.
    if (!items_.empty()) not_empty_.notify_one();
    return n;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop != nullptr && stop->Raised()) return 0;
    if (!items_.empty()) return take();
    if (closed_) return 0;
  }
  StopSignal::Registration reg;  // destroyed after the lock below is released
  if (stop != nullptr) {
    reg = stop->OnRaise([this] {
      std::lock_guard<std::mutex> l(mu_);
      not_empty_.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mu_);
  const bool ready = internal::WaitCvUntil(not_empty_, lock, deadline_ns, [&] {
    return !items_.empty() || closed_ || (stop != nullptr && stop->Raised());
  });
  if (!ready || (stop != nullptr && stop->Raised()) || items_.empty()) {
    // Leaving without taking: pass a wake-up we may have absorbed on to another popper.
    if (!items_.empty()) not_empty_.notify_one();
    return 0;
  }
  return take();
}

template <class T>
void BoundedQueue<T>::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
  NotifyLocked();
}

template <class T>
bool BoundedQueue<T>::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

template <class T>
size_t BoundedQueue<T>::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

template <class T>
bool BoundedQueue<T>::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !items_.empty() || closed_;
}

template <class T>
void BoundedQueue<T>::AddWaker(Waker* w) const {
  std::lock_guard<std::mutex> lock(mu_);
  wakers_.push_back(w);
}

template <class T>
void BoundedQueue<T>::RemoveWaker(Waker* w) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(wakers_, w);
}

}  // namespace tapmill::common
