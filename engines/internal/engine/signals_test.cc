#include "engines/internal/engine/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tapmill::engine {
namespace {

constexpr int kWaitMs = 30000;  // a safety net against a hung test, never a timing assertion

// Reads one line from `fd`; empty at end of input or after the safety time-out.
std::string ReadLine(int fd) {
  std::string line;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return line;
    char ch;
    if (::read(fd, &ch, 1) != 1) return line;
    if (ch == '\n') return line;
    line.push_back(ch);
  }
}

// Run in a forked child before its body: the shutdown signals and SIGPIPE with their default
// actions, whatever the test runner left ignored (a background job of a non-interactive shell
// starts with SIGINT ignored, nohup ignores SIGHUP), since a watch keeps an ignored signal ignored.
void DefaultDispositions() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
}

// A child process running a serve-mode watch whose lines come back through a pipe. The child
// writes "stopping seen" once its context is cancelled, then waits for the parent's word to stop
// the watch and exit 0.
class WatchedChild {
 public:
  explicit WatchedChild(bool ignore_hangup) {
    int lines[2], go[2];
    EXPECT_EQ(::pipe(lines), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(lines[0]);
      ::close(go[1]);
      DefaultDispositions();
      if (ignore_hangup) ::signal(SIGHUP, SIG_IGN);
      auto watch = WithShutdownSignals(common::StopSignal(), FdPrinter(lines[1]));
      FdPrinter(lines[1])("ready");
      if (!watch->Context().WaitForNs(int64_t{kWaitMs} * 1'000'000)) ::_exit(3);
      char b;
      for (;;) {  // the parent's pacing; poll, so signals reach the watch at once
        struct pollfd p = {go[0], POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        if (::read(go[0], &b, 1) != 1) break;
        FdPrinter(lines[1])("ack");
      }
      watch->Stop();
      ::_exit(0);
    }
    ::close(lines[1]);
    ::close(go[0]);
    lines_ = lines[0];
    go_ = go[1];
    EXPECT_EQ(ReadLine(lines_), "ready");
  }
  ~WatchedChild() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0 && status_ < 0) Wait();
    ::close(lines_);
  }

  void Send(int sig) { ::kill(pid_, sig); }
  std::string Line() { return ReadLine(lines_); }
  // Makes the child print "ack" after every line its watch printed so far has come out.
  std::string Ack() {
    char b = 'a';
    EXPECT_EQ(::write(go_, &b, 1), 1);
    return Line();
  }
  int Wait() {
    if (go_ >= 0) ::close(std::exchange(go_, -1));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int lines_ = -1;
  int go_ = -1;
  int status_ = -1;
};

TEST(ShutdownSignalsTest, Sequences) {
  struct Case {
    std::vector<int> signals;
    std::vector<std::string> lines;
    int status;
  };
  const std::string stop = ": stopping (releasing everything the engine holds)";
  const Case cases[] = {
      {{SIGTERM}, {"terminated" + stop}, 0},
      {{SIGTERM, SIGINT}, {"terminated" + stop, "interrupt after terminated: exiting without finishing the cleanup"}, 1},
      {{SIGINT, SIGINT}, {"interrupt" + stop, "interrupt again: exiting without finishing the cleanup"}, 1},
      {{SIGHUP, SIGHUP},
       {"hangup" + stop, "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on"},
       0},
      {{SIGTERM, SIGHUP},
       {"terminated" + stop,
        "hangup after terminated: a hang-up never cuts the cleanup short (a closing terminal sends two); the cleanup goes on"},
       0},
      {{SIGHUP, SIGTERM}, {"hangup" + stop, "terminated after hangup: exiting without finishing the cleanup"}, 1},
      {{SIGHUP, SIGHUP, SIGINT},
       {"hangup" + stop, "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on",
        "interrupt after hangup: exiting without finishing the cleanup"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    WatchedChild child(false);
    for (size_t i = 0; i < c.signals.size(); ++i) {
      child.Send(c.signals[i]);
      EXPECT_EQ(child.Line(), c.lines[i]);
    }
    if (c.status == 0) {
      EXPECT_EQ(child.Ack(), "ack");  // still alive after every line
    }
    EXPECT_EQ(child.Wait(), c.status);
  }
}

TEST(ShutdownSignalsTest, HangupIgnoredAtStartStaysIgnored) {
  WatchedChild child(true);
  child.Send(SIGHUP);
  child.Send(SIGHUP);
  child.Send(SIGTERM);
  // Neither hang-up was seen, not even as the first signal.
  EXPECT_EQ(child.Line(), "terminated: stopping (releasing everything the engine holds)");
  EXPECT_EQ(child.Ack(), "ack");
  EXPECT_EQ(child.Wait(), 0);
}

// Runs `body` in a child process and returns its exit status (128 + signal when killed).
template <class F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    DefaultDispositions();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ShutdownSignalsTest, BrokenPipeNeverEndsTheProcessWhileAWatchLives) {
  int status = InChild([] {
    auto watch = WithShutdownSignals(common::StopSignal(), nullptr);
    int p[2];
    if (::pipe(p) != 0) return 10;
    ::close(p[0]);
    ssize_t n = ::write(p[1], "x", 1);
    int err = errno;
    if (n != -1 || err != EPIPE) return 11;
    ::kill(::getpid(), SIGPIPE);  // sent from outside too
    if (watch->Context().Raised()) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ShutdownSignalsTest, StopRestoresDefaultsAndCancels) {
  int status = InChild([] {
    common::StopSignal parent;
    auto watch = WithShutdownSignals(parent, nullptr);
    struct sigaction sa{};
    ::sigaction(SIGTERM, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) return 10;  // caught while the watch lives
    watch->Stop();
    watch->Stop();  // once only
    if (!watch->Context().Raised()) return 11;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::sigaction(sig, nullptr, &sa);
      if (sa.sa_handler != SIG_DFL) return 12;
    }
    // A cancelled parent cancels a new watch's context too.
    parent.Raise();
    auto second = WithShutdownSignals(parent, nullptr);
    if (!second->Context().Raised()) return 13;
    second.reset();
    ::raise(SIGTERM);  // the default effect again
    return 14;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(ShutdownSignalsTest, TwoWatchesBothSeeASignal) {
  int status = InChild([] {
    auto a = WithShutdownSignals(common::StopSignal(), nullptr);
    auto b = WithCLISignals(common::StopSignal());
    ::kill(::getpid(), SIGTERM);
    if (!a->Context().WaitForNs(int64_t{kWaitMs} * 1'000'000)) return 10;
    if (!b->Context().WaitForNs(int64_t{kWaitMs} * 1'000'000)) return 11;
    b->Release();
    a->Stop();
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// An Output that records what it was given, or fails with a chosen errno.
class FakeOutput : public Output {
 public:
  explicit FakeOutput(int fail_errno = 0) : fail_errno_(fail_errno) {}
  common::Error Write(std::string_view data) override {
    if (fail_errno_ != 0) return common::Errorf("write: {}", common::Error::FromErrno(fail_errno_));
    text += data;
    return {};
  }
  std::string text;

 private:
  int fail_errno_;
};

TEST(CLISignalsTest, BrokenPipeCancelsTheTool) {
  int status = InChild([] {
    auto cli = WithCLISignals(common::StopSignal());
    int p[2];
    if (::pipe(p) != 0) return 10;
    ::close(p[0]);
    FdOutput fd_out(p[1]);
    CLIOutput out(fd_out, *cli);
    common::Error err = out.Write("result\n");
    if (!err || err.Errno() != EPIPE) return 11;
    if (!cli->BrokenPipe() || !cli->Context().Raised()) return 12;
    cli->Release();
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(CLISignalsTest, OtherWriteErrorsAreOnlyPassedOn) {
  auto cli = WithCLISignals(common::StopSignal());
  FakeOutput failing(ENOSPC);
  CLIOutput out(failing, *cli);
  common::Error err = out.Write("x");
  EXPECT_EQ(err.Errno(), ENOSPC);
  EXPECT_FALSE(cli->BrokenPipe());
  EXPECT_FALSE(cli->Context().Raised());
  FakeOutput ok;
  CLIOutput out2(ok, *cli);
  EXPECT_TRUE(out2.Write("abc").ok());
  EXPECT_EQ(ok.text, "abc");
  cli->Release();
  EXPECT_TRUE(cli->Context().Raised());
}

TEST(CLILogTest, DropsDebugAndPrefixesTheLevel) {
  FakeOutput out;
  common::LogFunc log = CLILog(out);
  log(common::Level::kDebug, "hidden");
  log(common::Level::kInfo, "started");
  log(common::Level::kWarn, "careful");
  log(common::Level::kError, "failed: x");
  EXPECT_EQ(out.text, "info: started\nwarn: careful\nerror: failed: x\n");
}

TEST(ChildSignalsTest, SpawnedChildStartsWithOrdinaryDispositions) {
  int status = InChild([] {
    // What a spawning thread of the engine may carry: SIGPIPE blocked and ignored.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

    int p[2];
    if (::pipe(p) != 0) return 10;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (SetChildSignals(&attr) != 0) return 11;
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/cat", &fa, &attr, argv, environ) != 0) return 12;
    ::close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    int st;
    ::waitpid(pid, &st, 0);
    auto field = [&](const std::string& name) {
      size_t at = text.find("\n" + name + ":\t");
      if (at == std::string::npos) return std::string("?");
      at += name.size() + 3;
      return text.substr(at, text.find('\n', at) - at);
    };
    if (field("SigBlk") != "0000000000000000") return 13;
    unsigned long long ignored = std::strtoull(field("SigIgn").c_str(), nullptr, 16);
    if (ignored & (1ull << (SIGPIPE - 1))) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SignalNameTest, ShortDescriptions) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
}

}  // namespace
}  // namespace tapmill::engine
