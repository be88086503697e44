// Signal handling of the engine program: the shutdown-signal watch of serve mode, its silent twin
// for the command-line tools with an output wrapper that notices a broken pipe, the tools' log
// callback, and what a spawner needs so children start with ordinary signal dispositions.
//
// Shutdown signals are SIGINT, SIGTERM and SIGHUP. A watch catches only those that were not
// ignored when it was made (a hang-up ignored under a no-hang-up wrapper stays ignored). The first
// caught signal cancels the watch's context; a second SIGINT or SIGTERM ends the process at once
// with status 1; a second hang-up never does (a closing terminal sends two). While a watch lives,
// SIGPIPE is caught and ignored, so a write to a closed pipe fails with EPIPE instead of ending the
// process.
//
// Signals are caught by real handlers (SA_RESTART) that only write the signal's number to a
// pipe; a thread of the watch does the rest. Handlers, unlike an ignored disposition, are reset
// by exec, so children never inherit what a watch sets up.
//
// Thread safety: every function and method here is safe for concurrent use. Several watches may
// live at once; each sees every signal it catches.
#pragma once

#include <spawn.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/log.h"
#include "common/sync.h"

namespace tapmill::engine {

// Prints one log line (given without its line feed). A watch may end the process right after a
// print returns, so the line must be out by then, written with one write(2) and no lock that a
// stuck thread could hold.
using PrintFunc = std::function<void(std::string_view line)>;

// A PrintFunc writing each line and a line feed to `fd` with one write(2).
PrintFunc FdPrinter(int fd);

// From now until the process ends, a hang-up never ends it: when no watch catches SIGHUP any more
// (the last one has stopped), a hang-up is caught and dropped. A hang-up ignored now stays
// ignored. Serve mode calls it when its shutdown is under way, so that the second hang-up of a
// closing terminal cannot kill the process between the watch's stop and its exit. Children still
// start with the default effect: exec resets a handler.
void HoldHangupsUntilExit();

// The platform's short description of a signal: "interrupt", "terminated", "hangup", "broken pipe".
std::string_view SignalName(int sig);

// A shutdown-signal watch. Owned by whoever made it; Stop (or the destructor) ends it.
class SignalWatch {
 public:
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Raised by the first shutdown signal, by Stop, or with the parent.
  const common::StopSignal& Context() const { return ctx_; }

  // Once; later calls do nothing. Stops catching the signals (they get back the disposition they
  // had, their default effect), ends the watch's thread, then cancels the context.
  void Stop();

 private:
  friend std::unique_ptr<SignalWatch> WithShutdownSignals(const common::StopSignal&, PrintFunc);
  friend class CLISignals;
  SignalWatch(const common::StopSignal& parent, PrintFunc print);
  void Run();
  void OnShutdownSignal(int sig);

  common::StopSignal ctx_;
  PrintFunc print_;
  int slot_ = -1;
  int pipe_r_ = -1;
  int pipe_w_ = -1;
  int stop_fd_ = -1;
  unsigned subscribed_ = 0;  // bit per signal number
  int first_ = 0;            // the first shutdown signal seen; the watch thread's own
  std::once_flag once_;
  std::jthread thread_;
};

// The serve-mode watch: a context derived from `parent` that the first shutdown signal cancels.
// `print` receives the watch's lines; without it the watch prints nothing.
std::unique_ptr<SignalWatch> WithShutdownSignals(const common::StopSignal& parent, PrintFunc print);

// The command-line tools' watch: the same rules, no lines, and a flag for a broken output pipe.
class CLISignals {
 public:
  const common::StopSignal& Context() const { return watch_->Context(); }
  // Once: the same as SignalWatch::Stop.
  void Release() { watch_->Stop(); }
  // True once a wrapped output stream hit a broken pipe.
  bool BrokenPipe() const { return broken_.load(); }

 private:
  friend std::unique_ptr<CLISignals> WithCLISignals(const common::StopSignal&);
  friend class CLIOutput;
  explicit CLISignals(std::unique_ptr<SignalWatch> w) : watch_(std::move(w)) {}
  std::unique_ptr<SignalWatch> watch_;
  std::atomic<bool> broken_{false};
};

std::unique_ptr<CLISignals> WithCLISignals(const common::StopSignal& parent);

// A byte stream the command-line tools write results and messages to.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `data` or fails; the error keeps the errno (EPIPE for a broken pipe).
  virtual common::Error Write(std::string_view data) = 0;
};

// Output over a file descriptor (not owned). With a `name` ("/dev/stdout", a file's path) a
// failed write is the path error "write <name>: <errno text>", else "write: <errno text>".
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  common::Error Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Passes writes to `w` unchanged; when one fails with a broken pipe it first marks `c` broken and
// cancels its context, so the tool stops its work.
class CLIOutput : public Output {
 public:
  CLIOutput(Output& w, CLISignals& c) : w_(w), c_(c) {}
  common::Error Write(std::string_view data) override;

 private:
  Output& w_;
  CLISignals& c_;
};

// The tools' log callback: drops "debug", writes every other message as "<level>: <text>\n".
common::LogFunc CLILog(Output& stream);

// For posix_spawn: an empty signal mask and the default action for SIGPIPE in the child, whatever
// the spawning thread blocks and whatever the engine inherited. Returns 0 or an error number.
int SetChildSignals(posix_spawnattr_t* attr);

}  // namespace tapmill::engine
