#include "helper/service/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/sync.h"
#include "helper/service/ev.h"

namespace tapmill::helper::service {

Output::Output(int fd) : fd_(fd) {}

Output& Output::shared() {
  static Output* out = new Output(1);  // leaked: the writer thread outlives static destruction
  return *out;
}

void Output::setFailureHandler(std::function<void()> handler) {
  std::lock_guard l(lock_);
  on_failure_ = std::move(handler);
}

void Output::start() {
  {
    std::lock_guard l(lock_);
    if (started_) return;
    started_ = true;
  }
  std::thread([this] {
    common::SetThreadName(kThreadLabel);
    loop();
  }).detach();  // the object is never destroyed, so the thread cannot outlive it
}

bool Output::send(std::string line, bool droppable) {
  {
    std::lock_guard l(lock_);
    if (broken_) return true;  // discarded: nobody reads any more
    if (droppable && static_cast<int64_t>(queue_.size()) >= kMaxQueued) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

bool Output::drained() {
  std::lock_guard l(lock_);
  return broken_ || (queue_.empty() && !writing_);
}

bool Output::broken() {
  std::lock_guard l(lock_);
  return broken_;
}

size_t Output::queued() {
  std::lock_guard l(lock_);
  return queue_.size();
}

void Output::loop() {
  std::vector<std::string> batch;
  std::string text;
  for (;;) {
    int64_t skipped = 0;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return !queue_.empty(); });
      batch.swap(queue_);  // both vectors keep their storage for the next rounds
      skipped = dropped_;
      dropped_ = 0;
      writing_ = true;
    }
    if (skipped > 0) {
      batch.push_back(Ev::log("warn", "skipped " + std::to_string(skipped) +
                                          " pointer events while the engine was behind "
                                          "(relative motion is folded into the next one)"));
    }
    text.clear();
    for (const std::string& line : batch) {
      text += line;
      text += '\n';
    }
    batch.clear();
    const bool ok = writeAll(fd_, text);
    if (text.capacity() > (1u << 20)) std::string().swap(text);
    std::function<void()> on_failure;
    {
      std::lock_guard l(lock_);
      writing_ = false;
      if (ok) continue;
      broken_ = true;
      queue_.clear();
      on_failure = on_failure_;
    }
    if (on_failure) on_failure();
    return;
  }
}

bool Output::writeAll(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor is full: wait until the reader makes room instead of spinning.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace tapmill::helper::service
