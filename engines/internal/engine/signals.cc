#include "engines/internal/engine/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tapmill::engine {
namespace {

constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxWatches = 8;

// What the handlers may touch: lock-free atomics only.
struct Slot {
  std::atomic<int> fd{-1};         // write end of the watch's pipe; -1 when free
  std::atomic<unsigned> mask{0};   // bit per signal number the watch catches
  std::atomic<int> busy{0};        // handlers writing to fd right now
};
Slot g_slots[kMaxWatches];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

// Installation of the handlers, counted per signal so that several watches can share them.
std::mutex g_mu;
int g_refs[NSIG];                  // guarded by g_mu
struct sigaction g_saved[NSIG];    // guarded by g_mu: the disposition before the first watch
bool g_hold_hangups = false;       // guarded by g_mu: SIGHUP keeps a handler once the watches end

void OnSignal(int sig) {
  const int saved_errno = errno;
  if (sig != SIGPIPE) {  // a broken pipe is only kept from ending the process
    for (Slot& s : g_slots) {
      s.busy.fetch_add(1);
      int fd = s.fd.load();
      if (fd >= 0 && (s.mask.load() & (1u << sig)) != 0) {
        unsigned char b = static_cast<unsigned char>(sig);
        ssize_t ignored = ::write(fd, &b, 1);  // a full pipe drops the signal
        (void)ignored;
      }
      s.busy.fetch_sub(1);
    }
  }
  errno = saved_errno;
}

bool IgnoredNow(int sig) {
  struct sigaction cur{};
  if (::sigaction(sig, nullptr, &cur) != 0) return false;
  return !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
}

void Subscribe(int sig) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_refs[sig]++ > 0) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, &g_saved[sig]);
}

void Unsubscribe(int sig) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (--g_refs[sig] > 0) return;
  // The handler stays: with no watch's slot to write to, it drops the hang-up.
  if (sig == SIGHUP && g_hold_hangups) return;
  ::sigaction(sig, &g_saved[sig], nullptr);
}

int ClaimSlot(int fd, unsigned mask) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < kMaxWatches; ++i) {
    if (g_slots[i].fd.load() != -1) continue;
    // The mask goes in first so a handler never sees the descriptor with a stale mask.
    g_slots[i].mask.store(mask);
    g_slots[i].fd.store(fd);
    return i;
  }
  return -1;
}

void ReleaseSlot(int i) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_slots[i].fd.store(-1);
  // A handler that read the descriptor before it was cleared may still be writing to it.
  while (g_slots[i].busy.load() != 0) std::this_thread::yield();
  g_slots[i].mask.store(0);
}

}  // namespace

void HoldHangupsUntilExit() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_hold_hangups) return;
  g_hold_hangups = true;
  // A watch catching hang-ups now keeps the handler when it ends (Unsubscribe); a hang-up that is
  // ignored stays ignored.
  if (g_refs[SIGHUP] > 0 || IgnoredNow(SIGHUP)) return;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    default:
      return "signal";
  }
}

PrintFunc FdPrinter(int fd) {
  return [fd](std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    ssize_t ignored = ::write(fd, buf.data(), buf.size());
    (void)ignored;
  };
}

SignalWatch::SignalWatch(const common::StopSignal& parent, PrintFunc print)
    : ctx_(parent.Child()), print_(std::move(print)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pipe_r_ = fds[0];
  pipe_w_ = fds[1];
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    int err = errno;
    ::close(pipe_r_);
    ::close(pipe_w_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  for (int sig : kShutdownSignals) {
    if (!IgnoredNow(sig)) subscribed_ |= 1u << sig;
  }
  slot_ = ClaimSlot(pipe_w_, subscribed_);
  if (slot_ < 0) {
    ::close(pipe_r_);
    ::close(pipe_w_);
    ::close(stop_fd_);
    throw std::runtime_error("too many signal watches");
  }
  for (int sig : kShutdownSignals) {
    if (subscribed_ & (1u << sig)) Subscribe(sig);
  }
  Subscribe(SIGPIPE);
  thread_ = std::jthread([this] { Run(); });
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  std::call_once(once_, [this] {
    for (int sig : kShutdownSignals) {
      if (subscribed_ & (1u << sig)) Unsubscribe(sig);
    }
    Unsubscribe(SIGPIPE);
    ReleaseSlot(slot_);
    uint64_t one = 1;
    ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
    (void)ignored;
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    ::close(pipe_r_);
    ::close(pipe_w_);
    ::close(stop_fd_);
    ctx_.Raise();
  });
}

void SignalWatch::Run() {
  common::SetThreadName("engine.signals");
  for (;;) {
    struct pollfd p[2] = {{stop_fd_, POLLIN, 0}, {pipe_r_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    unsigned char sigs[16];
    ssize_t n = ::read(pipe_r_, sigs, sizeof sigs);
    for (ssize_t i = 0; i < n; ++i) OnShutdownSignal(sigs[i]);
  }
}

void SignalWatch::OnShutdownSignal(int sig) {
  auto print = [this](const std::string& line) {
    if (print_) print_(line);
  };
  if (first_ == 0) {
    first_ = sig;
    print(fmt::format("{}: stopping (releasing everything the engine holds)", SignalName(sig)));
    ctx_.Raise();
    return;
  }
  const std::string what = sig == first_ ? fmt::format("{} again", SignalName(sig))
                                         : fmt::format("{} after {}", SignalName(sig), SignalName(first_));
  if (sig != SIGHUP) {
    print(fmt::format("{}: exiting without finishing the cleanup", what));
    ::_exit(1);
  }
  if (first_ == SIGHUP) {
    print(fmt::format("{}: the terminal's second hang-up, not a second request; the cleanup goes on", what));
  } else {
    print(fmt::format("{}: a hang-up never cuts the cleanup short (a closing terminal sends two); the cleanup goes on",
                      what));
  }
}

std::unique_ptr<SignalWatch> WithShutdownSignals(const common::StopSignal& parent, PrintFunc print) {
  return std::unique_ptr<SignalWatch>(new SignalWatch(parent, std::move(print)));
}

std::unique_ptr<CLISignals> WithCLISignals(const common::StopSignal& parent) {
  return std::unique_ptr<CLISignals>(new CLISignals(WithShutdownSignals(parent, nullptr)));
}

common::Error FdOutput::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!name_.empty()) return common::Error::Path("write", name_, errno);
      return common::Errorf("write: {}", common::Error::FromErrno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Error CLIOutput::Write(std::string_view data) {
  common::Error err = w_.Write(data);
  if (err && err.Errno() == EPIPE) {
    c_.broken_.store(true);
    c_.Context().Raise();
  }
  return err;
}

common::LogFunc CLILog(Output& stream) {
  return [&stream](common::Level level, std::string_view text) {
    if (level == common::Level::kDebug) return;
    (void)stream.Write(fmt::format("{}: {}\n", common::LevelName(level), text));
  };
}

int SetChildSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = 0;
  if (int err = posix_spawnattr_getflags(attr, &flags)) return err;
  if (int err = posix_spawnattr_setsigmask(attr, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  return posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace tapmill::engine
