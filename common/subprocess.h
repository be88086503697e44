// Child processes and the pipes to them.
//
// A child is started with posix_spawn and an argument vector (never through a shell), with an
// empty signal mask, SIGPIPE at its default action, and no descriptor of ours but the three
// standard streams. It is watched through a pidfd, so a kill can never reach another process
// that got a recycled pid, and it is reaped exactly once. Exit texts read as Go writes them:
// "exit status 3", "signal: killed", "signal: aborted (core dumped)".
//
// Pipe ends can be closed from one thread while another is blocked reading or writing them: the
// blocked call returns at once with Go's "file already closed" text.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

namespace tapmill::common {

// Go's text for a signal ("killed", "terminated", "segmentation fault"); "signal N" for others.
std::string GoSignalName(int sig);
// Go's ProcessState text for a waitid result: "exit status N" or "signal: NAME" with
// " (core dumped)" when the child dumped core.
std::string ExitText(int code, int status);

// Matched by a write that a stop signal ended before any of its bytes went out.
extern const Error ErrWriteStopped;
// Matched by a write whose deadline passed while it waited for room.
extern const Error ErrWriteTimeout;

// The read end of a pipe (owned). Safe for concurrent use: one reader at a time, Close from any
// thread.
class PipeReader {
 public:
  // Takes ownership of `fd`; `name` shows in errors as Go shows a pipe ("|0").
  PipeReader(int fd, std::string name);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Up to `n` bytes; 0 at the end of input. After Close: "read |0: file already closed".
  Result<size_t> Read(char* buf, size_t n);
  // Closes the descriptor; a Read blocked in another thread returns at once. Idempotent.
  void Close();

 private:
  std::mutex mu_;  // held by Read while it uses fd_
  bool drained_ = false;  // guarded by mu_: the last read left the pipe empty
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  const std::string name_;
};

// The write end of a pipe (owned). Safe for concurrent use (writes are serialised; a write is
// never interleaved with another).
class PipeWriter {
 public:
  PipeWriter(int fd, std::string name);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `data`. A reader that has gone gives "write |1: broken pipe" (never SIGPIPE);
  // after Close: "write |1: file already closed". A write that has to wait for room gives up when
  // `deadline_ns` (MonoNowNs) passes: "write |1: i/o timeout", with `data` possibly part written.
  // A raised `stop` ends a write that has to wait for room, and only while none of `data` went
  // out ("write |1: operation canceled", matching ErrWriteStopped): a stop never cuts a message
  // and never refuses one the pipe can take at once. Once `stop` is raised, a write already begun
  // waits at most `stopped_grace_ns` more for room (then "i/o timeout" with `data` part written),
  // so a reader that has stopped reading cannot hold a stopped writer for the whole deadline.
  Error Write(std::string_view data, int64_t deadline_ns = kNoDeadline, const StopSignal* stop = nullptr,
              int64_t stopped_grace_ns = kNoDeadline);
  // Closes the descriptor; a Write blocked in another thread returns at once. Idempotent.
  void Close();

 private:
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  const std::string name_;
};

// A started child process. Owned by whoever spawned it; every method is safe for concurrent use.
class Child {
 public:
  struct Options {
    std::string path;               // executed as is; no search, no shell
    std::vector<std::string> args;  // after argv[0], which is `path`
    // The child's standard error, line data as it arrives; called on the copying thread. When
    // empty, standard error goes to /dev/null.
    std::function<void(std::string_view)> on_stderr;
    // After the child ends, how long Wait waits for its standard error to reach EOF before
    // closing the pipe (a grandchild may hold it open).
    int64_t wait_delay_ns = 2'000'000'000;
  };

  // Starts the child with pipes for its standard input and output. Errors are the system's
  // ("fork/exec /p: no such file or directory").
  static Result<std::unique_ptr<Child>> Start(const Options& opts);
  ~Child();  // kills a child that was never waited for, then reaps it

  pid_t Pid() const { return pid_; }
  PipeWriter& Stdin() { return *stdin_; }
  PipeReader& Stdout() { return *stdout_; }

  // SIGKILL through the pidfd. After the child was reaped: "os: process already finished".
  Error Kill();
  // Waits for the child's end once and gives every caller that result: none for exit status 0,
  // else "exit status N" or "signal: NAME". Afterwards it closes the stdout pipe, as Go's Wait
  // does, and the stderr pipe once its copying ended or the wait delay passed.
  Error Wait();
  // Whether Wait has finished.
  bool Waited() const { return waited_.load(); }
  // Waits until the child has ended, without reaping it: Wait still gives the result. Returns at
  // once when it was reaped already. A descendant that still holds the child's pipes does not
  // delay it.
  void AwaitExit();

 private:
  Child() = default;
  void CopyStderr();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::unique_ptr<PipeWriter> stdin_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
  std::function<void(std::string_view)> on_stderr_;
  int64_t wait_delay_ns_ = 0;
  std::thread stderr_thread_;
  StopSignal stderr_done_;
  std::mutex wait_mu_;  // held by the one thread that waits on the system
  std::atomic<bool> waited_{false};
  Error wait_err_;
};

}  // namespace tapmill::common
