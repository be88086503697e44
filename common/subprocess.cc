#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/time.h"

extern char** environ;

namespace tapmill::common {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits until `fd` is ready for `events` or `wake` is signalled; false when woken.
bool PollFor(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the caller's read or write report the error
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// How a wait for room ended.
enum class Room { kReady, kClosed, kStopped, kTimedOut };

// Waits until `fd` can take bytes, `wake` is signalled (closed), `stop_fd` is signalled (when
// not -1) or `deadline_ns` passes.
Room PollForRoom(int fd, int wake, int stop_fd, int64_t deadline_ns) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ns != kNoDeadline) {
      const int64_t left = deadline_ns - MonoNowNs();
      if (left <= 0) return Room::kTimedOut;
      // Rounded up: a poll that wakes just before the deadline would spin.
      timeout_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    }
    pollfd p[3] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, stop_fd >= 0 ? 3 : 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Room::kReady;  // let the caller's write report the error
    }
    if (p[1].revents != 0) return Room::kClosed;
    if (stop_fd >= 0 && p[2].revents != 0) return Room::kStopped;
    if (p[0].revents != 0) return Room::kReady;
  }
}

void Wake(int wake) {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake, &one, sizeof one);
  (void)ignored;
}

Error ClosedError(std::string_view op, std::string_view name) {
  return Error::New(fmt::format("{} {}: file already closed", op, name));
}

Error OpError(std::string_view op, std::string_view name, int err) {
  return Error::Wrap(fmt::format("{} {}: {}", op, name, ErrnoText(err)), {Error::FromErrno(err)});
}

}  // namespace

std::string GoSignalName(int sig) {
  switch (sig) {
    case SIGABRT: return "aborted";
    case SIGALRM: return "alarm clock";
    case SIGBUS: return "bus error";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGFPE: return "floating point exception";
    case SIGHUP: return "hangup";
    case SIGILL: return "illegal instruction";
    case SIGINT: return "interrupt";
    case SIGIO: return "I/O possible";
    case SIGKILL: return "killed";
    case SIGPIPE: return "broken pipe";
    case SIGPROF: return "profiling timer expired";
    case SIGPWR: return "power failure";
    case SIGQUIT: return "quit";
    case SIGSEGV: return "segmentation fault";
    case SIGSTKFLT: return "stack fault";
    case SIGSTOP: return "stopped (signal)";
    case SIGSYS: return "bad system call";
    case SIGTERM: return "terminated";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGVTALRM: return "virtual timer expired";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return fmt::format("signal {}", sig);
  }
}

std::string ExitText(int code, int status) {
  switch (code) {
    case CLD_EXITED: return fmt::format("exit status {}", status);
    case CLD_KILLED: return "signal: " + GoSignalName(status);
    case CLD_DUMPED: return "signal: " + GoSignalName(status) + " (core dumped)";
    default: return fmt::format("exit status {}", status);
  }
}

// ---- pipes ------------------------------------------------------------------------------------

const Error ErrWriteStopped = Error::New("operation canceled");
const Error ErrWriteTimeout = Error::New("i/o timeout");

PipeReader::PipeReader(int fd, std::string name)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name_(std::move(name)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeReader::~PipeReader() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

Result<size_t> PipeReader::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // After a read that emptied the pipe, the next one waits for bytes first: trying the read at
  // once would only find nothing, a wasted system call for every line of a peer that writes
  // its lines one at a time.
  bool wait = drained_;
  for (;;) {
    if (closed_.load()) return ClosedError("read", name_);
    if (wait && !PollFor(fd_, POLLIN, wake_)) return ClosedError("read", name_);
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) {
      drained_ = static_cast<size_t>(r) < n;
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN) return OpError("read", name_, errno);
    wait = true;
  }
}

void PipeReader::Close() {
  if (closed_.exchange(true)) return;
  Wake(wake_);
  std::lock_guard<std::mutex> lock(mu_);  // a Read in progress has left
  ::close(fd_);
  fd_ = -1;
}

PipeWriter::PipeWriter(int fd, std::string name)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name_(std::move(name)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeWriter::~PipeWriter() {
  Close();
  if (wake_ >= 0) ::close(wake_);
}

Error PipeWriter::Write(std::string_view data, int64_t deadline_ns, const StopSignal* stop,
                        int64_t stopped_grace_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  // SIGPIPE is held back on this thread while it writes, and one it caused is taken back, so a
  // helper that went away gives EPIPE instead of ending the engine.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  // The stop's own wake-up, made only when the write has to wait for room with a stop given.
  int stop_fd = -1;
  StopSignal::Registration on_stop;
  bool started = false;  // a byte of `data` went out: from here on a stop no longer ends it
  const bool graced = stop != nullptr && stopped_grace_ns != kNoDeadline;
  bool grace_applied = false;  // the deadline was brought forward for a stop
  Error err;
  while (!data.empty()) {
    if (closed_.load()) {
      err = ClosedError("write", name_);
      break;
    }
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w >= 0) {
      if (w > 0) started = true;
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The reader is not keeping up: only now may a stop end the write, and only while it
      // has not begun.
      if (!started && stop != nullptr && stop->Raised()) {
        err = Error::Wrap(fmt::format("write {}: {}", name_, ErrWriteStopped.Message()), {ErrWriteStopped});
        break;
      }
      if (started && graced && !grace_applied && stop->Raised()) {
        // A message once begun is finished, but a stopped writer waits only the grace for it.
        grace_applied = true;
        const int64_t now = MonoNowNs();
        if (stopped_grace_ns < deadline_ns - now) deadline_ns = now + std::max<int64_t>(stopped_grace_ns, 0);
      }
      const bool watch_stop = !started || (graced && !grace_applied);
      if (watch_stop && stop != nullptr && stop_fd < 0) {
        stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd >= 0) on_stop = stop->OnRaise([stop_fd] { Wake(stop_fd); });
      }
      const Room r = PollForRoom(fd_, wake_, watch_stop ? stop_fd : -1, deadline_ns);
      if (r == Room::kClosed) {
        err = ClosedError("write", name_);
      } else if (r == Room::kTimedOut) {
        err = Error::Wrap(fmt::format("write {}: {}", name_, ErrWriteTimeout.Message()), {ErrWriteTimeout});
      }
      if (err) break;
      continue;  // after a stop the write is tried once more, then ended above
    }
    const int e = errno;
    if (e == EPIPE && !was_pending) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    err = OpError("write", name_, e);
    break;
  }
  on_stop.Reset();
  if (stop_fd >= 0) ::close(stop_fd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

void PipeWriter::Close() {
  if (closed_.exchange(true)) return;
  Wake(wake_);
  std::lock_guard<std::mutex> lock(mu_);
  ::close(fd_);
  fd_ = -1;
}

// ---- child ------------------------------------------------------------------------------------

Result<std::unique_ptr<Child>> Child::Start(const Options& opts) {
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::FromErrno(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error::FromErrno(e);
  }
  int devnull = -1;
  if (opts.on_stderr) {
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int e = errno;
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return Error::FromErrno(e);
    }
  } else {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], devnull}) {
      if (fd >= 0) ::close(fd);
    }
  };

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, opts.on_stderr ? err[1] : devnull, 2);
  // Whatever another part of the engine opened without O_CLOEXEC stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_store;
  argv_store.push_back(opts.path);
  for (const std::string& a : opts.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, opts.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return Error::Wrap(fmt::format("fork/exec {}: {}", opts.path, ErrnoText(rc)), {Error::FromErrno(rc)});
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  // The child is not reaped before Wait, so its pid cannot be reused before this succeeds.
  c->pidfd_ = PidfdOpen(pid);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (devnull >= 0) ::close(devnull);
  c->stdin_ = std::make_unique<PipeWriter>(in[1], "|1");
  c->stdout_ = std::make_unique<PipeReader>(out[0], "|0");
  c->wait_delay_ns_ = opts.wait_delay_ns;
  if (opts.on_stderr) {
    c->on_stderr_ = opts.on_stderr;
    c->stderr_ = std::make_unique<PipeReader>(err[0], "|2");
    c->stderr_thread_ = std::thread([p = c.get()] { p->CopyStderr(); });
  } else {
    c->stderr_done_.Raise();
  }
  return c;
}

void Child::CopyStderr() {
  char buf[4096];
  for (;;) {
    Result<size_t> n = stderr_->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    on_stderr_(std::string_view(buf, *n));
  }
  stderr_done_.Raise();
}

Child::~Child() {
  if (!waited_.load()) {
    (void)Kill();
    (void)Wait();
  }
  if (stderr_thread_.joinable()) {
    if (stderr_) stderr_->Close();
    stderr_thread_.join();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

Error Child::Kill() {
  if (waited_.load()) return Error::New("os: process already finished");
  int rc = pidfd_ >= 0 ? PidfdSendSignal(pidfd_, SIGKILL) : -1;
  if (pidfd_ < 0) {
    // Without pidfds (an old kernel) the pid itself is the only handle; it is still ours, as
    // nobody reaps it but Wait.
    rc = ::kill(pid_, SIGKILL);
  }
  if (rc != 0) {
    if (errno == ESRCH) return Error::New("os: process already finished");
    return Error::Wrap(fmt::format("os: {}", ErrnoText(errno)), {Error::FromErrno(errno)});
  }
  return {};
}

Error Child::Wait() {
  std::lock_guard<std::mutex> lock(wait_mu_);
  if (waited_.load()) return wait_err_;
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    wait_err_ = Error::Wrap(fmt::format("wait: {}", ErrnoText(errno)), {Error::FromErrno(errno)});
  } else if (!(info.si_code == CLD_EXITED && info.si_status == 0)) {
    wait_err_ = Error::New(ExitText(info.si_code, info.si_status));
  }
  // Standard error gets the wait delay to reach its end, then its pipe is closed.
  if (!stderr_done_.WaitForNs(wait_delay_ns_) && stderr_) stderr_->Close();
  stdout_->Close();
  waited_.store(true);
  return wait_err_;
}

void Child::AwaitExit() {
  if (waited_.load()) return;
  if (pidfd_ >= 0) {
    // A pidfd reads as ready once the process has ended, reaped or not.
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace tapmill::common
