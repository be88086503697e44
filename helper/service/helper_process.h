// A helper process over pipes for the process-level tests: start the built helper and talk to it
// as the engine does. Test-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"

extern char** environ;

namespace tapmill::helper::service::testing {

namespace json = tapmill::common::json;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be slow and busy.
constexpr auto kLineWait = std::chrono::seconds(10);

inline std::string HelperPath() { return std::string(TAPMILL_BIN_DIR) + "/qv-tapmill-input"; }

// One helper process with its three standard streams as pipes.
class Helper {
 public:
  // With `output_closed`, the reading end of the helper's standard output is closed before the
  // helper starts, so every write to it fails (and raises SIGPIPE, which the helper starts with at
  // its default action).
  explicit Helper(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                  bool output_closed = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (output_closed) {
      close(out[0]);
      out[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t pipe_default;
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_default);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string path = HelperPath();
    std::vector<char*> argv{path.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.rfind("TAPMILL_SIM_", 0) == 0) continue;
      env_store.push_back(kv);
    }
    for (const std::string& e : env) env_store.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0) << "cannot start " << path;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~Helper() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }

  void Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void Send(const std::string& line) { Write(line + "\n"); }
  void CloseOutput() {
    close(out_);
    out_ = -1;
  }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }

  // The next line on standard output; nothing at end of output or after the wait.
  std::optional<std::string> Line(std::chrono::milliseconds wait = kLineWait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Lines up to and including the first one that contains `needle`.
  std::vector<std::string> LinesUntil(const std::string& needle) {
    std::vector<std::string> lines;
    while (auto l = Line()) {
      lines.push_back(*l);
      if (l->find(needle) != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no line containing " << needle;
    return lines;
  }

  // Reads the hello and the front line that follows it.
  std::string Hello() {
    std::optional<std::string> hello = Line();
    EXPECT_TRUE(hello.has_value());
    std::optional<std::string> front = Line();
    EXPECT_TRUE(front && front->rfind("{\"ev\":\"front\"", 0) == 0) << front.value_or("");
    return hello.value_or("");
  }

  // All remaining standard output until the helper closes it.
  std::string Rest() {
    std::string all;
    while (auto l = Line()) all += *l + "\n";
    return all;
  }

  std::string Stderr() {
    std::string all;
    char chunk[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }

  // The exit status, or -1 when the process did not exit normally in time.
  int Wait(std::chrono::seconds wait = std::chrono::seconds(20)) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
};

// The keys of a JSON object line, in order.
inline std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  auto doc = json::Document::Parse(line);
  EXPECT_TRUE(doc.ok()) << line;
  if (!doc.ok()) return keys;
  json::Value root = doc->Root();
  for (size_t i = 0; i < root.Size(); ++i) keys.emplace_back(root.MemberAt(i).name);
  return keys;
}


// A temporary file path for a journal or desktop file, removed with the object.
struct TempFile {
  std::string path;
  TempFile() {
    char p[] = "/tmp/tapmill-test-XXXXXX";
    int fd = mkstemp(p);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path = p;
  }
  ~TempFile() { unlink(path.c_str()); }
  std::string Read() const {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }
  void Write(const std::string& text) const {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
};

}  // namespace tapmill::helper::service::testing
