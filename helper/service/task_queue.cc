#include "helper/service/task_queue.h"

#include <algorithm>
#include <memory>

#include "common/sync.h"

namespace tapmill::helper::service {
namespace {

std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

TaskQueue::TaskQueue(std::string label) : label_(std::move(label)) {}

void TaskQueue::async(std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskQueue::asyncAfter(double seconds, std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    timers_.push_back(Timer{Clock::now() + Seconds(seconds), Clock::duration::zero(), next_seq_++,
                            std::move(task)});
  }
  cv_.notify_one();
}

void TaskQueue::addTimer(double first, double interval, std::function<void()> task) {
  {
    std::lock_guard l(mu_);
    timers_.push_back(
        Timer{Clock::now() + Seconds(first), Seconds(interval), next_seq_++, std::move(task)});
  }
  cv_.notify_one();
}

bool TaskQueue::syncFor(double seconds, std::function<void()> task) {
  if (isCurrent()) {
    task();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  async([done, task = std::move(task)] {
    task();
    std::lock_guard l(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock l(done->mu);
  return done->cv.wait_until(l, Clock::now() + Seconds(seconds), [&] { return done->done; });
}

bool TaskQueue::runWithin(double seconds, std::function<void()> task, std::stop_token stop) {
  if (isCurrent()) {
    task();
    return true;
  }
  // Whoever moves the stage on from kQueued decides: the queue by starting the task, or the
  // caller by dropping it once the time is up.
  enum class Stage { kQueued, kRunning, kDone, kDropped };
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;  // waits on the caller's stop as well
    Stage stage = Stage::kQueued;
    std::function<void()> task;
  };
  auto shared = std::make_shared<Shared>();
  shared->task = std::move(task);
  async([shared] {
    {
      std::lock_guard l(shared->mu);
      if (shared->stage == Stage::kDropped) return;
      shared->stage = Stage::kRunning;
    }
    shared->task();
    std::lock_guard l(shared->mu);
    shared->stage = Stage::kDone;
    shared->cv.notify_all();
  });
  std::unique_lock l(shared->mu);
  if (shared->cv.wait_until(l, stop, Clock::now() + Seconds(seconds),
                            [&] { return shared->stage == Stage::kDone; })) {
    return true;
  }
  if (shared->stage == Stage::kQueued) {
    shared->stage = Stage::kDropped;
    return false;
  }
  shared->cv.wait(l, [&] { return shared->stage == Stage::kDone; });
  return true;
}

void TaskQueue::startThread() {
  std::thread([this] {
    common::SetThreadName(label_);
    runForever();
  }).detach();  // queues live for the whole process
}

bool TaskQueue::isCurrent() const {
  std::lock_guard l(mu_);
  return runner_ == std::this_thread::get_id();
}

void TaskQueue::runForever() {
  {
    std::lock_guard l(mu_);
    runner_ = std::this_thread::get_id();
  }
  std::unique_lock l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      l.lock();
      continue;
    }
    if (timers_.empty()) {
      cv_.wait(l);
      continue;
    }
    // The earliest timer; ties go to the one added first.
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    const auto now = Clock::now();
    if (it->due > now) {
      cv_.wait_until(l, it->due);
      continue;
    }
    std::function<void()> task;
    if (it->interval == Clock::duration::zero()) {
      task = std::move(it->task);
      timers_.erase(it);
    } else {
      task = it->task;
      while (it->due <= now) it->due += it->interval;
    }
    l.unlock();
    task();
    l.lock();
  }
}

}  // namespace tapmill::helper::service
