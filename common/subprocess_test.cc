// Child processes: the exit texts of children that end by a signal; pipe writes bounded by a stop
// signal and a deadline.
#include "common/subprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

// A child that ends by each signal whose default action ends a process reads as Go's
// ProcessState prints it on Linux.
TEST(Child, EndedBySignalReadsAsGoWritesIt) {
  struct Case {
    int sig;
    std::string text;
  };
  const Case cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGSTKFLT, "signal: stack fault"},
      {SIGVTALRM, "signal: virtual timer expired"},
      {SIGPROF, "signal: profiling timer expired"},
      {SIGIO, "signal: I/O possible"},
      {SIGPWR, "signal: power failure"},
  };
  for (const Case& c : cases) {
    Child::Options o;
    o.path = "/bin/sh";
    o.args = {"-c", "kill -" + std::to_string(c.sig) + " $$"};
    auto child = Child::Start(o);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    EXPECT_EQ((*child)->Wait().Message(), c.text) << c.sig;
  }
}

// A pipe whose reading end the test holds.
struct TestPipe {
  int r = -1;
  int wfd = -1;  // owned by `w`
  std::unique_ptr<PipeWriter> w;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    wfd = fds[1];
    w = std::make_unique<PipeWriter>(fds[1], "|1");
  }
  ~TestPipe() {
    w.reset();
    ::close(r);
  }
  // Fills the pipe to the last byte; answers how many bytes it holds.
  size_t Fill() {
    const std::string chunk(4096, 'f');
    size_t n = 0;
    for (;;) {
      ssize_t k = ::write(WriteFd(), chunk.data(), chunk.size());
      if (k <= 0) break;
      n += static_cast<size_t>(k);
    }
    for (;;) {
      ssize_t k = ::write(WriteFd(), "f", 1);
      if (k <= 0) break;
      n += 1;
    }
    return n;
  }
  // Everything the pipe holds now (the writer must be done or closed).
  std::string Drain() {
    std::string out;
    char buf[65536];
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t k = ::read(r, buf, sizeof buf);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  int WriteFd() const { return wfd; }
};

// A stop ends only a write that waits for room and has not begun: it never cuts a message and
// never refuses one the pipe can take at once. A deadline ends any wait.
TEST(PipeWriter, AStopOrDeadlineEndsAWaitForRoomWithoutCuttingAMessage) {
  {
    SCOPED_TRACE("full pipe, stop raised: nothing is written");
    TestPipe p;
    const size_t held = p.Fill();
    StopSignal stop;
    stop.Raise();
    Error err = p.w->Write("message\n", kNoDeadline, &stop);
    EXPECT_EQ(err.Message(), "write |1: operation canceled");
    EXPECT_TRUE(Is(err, ErrWriteStopped));
    EXPECT_EQ(p.Drain().size(), held);
  }
  {
    SCOPED_TRACE("full pipe, stop raised while waiting");
    TestPipe p;
    const size_t held = p.Fill();
    StopSignal stop;
    std::thread raiser([stop] { stop.Raise(); });
    Error err = p.w->Write("message\n", kNoDeadline, &stop);
    raiser.join();
    EXPECT_TRUE(Is(err, ErrWriteStopped)) << err.Message();
    EXPECT_EQ(p.Drain().size(), held);
  }
  {
    SCOPED_TRACE("room in the pipe, stop raised: the message is written");
    TestPipe p;
    StopSignal stop;
    stop.Raise();
    EXPECT_TRUE(p.w->Write("message\n", kNoDeadline, &stop).ok());
    EXPECT_EQ(p.Drain(), "message\n");
  }
  {
    SCOPED_TRACE("a message larger than the room, stop raised: it is written whole");
    TestPipe p;
    StopSignal stop;
    stop.Raise();
    const std::string big(200'000, 'm');
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      while (got.size() < big.size()) {
        ssize_t k = ::read(p.r, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
      }
    });
    EXPECT_TRUE(p.w->Write(big, kNoDeadline, &stop).ok());
    reader.join();
    EXPECT_EQ(got, big);
  }
  {
    SCOPED_TRACE("full pipe, deadline");
    TestPipe p;
    const size_t held = p.Fill();
    Error err = p.w->Write("message\n", MonoNowNs() + 20'000'000);
    EXPECT_EQ(err.Message(), "write |1: i/o timeout");
    EXPECT_TRUE(Is(err, ErrWriteTimeout));
    EXPECT_EQ(p.Drain().size(), held);
  }
}

// A message part written when the reader stops reading is finished while it can be, but once the
// writer's stop is raised it waits only the grace, not the whole deadline.
TEST(PipeWriter, AStoppedWriterWaitsOnlyTheGraceForAMessageAlreadyBegun) {
  struct Case {
    std::string name;
    bool raise_before;  // the stop is raised before the write begins
  };
  for (const Case& c : std::vector<Case>{{"stop raised while waiting", false}, {"stop raised before", true}}) {
    SCOPED_TRACE(c.name);
    TestPipe p;
    StopSignal stop;
    if (c.raise_before) stop.Raise();
    const std::string big(200'000, 'm');  // more than the pipe holds: part of it goes out at once
    std::thread raiser;
    if (!c.raise_before) {
      raiser = std::thread([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.Raise();
      });
    }
    const int64_t t0 = MonoNowNs();
    Error err = p.w->Write(big, MonoNowNs() + 60'000'000'000, &stop, 100'000'000);
    const int64_t took = MonoNowNs() - t0;
    if (raiser.joinable()) raiser.join();
    EXPECT_EQ(err.Message(), "write |1: i/o timeout");
    EXPECT_TRUE(Is(err, ErrWriteTimeout));
    EXPECT_LT(took, 30'000'000'000) << "the write waited for its deadline, not the grace";
    const size_t sent = p.Drain().size();
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
  }
  {
    SCOPED_TRACE("without a stop the grace does not apply");
    TestPipe p;
    const std::string big(200'000, 'm');
    Error err = p.w->Write(big, MonoNowNs() + 50'000'000, nullptr, 1);
    EXPECT_TRUE(Is(err, ErrWriteTimeout));
  }
}

}  // namespace
}  // namespace tapmill::common
