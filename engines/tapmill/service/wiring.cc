#include "engines/tapmill/service/wiring.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "engines/input/darwin/backend.h"
#include "engines/input/darwin/launch.h"
#include "engines/internal/svc/host.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/service/commands.h"
#include "engines/tapmill/service/helper_remote.h"

namespace tapmill::service {
namespace {

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates `dir` and its missing parents with mode 0700.
common::Error MkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Newf("mkdir {}: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (common::Error e = MkdirAll(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::Error::Path("mkdir", dir, errno);
  return {};
}

}  // namespace

std::string DataDir() {
  if (std::string d = Env("CLICKER_DATA"); !d.empty()) return d;
  if (std::string home = Env("HOME"); !home.empty()) {
    return home + "/Library/Application Support/QV Tapmill/engine";
  }
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  return tmp + "/QV Tapmill/engine";
}

common::Result<std::string> HelperPath() {
  if (std::string p = Env("CLICKER_INPUT_HELPER"); !p.empty()) return p;
  if (auto p = darwin::HelperPath(kHelperName); p.ok()) return *p;
  common::Result<std::string> self = svc::SelfPath();
  if (!self.ok()) return self.error();
  const std::string& exe = *self;
  std::string dir = exe.substr(0, exe.find_last_of('/'));
  for (const char* rel : {"resources/bin/", "../resources/bin/", "../Resources/bin/"}) {
    std::string c = common::CleanPath(dir + "/" + rel + std::string(kHelperName));
    if (IsRegular(c)) return c;
  }
  return common::Errorf("the input helper {} was not found next to {}: {}", kHelperName, exe,
                        common::Error::New("reinstall QV Tapmill"));
}

common::Result<BackendPair> NewBackend(common::LogFunc log) {
  auto path = HelperPath();
  if (!path.ok()) return path.error();
  auto b = darwin::New(*path, log);
  if (!b.ok()) return b.error();
  std::shared_ptr<darwin::Backend> backend(std::move(*b));
  BackendPair out;
  out.remote = std::make_shared<HelperRemote>(*backend);
  out.backend = backend;
  return out;
}

std::function<common::Result<BackendPair>(common::LogFunc)> BackendFactory = NewBackend;

namespace {

// Closes the backend on a task of its own and waits for it at most 5 s.
void CloseBackend(const std::shared_ptr<input::Backend>& b, const common::Logger& log) {
  if (!b) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread([b, done] {
    (void)b->Close();
    done->set_value();
  }).detach();
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    log.Warnf("the input backend did not close within 5 s");
  }
}

// Where engine events go: the server until the engine is closed, then nowhere.
struct EventSink {
  std::shared_mutex mu;
  rpc::Server* server = nullptr;
};

}  // namespace

common::Result<engine::Shutdown> SetupChild(rpc::Server& server, const std::string& dir, common::LogFunc logf) {
  common::Logger log(logf);
  if (common::Error e = MkdirAll(dir)) return e;
  BackendPair be;
  if (auto r = BackendFactory(logf); r.ok()) {
    be = std::move(*r);
  } else {
    log.Errorf("input backend: {}", r.error());
  }
  auto sink = std::make_shared<EventSink>();
  sink->server = &server;
  core::Options o;
  o.Backend = be.backend;
  o.Remote = be.remote;
  o.Dir = dir;
  o.Emit = [sink](std::string_view event, const std::string& data) {
    std::shared_lock lock(sink->mu);
    if (sink->server) sink->server->Broadcast(event, rpc::Any::Json(data));
  };
  o.Logf = logf;
  o.Version = std::string(engine::kVersion);
  auto made = core::Engine::New(std::move(o));
  if (!made.ok()) {
    CloseBackend(be.backend, log);
    return made.error();
  }
  std::shared_ptr<core::Engine> eng(std::move(*made));
  eng->Register(server);
  if (common::Error e = eng->Start()) {
    eng->Close();
    CloseBackend(be.backend, log);
    return e;
  }
  return engine::Shutdown([eng, sink, backend = be.backend, log] {
    eng->Close();
    {
      std::unique_lock lock(sink->mu);
      sink->server = nullptr;
    }
    CloseBackend(backend, log);
  });
}

common::Result<engine::Shutdown> Setup(const common::StopSignal&, rpc::Server& server, engine::Mode mode) {
  input::SetProductName(kProduct);
  rpc::LogFunc print = server.Log;
  common::LogFunc logf = [print](common::Level level, std::string_view text) {
    if (print) print(fmt::format("[{}] {}", common::LevelName(level), text));
  };
  if (mode == engine::Mode::kService) {
    static constexpr std::string_view kNote = "QV Tapmill's engine runs only as the app's child process.";
    server.Handle("status.get", [](const common::StopSignal&, rpc::Conn&, std::string_view) -> common::Result<rpc::Any> {
      return rpc::Any::Json(R"({"mode":"service","note":"QV Tapmill's engine runs only as the app's child process."})");
    });
    common::Logger(logf).Infof("{}", kNote);
    return engine::Shutdown();
  }
  return SetupChild(server, DataDir(), logf);
}

engine::App ProductApp() {
  engine::App app;
  app.Spec = svc::Spec{"qv-tapmill", "com.quorvane.tapmill", "QV Tapmill",
                       "QV Tapmill engine (clicking, key pressing, recording, macros)", {"serve", "--stdio"}};
  app.Name = "QV Tapmill engine";
  app.Usage =
      "\nCommands:\n"
      "  tapmilld bench [--interval 1ms] [--seconds 3] [--json]\n"
      "      Runs the clicker with the null injector (nothing is clicked) and reports clicks per\n"
      "      second and how late each click started: mean, p95, p99 and max (target: p95 ≤ 0.25 ms\n"
      "      at 1 ms intervals on an idle machine).\n"
      "  tapmilld run <profile> [--json]\n"
      "      Runs a saved profile (name or id) until it ends or Ctrl-C; prints the result. The Stop key\n"
      "      and the failsafe keys stop this run and the app's runs alike.\n"
      "  tapmilld profiles [--json]\n"
      "      Lists the saved profiles.\n"
      "  tapmilld history [--limit 20] [--json]\n"
      "      Shows the run history and statistics.\n"
      "  tapmilld import [--prefs <plist>] [--apply] [--json]\n"
      "      Reads the Corvel Tapmill's preferences (default ~/Library/Preferences/com.local.tapmill.plist).\n"
      "      --apply takes them over. It is refused while the app runs, because the app would save its\n"
      "      own settings over them.\n"
      "  tapmilld import --dravle <file.dravle> --out <file.tapreel>\n"
      "      Converts a Corvel Tapmill recording (.dravle v1) to .tapreel v2.";
  app.Setup = Setup;
  app.Commands = Commands();
  return app;
}

}  // namespace tapmill::service
