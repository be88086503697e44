#include "engines/input/darwin/fake_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/time.h"
#include "engines/input/darwin/keys.h"

namespace tapmill::darwin {

namespace json = common::json;

FakeProc::FakeProc(FakeHelper& owner, int64_t pid) : owner_(owner), pid_(pid) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  helper_in_ = std::make_unique<common::PipeReader>(in[0], "|0");
  engine_in_ = std::make_unique<common::PipeWriter>(in[1], "|1");
  engine_out_ = std::make_unique<common::PipeReader>(out[0], "|0");
  helper_out_ = std::make_unique<common::PipeWriter>(out[1], "|1");
}

FakeProc::~FakeProc() {
  End("signal: killed");
  if (thread_.joinable()) thread_.join();
}

void FakeProc::End(std::string status) {
  {
    std::lock_guard<std::mutex> lock(end_mu_);
    if (ending_) return;  // the first end wins, as a process ends once
    ending_ = true;
    status_ = std::move(status);
  }
  // A process that ends closes its ends of both pipes.
  helper_in_->Close();
  helper_out_->Close();
  exited_.Raise();
}

common::Error FakeProc::Kill() {
  if (exited_.Raised()) return common::Error::New("os: process already finished");
  End("signal: killed");
  return {};
}

common::Error FakeProc::Wait() {
  exited_.Wait();
  // As a real wait does, the engine's end of the output pipe is closed after the end.
  engine_out_->Close();
  std::lock_guard<std::mutex> lock(end_mu_);
  return status_.empty() ? common::Error() : common::Error::New(status_);
}

void FakeProc::Exit(int status) { End(status == 0 ? "" : fmt::format("exit status {}", status)); }

void FakeProc::Write(std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  (void)helper_out_->Write(l);
}

void FakeProc::WriteRaw(std::string_view bytes) { (void)helper_out_->Write(bytes); }

void FakeProc::Reply(uint64_t id, std::string_view fields) {
  if (fields.empty()) {
    Write(fmt::format(R"({{"id":{}}})", id));
  } else {
    Write(fmt::format(R"({{"id":{},{}}})", id, fields));
  }
}

void FakeProc::Run() {
  FakeHelper::Script s;
  {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    s = owner_.script_;
  }
  if (s.hello) {
    std::string caps;
    for (size_t i = 0; i < s.caps.size(); ++i) caps += fmt::format("{}\"{}\"", i ? "," : "", s.caps[i]);
    Write(fmt::format(R"({{"ev":"hello","v":"{}","proto":{},"name":"qv-tapmill-input","caps":[{}],"pid":{},)"
                      R"("arch":"x86_64","os":"14.5.0","keymap":"{}"{}{}}})",
                      s.version, s.proto, caps, pid_, s.keymap.empty() ? KeymapHash() : s.keymap,
                      s.hello_extra.empty() ? "" : ",", s.hello_extra));
  }
  if (s.exit_after_hello >= 0) {
    Exit(s.exit_after_hello);
    return;
  }
  LineReader lr(*helper_in_, 1 << 20);
  for (;;) {
    auto [line, err] = lr.ReadLine();
    if (!line.empty()) {
      requests_.fetch_add(1);
      common::Result<json::Document> doc = json::Document::Parse(std::string(line));
      if (doc.ok()) {
        json::Value v = doc->Root();
        FakeHelper::Request r;
        r.at = common::NowUTC();
        r.proc = pid_;
        r.op = std::string(v.Find("op").Str());
        if (v.Find("id").IsNumber()) r.id = v.Find("id").Uint64();
        r.line = std::string(line);
        owner_.Record(r);
        if (r.op == "quit" && s.obey_quit) {
          Exit(0);
          return;
        }
        bool handled = s.on_request && s.on_request(*this, r, v);
        if (!handled) {
          if (r.op == "ping" && !s.answer_ping) continue;
          if (r.id) owner_.Handle(*this, r, v);
        }
      }
    }
    if (err) break;
  }
  {
    std::lock_guard<std::mutex> lock(end_mu_);
    if (ending_) return;
  }
  if (s.obey_quit) {
    Exit(0);  // the end of input ends a helper
    return;
  }
  exited_.Wait();  // a helper that ignores the end of its input lives until it is killed
}

FakeHelper::FakeHelper() = default;

FakeHelper::~FakeHelper() {
  std::vector<std::shared_ptr<FakeProc>> procs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    procs.swap(procs_);
  }
  for (auto& p : procs) p->End("signal: killed");
  // A process's thread reads this script and records its requests here: it must be done before
  // this goes, however long the engine's side keeps the process's handle.
  for (auto& p : procs) {
    if (p->thread_.joinable()) p->thread_.join();
  }
}

void FakeHelper::SetScript(Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(s);
}

Launcher FakeHelper::MakeLauncher() {
  return [this]() -> common::Result<std::unique_ptr<darwin::Proc>> {
    if (fail_launches_.load() > 0) {
      fail_launches_.fetch_sub(1);
      return common::Error::New("fork/exec /fake: no such file or directory");
    }
    const int64_t n = launches_.fetch_add(1) + 1;
    auto p = std::make_shared<FakeProc>(*this, n);
    {
      std::lock_guard<std::mutex> lock(mu_);
      procs_.push_back(p);
      launch_times_.push_back(common::MonoNowNs());
    }
    cv_.notify_all();
    p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
    // The backend owns a handle that forwards to the shared process, so the test keeps it too.
    class Handle final : public darwin::Proc {
     public:
      explicit Handle(std::shared_ptr<FakeProc> p) : p_(std::move(p)) {}
      common::Error Kill() override { return p_->Kill(); }
      int64_t PID() override { return p_->PID(); }
      common::PipeWriter& Stdin() override { return p_->Stdin(); }
      common::PipeReader& Stdout() override { return p_->Stdout(); }
      common::Error Wait() override { return p_->Wait(); }
      void AwaitExit() override { p_->AwaitExit(); }

     private:
      std::shared_ptr<FakeProc> p_;
    };
    return std::unique_ptr<darwin::Proc>(std::make_unique<Handle>(p));
  };
}

std::shared_ptr<FakeProc> FakeHelper::Proc(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (n < 1 || n > static_cast<int64_t>(procs_.size())) return nullptr;
  return procs_[static_cast<size_t>(n - 1)];
}

std::shared_ptr<FakeProc> FakeHelper::Latest() {
  std::lock_guard<std::mutex> lock(mu_);
  return procs_.empty() ? nullptr : procs_.back();
}

std::vector<FakeHelper::Request> FakeHelper::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeHelper::Record(Request r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

int FakeHelper::WaitFor(std::string_view op, int64_t proc, size_t from, int64_t timeout_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  int found = -1;
  cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [&] {
    for (size_t i = from; i < requests_.size(); ++i) {
      if (requests_[i].op == op && (proc == 0 || requests_[i].proc == proc)) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeHelper::WaitLaunches(int64_t n, int64_t timeout_ns) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns),
                      [&] { return static_cast<int64_t>(procs_.size()) >= n; });
}

std::vector<int64_t> FakeHelper::LaunchTimes() {
  std::lock_guard<std::mutex> lock(mu_);
  return launch_times_;
}

// The default answers: what a healthy helper over an empty desktop says.
bool FakeHelper::Handle(FakeProc& p, const Request& r, const json::Value& v) {
  const uint64_t id = *r.id;
  if (r.op == "start") {
    p.Reply(id, R"("tap":true)");
  } else if (r.op == "cursor") {
    p.Reply(id, R"("x":10,"y":20)");
  } else if (r.op == "displays") {
    p.Reply(id, R"("displays":[{"id":"0610-a050-00000001","name":"Sim","x":0,"y":0,"w":1440,"h":900,)"
                R"("wpx":2880,"hpx":1800,"scale":2,"widthMm":300,"heightMm":190,"primary":true,"rotation":0}])");
  } else if (r.op == "request") {
    p.Reply(id, R"("granted":true)");
  } else if (r.op == "sched.begin") {
    // The raw uptime clock, as the real helper stamps its sessions: the engine takes it as exact.
    const uint64_t now = common::UptimeRawNs();
    p.Reply(id, fmt::format(R"("sid":1,"t0":{},"now":{},"rt":false,"spin":5000000,"tap":true)", now, now));
  } else if (r.op == "sched.cancel") {
    p.Reply(id, R"("ended":false)");
  } else {
    (void)v;
    p.Reply(id);
  }
  return true;
}

}  // namespace tapmill::darwin
