#include "helper/service/task_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace tapmill::helper::service {
namespace {

TEST(TaskQueue, SyncForWaitsForTheTaskOrItsTimeOut) {
  auto* q = new TaskQueue("test.sync");  // queues are never destroyed
  q->startThread();
  int ran = 0;
  EXPECT_TRUE(q->syncFor(10, [&] { ran = 1; }));
  EXPECT_EQ(ran, 1);

  // A queue busy with a task that waits for the test: the sync times out, and its task still
  // runs afterwards, in order.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<int>>(0);
  q->async([gate] {
    while (!gate->load()) std::this_thread::yield();
  });
  EXPECT_FALSE(q->syncFor(0.02, [late] { late->store(1); }));
  gate->store(true);
  EXPECT_TRUE(q->syncFor(10, [late] { EXPECT_EQ(late->load(), 1); }));

  // On the queue's own thread the task runs at once instead of waiting for itself.
  bool inner = false;
  EXPECT_TRUE(q->syncFor(10, [&] { EXPECT_TRUE(q->syncFor(0, [&] { inner = true; })); }));
  EXPECT_TRUE(inner);
}

TEST(TaskQueue, RunWithinDropsATaskThatDidNotStartInTime) {
  auto* q = new TaskQueue("test.within");  // queues are never destroyed
  q->startThread();
  int ran = 0;
  EXPECT_TRUE(q->runWithin(10, [&] { ran = 1; }));
  EXPECT_EQ(ran, 1);

  // A queue busy past the time-out: the task is dropped, and never runs once the queue is free,
  // while a task queued after it still does.
  std::promise<void> gate;
  q->async([opened = gate.get_future().share()] { opened.wait(); });
  auto dropped = std::make_shared<std::atomic<int>>(0);
  EXPECT_FALSE(q->runWithin(0.02, [dropped] { dropped->store(1); }));
  gate.set_value();
  EXPECT_TRUE(q->runWithin(10, [&] { ran = 2; }));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(dropped->load(), 0);

  // On the queue's own thread the task runs at once instead of waiting for itself.
  bool inner = false;
  EXPECT_TRUE(q->runWithin(10, [&] { EXPECT_TRUE(q->runWithin(0, [&] { inner = true; })); }));
  EXPECT_TRUE(inner);
}

TEST(TaskQueue, RunWithinDropsATaskThatDidNotStartWhenItsCallerStops) {
  auto* q = new TaskQueue("test.stop");  // queues are never destroyed
  q->startThread();
  std::promise<void> gate;
  q->async([opened = gate.get_future().share()] { opened.wait(); });
  std::stop_source stop;
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::future<bool> ran = std::async(std::launch::async, [&] {
    return q->runWithin(60, [dropped] { dropped->store(1); }, stop.get_token());
  });
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);  // it waits
  stop.request_stop();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_FALSE(ran.get());
  gate.set_value();
  EXPECT_TRUE(q->runWithin(10, [] {}));
  EXPECT_EQ(dropped->load(), 0);
}

}  // namespace
}  // namespace tapmill::helper::service
