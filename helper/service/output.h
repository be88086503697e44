// Output: the one writer of the helper's standard output.
//
// Any thread hands complete lines (one JSON object, no line feed) to send(); one writer thread
// writes everything waiting in a single write call per wake-up. Only droppable lines (pointer
// motion) are ever refused, and only while kMaxQueued lines wait; their number is reported in
// one warn line after the next batch. After a failed write the output is broken for good: later
// lines are discarded and the failure handler runs once (the service ends the process).
//
// Thread safety: send, drained and broken may be called from any thread. The lock is never held
// while bytes are written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tapmill::helper::service {

class Output {
 public:
  static constexpr int64_t kMaxQueued = 8192;
  static constexpr const char* kThreadLabel = "qv-deskrelay-input.out";

  // A writer of `fd` that is not yet started. Lines sent before start() wait in the queue.
  explicit Output(int fd);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The process-wide writer of descriptor 1, created on first use and never destroyed.
  static Output& shared();

  // Runs once, on the writer thread, after a write failed. Set it before start().
  void setFailureHandler(std::function<void()> handler);
  // Starts the writer thread (once). The thread is never joined: it lives until the process
  // exits or its output breaks.
  void start();
  // Queues a line; false only when a droppable line was refused.
  bool send(std::string line, bool droppable = false);

  // True when nothing waits and no write is in progress, or when the output is broken.
  bool drained();
  bool broken();
  size_t queued();

  // Writes all of `text` to `fd`: short writes continue, EINTR retries, EAGAIN/EWOULDBLOCK waits
  // until the descriptor can take more. False on any other error or a write that returns 0.
  static bool writeAll(int fd, std::string_view text);

 private:
  void loop();

  const int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;
  int64_t dropped_ = 0;
  bool writing_ = false;
  bool broken_ = false;
  bool started_ = false;
  std::function<void()> on_failure_;
};

}  // namespace tapmill::helper::service
