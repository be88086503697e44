// An engine over a scripted backend, a virtual clock and a private temporary folder, with every
// event and log line it produces captured.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engines/input/inputtest/fake_backend.h"
#include "engines/input/inputtest/fake_remote.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/test_dir_test.h"
#include "engines/tapmill/sched/fake_clock.h"

namespace tapmill::core::testing {

// Collects emitted events and log lines; waits for them without assuming how long they take.
class Sink {
 public:
  struct Ev {
    std::string name;
    std::string data;
  };
  void Emit(std::string_view name, const std::string& data) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), data});
    cv_.notify_all();
  }
  void Log(common::Level l, std::string_view msg) {
    std::lock_guard lock(mu_);
    logs_.push_back(std::string(common::LevelName(l)) + ": " + std::string(msg));
    cv_.notify_all();
  }
  std::vector<Ev> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Ev> Named(const std::string& name) {
    std::vector<Ev> out;
    for (Ev& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits (up to a generous bound) until `n` events named `name` arrived; the last one's data.
  std::string WaitFor(const std::string& name, size_t n = 1) {
    std::unique_lock lock(mu_);
    std::string last;
    bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t c = 0;
      for (Ev& e : events_) {
        if (e.name == name && ++c == n) last = e.data;
      }
      return c >= n;
    });
    EXPECT_TRUE(ok) << "no " << n << " event(s) " << name;
    return last;
  }
  bool HasLog(const std::string& part) {
    for (const std::string& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    logs_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev> events_;
  std::vector<std::string> logs_;
};

inline Options BaseOptions(Sink& sink) {
  Options o;
  o.Emit = [&sink](std::string_view n, const std::string& d) { sink.Emit(n, d); };
  o.Logf = [&sink](common::Level l, std::string_view m) { sink.Log(l, m); };
  o.Now = [] { return common::NowUTC(); };
  return o;
}

struct Rig {
  TempDir dir;
  Sink sink;
  std::shared_ptr<inputtest::FakeBackend> backend = std::make_shared<inputtest::FakeBackend>();
  std::shared_ptr<sched::FakeClock> clock = std::make_shared<sched::FakeClock>(1'000'000'000);
  std::unique_ptr<Engine> engine;

  Options Opts() {
    Options o = BaseOptions(sink);
    o.Backend = backend;
    o.Clock = clock;
    o.Dir = dir.path();
    o.NoScheduler = true;
    o.StatsEvery = 3'600'000'000'000;  // no stats events unless a test asks
    return o;
  }
  Engine& Open(Options o) {
    auto e = Engine::New(std::move(o));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    engine = std::move(*e);
    return *engine;
  }
  Engine& Open() { return Open(Opts()); }
};

}  // namespace tapmill::core::testing
