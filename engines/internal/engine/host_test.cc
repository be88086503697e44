#include "engines/internal/engine/host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace tapmill::engine {
namespace {

// Serving ends with its input; from the watch's stop to the process's exit the second hang-up of
// a closing terminal must not end the process by the signal. The child sends itself hang-ups
// right after serving has returned (the watch is gone by then), exactly in that window.
TEST(ServeShutdown, AHangupAfterTheWatchHasStoppedNeverEndsTheProcess) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(10);
    ::close(in[1]);  // the end of input at once: serving shuts down
    App app;
    app.Name = "test";
    if (ServeFds(nullptr, in[0], out[1], app) != 0) ::_exit(11);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGHUP);
    // A child started now still gets the default effect of a hang-up: it is not ignored.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t sleeper = -1;
    if (posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ) != 0) ::_exit(12);
    ::kill(sleeper, SIGHUP);
    int status = 0;
    if (::waitpid(sleeper, &status, 0) != sleeper) ::_exit(13);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGHUP) ::_exit(14);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tapmill::engine
