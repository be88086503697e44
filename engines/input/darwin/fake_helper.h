// Test support: an input helper that lives inside the test process. Each launch makes a FakeProc
// whose "helper" is a thread on the far side of two real pipes, driven by a script the test
// sets; the backend talks to it exactly as to a helper process.
//
// Thread safety: every method is safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/subprocess.h"
#include "common/sync.h"
#include "common/time.h"
#include "engines/input/darwin/conn.h"
#include "engines/input/darwin/launch.h"

namespace tapmill::darwin {

class FakeHelper;

// One fake helper process.
class FakeProc final : public Proc {
 public:
  FakeProc(FakeHelper& owner, int64_t pid);
  ~FakeProc() override;

  common::Error Kill() override;
  int64_t PID() override { return pid_; }
  common::PipeWriter& Stdin() override { return *engine_in_; }
  common::PipeReader& Stdout() override { return *engine_out_; }
  common::Error Wait() override;
  void AwaitExit() override { exited_.Wait(); }

  // The helper's side: writes one line (a line feed is added) to the engine.
  void Write(std::string_view line);
  // Writes bytes as they are.
  void WriteRaw(std::string_view bytes);
  // Ends the process as if it exited with `status` (0: a clean exit).
  void Exit(int status);
  // Replies {"id":<id>, ...fields} where `fields` is JSON member text (may be empty).
  void Reply(uint64_t id, std::string_view fields = "");
  bool Exited() const { return exited_.Raised(); }
  int64_t Requests() const { return requests_.load(); }

 private:
  friend class FakeHelper;
  void Run();
  void End(std::string status);

  FakeHelper& owner_;
  const int64_t pid_;
  std::unique_ptr<common::PipeWriter> engine_in_;   // engine -> helper
  std::unique_ptr<common::PipeReader> helper_in_;
  std::unique_ptr<common::PipeWriter> helper_out_;  // helper -> engine
  std::unique_ptr<common::PipeReader> engine_out_;
  std::mutex end_mu_;
  bool ending_ = false;  // guarded by end_mu_
  std::string status_;  // guarded by end_mu_; empty for a clean exit
  common::StopSignal exited_;
  std::atomic<int64_t> requests_{0};
  std::thread thread_;
};

// The script and the record of every fake helper process one test launches.
class FakeHelper {
 public:
  // One request as the fake received it.
  struct Request {
    int64_t proc = 0;  // which launch (1, 2, ...)
    std::string op;
    std::optional<uint64_t> id;
    std::string line;
    common::Time at;  // the wall-clock time the fake read the line
  };

  // What every new process does, read at launch (set before launching).
  struct Script {
    bool hello = true;
    int64_t proto = 1;
    std::string version = "1.2.0";
    std::string keymap;  // empty: the engine's own hash
    std::vector<std::string> caps = {"sched", "grab"};
    std::string hello_extra;  // more members of the hello, JSON member text
    int exit_after_hello = -1;  // 0 or more: exit with that status right after the hello
    bool answer_ping = true;
    bool obey_quit = true;  // false: ignore quit and the end of input (must be killed)
    // Answers a request; return false to fall back to the default answer. Runs on the process's
    // thread.
    std::function<bool(FakeProc&, const Request&, const common::json::Value&)> on_request;
  };

  FakeHelper();
  ~FakeHelper();

  // Sets the script for later launches.
  void SetScript(Script s);
  // A launcher that starts a new fake process per call; `fail` launches fail first when set.
  Launcher MakeLauncher();
  void FailLaunches(int n) { fail_launches_.store(n); }

  int64_t Launches() const { return launches_.load(); }
  // The process of launch n (1-based), or null.
  std::shared_ptr<FakeProc> Proc(int64_t n);
  std::shared_ptr<FakeProc> Latest();

  std::vector<Request> Requests();
  // Waits (real time, generous) until a request with `op` arrived at process `proc` (0: any);
  // the index of the first such request after `from`, or -1.
  int WaitFor(std::string_view op, int64_t proc = 0, size_t from = 0, int64_t timeout_ns = 10'000'000'000);
  // Waits until `n` processes were launched.
  bool WaitLaunches(int64_t n, int64_t timeout_ns = 10'000'000'000);
  // Launch times (monotonic ns).
  std::vector<int64_t> LaunchTimes();

 private:
  friend class FakeProc;
  void Record(Request r);
  bool Handle(FakeProc& p, const Request& r, const common::json::Value& v);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;                                  // guarded by mu_
  std::vector<std::shared_ptr<FakeProc>> procs_;   // guarded by mu_
  std::vector<Request> requests_;                  // guarded by mu_
  std::vector<int64_t> launch_times_;              // guarded by mu_
  std::atomic<int64_t> launches_{0};
  std::atomic<int> fail_launches_{0};
};

}  // namespace tapmill::darwin
