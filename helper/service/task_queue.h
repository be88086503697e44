// TaskQueue: a serial queue of tasks and timers, run either on a thread of its own or on the
// calling thread for ever (the main thread's run loop).
//
// Tasks run one at a time in the order they were queued; a timer whose deadline has passed runs
// after the tasks that were already waiting. Deadlines use CLOCK_MONOTONIC (steady_clock).
//
// Thread safety: async, asyncAfter and addTimer may be called from any thread, also from a task.
// A queue is created once and never destroyed (its thread is never joined).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tapmill::helper::service {

class TaskQueue {
 public:
  explicit TaskQueue(std::string label);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> task);
  // Runs `task` once, `seconds` from now.
  void asyncAfter(double seconds, std::function<void()> task);
  // Runs `task` `first` seconds from now and then every `interval` seconds, for ever. A timer
  // that falls behind skips the missed firings instead of running them in a burst.
  void addTimer(double first, double interval, std::function<void()> task);

  // Runs `task` on the queue and waits until it has run, at most `seconds`; true when it ran in
  // time. On the queue's own thread the task runs at once. After a time-out the task still runs
  // when its turn comes, so it must not refer to the caller's stack.
  bool syncFor(double seconds, std::function<void()> task);
  // Runs `task` on the queue and waits until it has run, at most `seconds` and only until `stop`
  // is requested; true when it ran. Unlike syncFor, a task that has not started when the wait
  // ends is dropped and never runs, so nothing it does can happen after the caller has moved on;
  // one that has started by then is waited for until it ends. On the queue's own thread the task
  // runs at once.
  bool runWithin(double seconds, std::function<void()> task, std::stop_token stop = {});

  // Runs the queue on a new thread named after the label (shortened to what the system allows).
  void startThread();
  // Runs the queue on the calling thread; never returns.
  [[noreturn]] void runForever();

  // True when called from the thread that runs this queue.
  bool isCurrent() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    Clock::duration interval;  // zero for a one-shot task
    uint64_t seq;
    std::function<void()> task;
  };

  const std::string label_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Timer> timers_;
  uint64_t next_seq_ = 0;
  std::thread::id runner_;
};

}  // namespace tapmill::helper::service
