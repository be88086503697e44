#include "helper/service/output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tapmill::helper::service {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Reads until `n` line feeds arrived (or 10 s passed).
  std::string ReadLines(size_t n) {
    std::string all;
    size_t lines = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines < n && std::chrono::steady_clock::now() < until) {
      pollfd p{r, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t got = read(r, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) lines += buf[i] == '\n';
      all.append(buf, static_cast<size_t>(got));
    }
    return all;
  }
};

TEST(Output, DroppableLinesStopAtTheLimitOthersNever) {
  Pipe p;
  auto* out = new Output(p.w);  // leaked with its thread, as in the helper
  for (int i = 0; i < Output::kMaxQueued - 1; ++i) out->send("{}");
  EXPECT_TRUE(out->send("{\"d\":1}", true));  // 8192 wait now
  EXPECT_FALSE(out->send("{\"d\":2}", true));
  EXPECT_FALSE(out->send("{\"d\":3}", true));
  EXPECT_FALSE(out->send("{\"d\":4}", true));
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(out->send("{}"));
  EXPECT_EQ(out->queued(), static_cast<size_t>(Output::kMaxQueued + 100000));
  out->start();
  std::string all = p.ReadLines(Output::kMaxQueued + 100000 + 1);
  const std::string warn =
      R"x({"ev":"log","l":"warn","msg":"skipped 3 pointer events while the engine was behind )x"
      R"x((relative motion is folded into the next one)"})x"
      "\n";
  ASSERT_GE(all.size(), warn.size());
  EXPECT_EQ(all.substr(all.size() - warn.size()), warn);
  EXPECT_NE(all.find("{\"d\":1}\n"), std::string::npos);
  EXPECT_EQ(all.find("{\"d\":2}"), std::string::npos);

  // The count starts again: a batch without refusals has no warning.
  out->send("{\"x\":1}");
  EXPECT_EQ(p.ReadLines(1), "{\"x\":1}\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out->drained() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(out->drained());
}

TEST(Output, BrokenOutputDiscardsAndReportsOnce) {
  Pipe p;
  static std::atomic<int> failures{0};
  // Kept for the life of the test program: its writer thread may still be returning.
  static Output* out = new Output(p.w);
  out->setFailureHandler([] { failures++; });
  close(p.r);
  p.r = -1;
  signal(SIGPIPE, SIG_IGN);
  out->start();
  out->send("{}");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out->broken() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(out->broken());
  EXPECT_TRUE(out->drained());
  EXPECT_TRUE(out->send("{}"));  // discarded, not refused
  while (failures.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(failures.load(), 1);
}

TEST(Output, WriteAllWaitsOnAFullNonBlockingPipe) {
  Pipe p;
  ASSERT_EQ(fcntl(p.w, F_SETFL, O_NONBLOCK), 0);
  const std::string text(1 << 20, 'x');  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < text.size()) {
      ssize_t n = read(p.r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(Output::writeAll(p.w, text));
  reader.join();
  EXPECT_EQ(got, text);
  EXPECT_FALSE(Output::writeAll(-1, "x"));
}

}  // namespace
}  // namespace tapmill::helper::service
