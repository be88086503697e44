// A connection's output side: the queue, the writer thread and closing.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/time.h"
#include "engines/internal/rpc/server.h"

namespace tapmill::rpc {

namespace {
// How long an idle writer looks for the next answer before it sleeps.
constexpr int64_t kWriterSpinNs = 50'000;
}  // namespace
namespace {

enum class OutKind { kSocket, kPipe, kOther };

OutKind KindOf(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return OutKind::kOther;
  if (S_ISSOCK(st.st_mode)) return OutKind::kSocket;
  if (S_ISFIFO(st.st_mode)) return OutKind::kPipe;
  return OutKind::kOther;
}

// The writer blocks SIGPIPE for itself, so a peer that went away shows as EPIPE on this thread
// whatever the process's disposition is; the signal left pending is taken back here.
void BlockBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ConsumeBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  struct timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

Conn::Conn(Server* srv, int in_fd, int out_fd, std::function<void()> closer, bool trusted,
           std::optional<int> peer_pid)
    : srv_(srv), in_fd_(in_fd), out_fd_(out_fd), trusted_(trusted), closer_(std::move(closer)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "rpc: eventfd");
  out_kind_ = static_cast<int>(KindOf(out_fd));
  authed_ = trusted;
  peer_pid_ = peer_pid;
}

Conn::~Conn() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Conn::Authed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authed_;
}

std::optional<int> Conn::PeerPID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_pid_;
}

void Conn::Close() {
  std::call_once(once_, [this] {
    done_.Raise();
    out_.Close();  // ends a writer waiting for lines; queued lines are dropped
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);  // wakes the reader and the writer
    (void)ignored;
    srv_->Remove(shared_from_this());
    if (closer_) closer_();
  });
}

void Conn::Reply(std::string line) {
  if (done_.Raised()) return;
  out_.Push(std::make_shared<const std::string>(std::move(line)), &done_);
}

bool Conn::TrySend(const std::shared_ptr<const std::string>& line) { return out_.TryPush(line); }

bool Conn::WriteAll(std::string_view data) {
  const auto kind = static_cast<OutKind>(out_kind_);
  while (!data.empty()) {
    struct pollfd p[2] = {{out_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;  // closed meanwhile: what is left is dropped
    ssize_t n;
    if (kind == OutKind::kSocket) {
      n = ::send(out_fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (kind == OutKind::kPipe) {
      // A pipe that polls writable has room for PIPE_BUF bytes, so this write never blocks and
      // the wake descriptor is looked at again before the next piece.
      n = ::write(out_fd_, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    } else {
      n = ::write(out_fd_, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) ConsumeBrokenPipe();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Conn::WriteLoop() {
  common::SetThreadName("rpc.writer");
  BlockBrokenPipe();
  std::vector<std::shared_ptr<const std::string>> batch;
  std::string buf;
  buf.reserve(kIOBuffer);
  for (;;) {
    batch.clear();
    // An answer usually follows the last one within microseconds: look for it briefly before
    // sleeping, since waking a sleeping writer costs more than the whole answer.
    for (const int64_t until = common::MonoNowNs() + kWriterSpinNs;
         out_.Size() == 0 && !done_.Raised() && common::MonoNowNs() < until;) {
#if defined(__x86_64__) || defined(__i386__)
      for (int i = 0; i < 16; ++i) __builtin_ia32_pause();  // keep off the queue's lock between looks
#endif
    }
    if (out_.PopBatch(batch, kOutQueue) == 0 || done_.Raised()) return;
    buf.clear();
    for (const auto& line : batch) {
      if (!buf.empty() && buf.size() + line->size() > kIOBuffer) {
        if (!WriteAll(buf)) return Close();
        buf.clear();
      }
      if (line->size() >= kIOBuffer) {
        if (!WriteAll(*line)) return Close();
      } else {
        buf.append(*line);
      }
    }
    if (!buf.empty() && !WriteAll(buf)) return Close();
  }
}

}  // namespace tapmill::rpc
