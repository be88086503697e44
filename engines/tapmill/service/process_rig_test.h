// The rig of the engine program's process tests: the engine as a child with pipes on its three
// standard streams, a temporary folder, and readers for its JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

extern char** environ;

namespace tapmill::service {
namespace {

const std::string kEngine = std::string(TAPMILL_BIN_DIR) + "/tapmilld";
const std::string kHelper = std::string(TAPMILL_BIN_DIR) + "/qv-tapmill-input";

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/tapmilld-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
};

// Where the child's standard output goes.
enum class Stdout {
  kPipe,        // a pipe the test reads
  kClosedPipe,  // a pipe whose reading end is closed before the child writes: EPIPE
  kDevFull,     // /dev/full: every write fails with ENOSPC
};

// The engine program as a child with pipes on its three standard streams.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
       Stdout how = Stdout::kPipe) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int full = -1;
    if (how == Stdout::kDevFull) {
      full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      EXPECT_GE(full, 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, full >= 0 ? full : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{kEngine};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("CLICKER_DATA");
    all.erase("CLICKER_INPUT_HELPER");
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_s;
    for (auto& [k, v] : all) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kEngine.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (full >= 0) ::close(full);
    if (how == Stdout::kClosedPipe) {
      // The child holds the only writing end and no reading end is left: its writes fail.
      ::close(out[0]);
      out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    err_reader_ = std::thread([this] { err_text_ = ReadAll(err_); });
  }
  ~Proc() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line of standard output; empty at its end, or once `deadline` (steady clock) passes.
  std::string Line(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd pfd{out_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return "";
      }
      char b[65536];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Calls `method` and answers the reply line; events met on the way are kept.
  std::string Call(const std::string& method, const std::string& params = "") {
    int id = ++next_id_;
    std::string req = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) req += R"(,"params":)" + params;
    Send(req + "}");
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      std::string l = Line();
      if (l.empty()) return "";
      if (l.rfind(prefix, 0) == 0) return l;
      events_.push_back(l);
    }
  }
  // Waits for the event `name`; answers its line (empty at the end of output, or when `within`
  // is given and passes first).
  std::string Event(const std::string& name, std::optional<std::chrono::milliseconds> within = std::nullopt) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (within) deadline = std::chrono::steady_clock::now() + *within;
    const std::string prefix = R"({"event":")" + name + "\"";
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].rfind(prefix, 0) == 0) {
        std::string l = events_[i];
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
        return l;
      }
    }
    for (;;) {
      std::string l = Line(deadline);
      if (l.empty() || l.rfind(prefix, 0) == 0) return l;
    }
  }
  // The stdout text remaining until the end.
  std::string RestOfOutput() { return buf_ + ReadAll(out_); }
  int Wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    if (err_reader_.joinable()) err_reader_.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The exit status once the child has ended within `limit`; nullopt while it still runs.
  std::optional<int> WaitAtMost(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        waited_ = true;
        if (err_reader_.joinable()) err_reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& Stderr() const { return err_text_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string buf_;
  std::string err_text_;
  std::thread err_reader_;
  int next_id_ = 0;
  std::vector<std::string> events_;
};

struct Ran {
  int status;
  std::string out, err;
};

Ran RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
            Stdout how = Stdout::kPipe) {
  Proc p(args, env, how);
  p.CloseInput();
  std::string out = p.RestOfOutput();
  int st = p.Wait();
  return {st, out, p.Stderr()};
}

// The member `name` of the reply's result or error as compact JSON.
std::string Member(const std::string& line, const std::string& path) {
  auto doc = common::json::Document::Parse(line);
  if (!doc.ok()) return "<not JSON: " + line + ">";
  common::json::Value v = doc->Root();
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (v.IsArray() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos) {
      const size_t i = std::stoul(key);
      if (i >= v.Size()) return "<missing>";
      v = v.At(i);
    } else {
      v = v.Find(key);
    }
    if (v.IsMissing()) return "<missing>";
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v.IsNull()) return "null";
  common::json::RawJSON raw;
  if (common::json::Decode(v, raw)) return "<?>";
  return raw.text;
}

// Makes the data folder `dir` (mode 0700) holding a profiles.json with the text `profiles`.
void MakeDataFolder(const std::string& dir, const std::string& profiles) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  std::ofstream(dir + "/profiles.json") << profiles;
}

// The profiles.json text of one clicker profile "Demo" (id d1): `count` left clicks every `ms` ms
// at (x, y).
std::string DemoProfile(int count, int ms, int x = 10, int y = 10) {
  return R"([{"id":"d1","name":"Demo","kind":"clicker","clicker":{"intervalMillis":)" + std::to_string(ms) +
         R"(,"repeatMode":"times","repeatCount":)" + std::to_string(count) + R"(,"cursorMode":"fixed","fixedX":)" +
         std::to_string(x) + R"(,"fixedY":)" + std::to_string(y) + "}}]";
}

bool SkipWithoutProgram() { return ::access(kEngine.c_str(), X_OK) != 0; }

}  // namespace
}  // namespace tapmill::service
