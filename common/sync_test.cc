#include "common/sync.h"

#include <pthread.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "common/time.h"

namespace tapmill::common {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(StopSignalTest, RaiseIsSharedByCopiesAndIdempotent) {
  StopSignal s;
  StopSignal copy = s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitUntil(MonoNowNs()));  // deadline already passed
  EXPECT_FALSE(s.WaitForNs(0));
  EXPECT_FALSE(s.WaitForNs(-5));
  copy.Raise();
  copy.Raise();
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitUntil(kNoDeadline));
  EXPECT_TRUE(s.WaitForNs(0));
  EXPECT_TRUE(s.SameAs(copy));
  EXPECT_FALSE(s.SameAs(StopSignal()));
}

TEST(StopSignalTest, WaitEndsWhenAnotherThreadRaises) {
  StopSignal s;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    s.Wait();
    woke = true;
  });
  s.Raise();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(StopSignalTest, ChildrenFollowTheirParentOnly) {
  StopSignal parent;
  StopSignal child = parent.Child();
  StopSignal grandchild = child.Child();
  StopSignal sibling = parent.Child();
  sibling.Raise();
  EXPECT_FALSE(parent.Raised());
  EXPECT_FALSE(child.Raised());
  parent.Raise();
  EXPECT_TRUE(child.Raised());
  EXPECT_TRUE(grandchild.Raised());
  // A child of a raised signal starts raised.
  EXPECT_TRUE(parent.Child().Raised());
}

TEST(StopSignalTest, DroppedChildrenDoNotKeepCallbacksAlive) {
  StopSignal parent;
  std::weak_ptr<int> alive;
  for (int i = 0; i < 1000; ++i) {
    StopSignal child = parent.Child();
    auto token = std::make_shared<int>(i);
    alive = token;
    StopSignal::Registration reg = child.OnRaise([token] {});
    reg.Reset();
  }
  EXPECT_TRUE(alive.expired());
  parent.Raise();  // nothing left to call; must not touch the dead children
}

TEST(StopSignalTest, CallbacksRunOnceOnRaiseOrAtOnce) {
  StopSignal s;
  int first = 0, second = 0, dropped = 0;
  StopSignal::Registration r1 = s.OnRaise([&] { ++first; });
  StopSignal::Registration r2 = s.OnRaise([&] { ++dropped; });
  StopSignal::Registration r3 = s.OnRaise([&] { ++second; });
  r2.Reset();
  std::thread::id ran_on;
  StopSignal::Registration r4 = s.OnRaise([&] { ran_on = std::this_thread::get_id(); });
  std::thread raiser([&] { s.Raise(); });
  const std::thread::id raiser_id = raiser.get_id();
  raiser.join();
  s.Raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(ran_on, raiser_id);

  bool late = false;
  StopSignal::Registration r5 = s.OnRaise([&] { late = true; });
  EXPECT_TRUE(late);  // already raised: ran at once on this thread
}

TEST(StopSignalTest, ResetWaitsForARunningCallback) {
  StopSignal s;
  std::latch entered(1), go(1);
  std::atomic<bool> finished{false};
  StopSignal::Registration reg = s.OnRaise([&] {
    entered.count_down();
    go.wait();
    finished = true;
  });
  std::thread raiser([&] { s.Raise(); });
  entered.wait();
  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    reg.Reset();
    // Reset may only return once the callback has returned.
    EXPECT_TRUE(finished.load());
    reset_done = true;
  });
  go.count_down();
  resetter.join();
  raiser.join();
  EXPECT_TRUE(reset_done);
}

TEST(StopSignalTest, UnregisteringACallbackThatHoldsAChildOfTheSameSignal) {
  StopSignal parent;
  StopSignal::Registration reg;
  {
    StopSignal child = parent.Child();
    reg = parent.OnRaise([child] { child.Raise(); });
  }
  // Dropping the callback drops the child's last copy, which unlinks it from `parent`.
  reg.Reset();
  parent.Raise();
}

TEST(StopSignalTest, MovedRegistrationStillUnregisters) {
  StopSignal s;
  int calls = 0;
  StopSignal::Registration a = s.OnRaise([&] { ++calls; });
  StopSignal::Registration b = std::move(a);
  StopSignal::Registration c;
  c = std::move(b);
  c = StopSignal::Registration();  // move-assigning over a live registration unregisters it
  s.Raise();
  EXPECT_EQ(calls, 0);
}

TEST(WaitAnyTest, PicksTheLowestReadySource) {
  StopSignal a, b, c;
  b.Raise();
  c.Raise();
  EXPECT_EQ(WaitAny({&a, &b, &c}), 1);
  EXPECT_EQ(WaitAny({nullptr, &c}), 1);
  EXPECT_EQ(WaitAny({&a}, MonoNowNs() + kMs), -1);
  EXPECT_EQ(WaitAny({&a, nullptr}, MonoNowNs()), -1);
}

TEST(WaitAnyTest, WakesForAQueueOrASignal) {
  StopSignal stop;
  BoundedQueue<int> q(4);
  std::thread pusher([&] { q.TryPush(7); });
  EXPECT_EQ(WaitAny({&stop, &q}), 1);
  pusher.join();
  EXPECT_EQ(q.TryPop(), 7);

  std::thread raiser([&] { stop.Raise(); });
  EXPECT_EQ(WaitAny({&q, &stop}), 1);
  raiser.join();

  BoundedQueue<int> closed(1);
  std::thread closer([&] { closed.Close(); });
  StopSignal never;
  EXPECT_EQ(WaitAny({&never, &closed}), 1);
  closer.join();
}

TEST(BoundedQueueTest, DropWhenFullAndFifo) {
  BoundedQueue<std::string> q(2);
  EXPECT_FALSE(q.Ready());
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_TRUE(q.Ready());
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.TryPop(), "b");
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.PopUntil(MonoNowNs() + kMs), std::nullopt);
}

TEST(BoundedQueueTest, CloseRefusesPushesAndDrains) {
  BoundedQueue<int> q(8);
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 10), 0u);
  EXPECT_TRUE(q.Ready());  // closed counts as ready, so a select on it ends
}

TEST(BoundedQueueTest, CloseWakesBlockedPoppersAndPushers) {
  BoundedQueue<int> empty(1), full(1);
  full.TryPush(0);
  std::thread popper([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::thread pusher([&] { EXPECT_FALSE(full.Push(1)); });
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
}

TEST(BoundedQueueTest, StopCutsBlockingCallsShort) {
  BoundedQueue<int> empty(1), full(1);
  full.TryPush(0);
  StopSignal stop;
  std::thread popper([&] { EXPECT_EQ(empty.Pop(&stop), std::nullopt); });
  std::thread pusher([&] { EXPECT_FALSE(full.Push(1, &stop)); });
  std::thread batcher([&] {
    std::vector<int> out;
    EXPECT_EQ(empty.PopBatch(out, 4, &stop), 0u);
  });
  stop.Raise();
  popper.join();
  pusher.join();
  batcher.join();
  EXPECT_EQ(full.Size(), 1u);  // the stopped push was dropped

  // Already stopped: no waiting, and a raised stop wins over a ready queue.
  EXPECT_EQ(full.Pop(&stop), std::nullopt);
  EXPECT_FALSE(empty.Push(5, &stop));
  EXPECT_EQ(full.PopUntil(kNoDeadline, &stop), std::nullopt);
}

TEST(BoundedQueueTest, BlockedPushGoesThroughWhenRoomIsMade) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  StopSignal stop;
  std::thread pusher([&] { EXPECT_TRUE(q.Push(2, &stop)); });
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  pusher.join();
}

TEST(BoundedQueueTest, PopBatchTakesUpToMax) {
  BoundedQueue<int> q(SIZE_MAX);
  for (int i = 0; i < 5; ++i) q.TryPush(i);
  std::vector<int> out;
  EXPECT_EQ(q.PopBatch(out, 3), 3u);
  EXPECT_EQ(q.PopBatch(out, 3), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.PopBatch(out, 0), 0u);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  BoundedQueue<int> q(3);
  StopSignal never;
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int> batch;
      for (;;) {
        if (c % 2 == 0) {
          std::optional<int> v = q.Pop(&never);
          if (!v) return;
          sum += *v;
          ++count;
        } else {
          batch.clear();
          if (q.PopBatch(batch, 2, &never) == 0) return;
          for (int v : batch) sum += v;
          count += static_cast<int>(batch.size());
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(q.Push(i, &never));
    });
  }
  for (std::thread& t : producers) t.join();
  q.Close();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, int64_t{kProducers} * kEach * (kEach + 1) / 2);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitUntil(MonoNowNs()));  // zero count: done at once
  wg.Add(3);
  EXPECT_FALSE(wg.WaitUntil(MonoNowNs() + kMs));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitUntil());
  EXPECT_EQ(done, 3);
  for (std::thread& t : threads) t.join();
}

TEST(CachedThreadPoolTest, BlockedTasksNeverStarveNewOnes) {
  // Every task waits for all the others to have started: a pool that queued work behind busy
  // threads would hang here.
  constexpr int kTasks = 32;
  CachedThreadPool pool("test.pool");
  std::latch all_started(kTasks);
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      all_started.arrive_and_wait();
      wg.Done();
    }));
  }
  EXPECT_TRUE(wg.WaitUntil());
  EXPECT_GE(pool.Threads(), static_cast<size_t>(kTasks));
}

TEST(CachedThreadPoolTest, IdleThreadsAreReusedAndTimeOut) {
  CachedThreadPool pool("reuse", 2 * kMs);
  std::atomic<int> ran{0};
  for (int round = 0; round < 50; ++round) {
    WaitGroup wg;
    wg.Add(1);
    ASSERT_TRUE(pool.Submit([&] {
      ++ran;
      wg.Done();
    }));
    wg.WaitUntil();
  }
  EXPECT_EQ(ran, 50);
  // Idle threads leave after the timeout.
  const int64_t deadline = MonoNowNs() + 30'000 * kMs;
  while (pool.Threads() > 0 && MonoNowNs() < deadline) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 0u);
  // And a new task still runs.
  WaitGroup wg;
  wg.Add(1);
  ASSERT_TRUE(pool.Submit([&] { wg.Done(); }));
  EXPECT_TRUE(wg.WaitUntil());
}

TEST(CachedThreadPoolTest, BurstsReachSpinningAndSleepingThreads) {
  // Bursts of tasks arrive while the idle threads are in every state (finishing a task, spinning,
  // asleep): each task must still be taken at once. The idle timeout is long so that it cannot
  // hide a lost wake-up; the generous deadline turns such a hang into a failure.
  CachedThreadPool pool("burst");
  std::atomic<int> ran{0};
  int submitted = 0;
  for (int round = 0; round < 400; ++round) {
    const int burst = 1 + round % 4;
    WaitGroup wg;
    wg.Add(burst);
    for (int i = 0; i < burst; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        ++ran;
        wg.Done();
      }));
      ++submitted;
    }
    ASSERT_TRUE(wg.WaitUntil(MonoNowNs() + 20'000 * kMs)) << "round " << round;
    // Vary how long the threads have been idle when the next burst comes.
    if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(20 + round % 7 * 30));
  }
  EXPECT_EQ(ran.load(), submitted);
}

TEST(CachedThreadPoolTest, ShutdownLetsRunningTasksFinishAndRefusesNewOnes) {
  CachedThreadPool pool;
  std::latch started(1), go(1);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    go.wait();
    finished = true;
  }));
  started.wait();
  std::thread stopper([&] {
    pool.Shutdown();
    EXPECT_TRUE(finished.load());
  });
  go.count_down();
  stopper.join();
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Shutdown();
}

TEST(ThreadNameTest, ShortNamesFitLinux) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"pool", "pool"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"qv-deskrelay-input.stdin", "qdi.stdin"},
      {"tapmilld.rpc.connection-writer", "t.connection-wr"},
      {"averyveryverylongname", "averyveryverylo"},
      {"\xc3\xa9t\xc3\xa9-long-name.reader", "\xc3\xa9ln.reader"},
      {"abcdefghijklm\xc3\xa9xyz", "abcdefghijklm\xc3\xa9"},
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},  // not cut inside a character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortThreadName(c.in), c.want) << c.in;
    EXPECT_LE(ShortThreadName(c.in).size(), 15u);
  }
  std::thread t([] {
    SetThreadName("qv-deskrelay-input.stdin");
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_STREQ(buf, "qdi.stdin");
  });
  t.join();
}

}  // namespace
}  // namespace tapmill::common
