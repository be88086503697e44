#include "engines/internal/engine/service_mode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/time.h"
#include "engines/internal/engine/app_watch.h"
#include "engines/internal/ipc/listen.h"
#include "engines/internal/svc/app_watch.h"
#include "engines/internal/svc/service.h"

namespace tapmill::engine {
namespace {

using internal::WriteFd;

// The word after the first "--name" that has one, or the rest of the first "--name=word".
std::string OptionValue(const std::vector<std::string>& words, const std::string& name) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name && i + 1 < words.size()) return words[i + 1];
    if (words[i].starts_with(name + "=")) return words[i].substr(name.size() + 1);
  }
  return "";
}

int AdminStatus(const common::Error& e) { return common::Is(e, svc::ErrNotAdmin) ? 77 : 1; }

int64_t NowMs() {
  common::Time t = common::NowUTC();
  return t.unix_sec * 1000 + t.nsec / 1'000'000;
}

std::string ProgramName(const svc::Host& host) {
  auto self = host.self_path();
  if (!self.ok()) return "tapmilld";
  return self->substr(self->find_last_of('/') + 1);
}

int ServiceRun(const App& app, const PrintFunc& log, const svc::Host& host, int64_t first_check_ns) {
  const svc::Paths paths = svc::PathsFor(host, app.Spec);
  auto warning = svc::PrepareDataDir(host, app.Spec);
  if (!warning.ok()) {
    log(fmt::format("data folder {} cannot be secured, not starting: {}", paths.data_dir, warning.error()));
    return 1;
  }
  // The service manager sends standard output and error to the log; there is no stream to switch to.
  if (common::Error e = svc::LogWriter(host, app.Spec)) log(fmt::format("open the service log {}: {}", paths.log, e));
  if (!warning->empty()) log(fmt::format("warning: {}", *warning));

  std::atomic<bool> retire_requested{false};
  int status = 0;
  common::Error err = svc::RunUntilSignal([&](const common::StopSignal& ctx) -> common::Error {
    common::StopSignal serving = ctx.Child();
    AppReports reports(host, app.Spec, log);
    std::thread watch;
    try {
      watch = std::thread([&] {
        WatchApp(
            serving, [&](int64_t now) { return svc::CheckApp(host, now, reports.Connected(), app.Spec); }, log,
            [&] {
              retire_requested.store(true);
              serving.Raise();
            },
            first_check_ns);
      });
    } catch (const std::system_error&) {
      return common::Error::New("cannot start a thread for the app watch");
    }
    status = ServeService(
        log, serving, [&](rpc::Server& s) { reports.Configure(s); }, app, host, [&] { reports.Release(); });
    serving.Raise();
    watch.join();
    if (status != 0) return common::Error::New("engine stopped with an error");
    return {};
  });
  if (err) {
    log(fmt::format("service: {}", err));
    return 1;
  }
  if (retire_requested.load()) {
    return RetireService(
        log, [&](int64_t at) { return svc::PostponeRetire(host, at, app.Spec); },
        [&] { return svc::Retire(host, app.Spec); }, app.Cleanup, paths.data_dir, NowMs);
  }
  return status;
}

}  // namespace

int ServeService(const PrintFunc& log, const common::StopSignal& ctx, const std::function<void(rpc::Server&)>& configure,
                 const App& app, const svc::Host& host, const std::function<void()>& release) {
  auto server = std::make_unique<rpc::Server>();
  server->Log = log;
  const std::string name = app.Name;
  server->Info = internal::ServerInfo(name, "service");
  server->OnShutdown = [ctx] { ctx.Raise(); };
  // Read afresh at every authentication step, so a new install's token counts at once.
  server->Token = [&host, spec = app.Spec] { return svc::ReadToken(host, spec); };
  server->PeerPID = [](int fd) { return ipc::PeerPID(fd); };
  if (configure) configure(*server);

  Shutdown shutdown;
  if (app.Setup) {
    auto r = app.Setup(ctx, *server, Mode::kService);
    if (!r.ok()) {
      if (log) log(fmt::format("setup: {}", r.error()));
      ctx.Raise();
      if (release) release();
      return 1;
    }
    shutdown = std::move(*r);
  }
  int status = 0;
  const std::string path = svc::PathsFor(host, app.Spec).socket;
  auto listener = ipc::Listen(path);
  if (!listener.ok()) {
    if (log) log(fmt::format("listen on {}: {}", path, listener.error()));
    status = 1;
  } else {
    common::StopSignal::Registration closer = ctx.OnRaise([&l = *listener] { l.Close(); });
    if (log) log(fmt::format("{} {} listening on {}", app.Name, kVersion, path));
    common::Error e = server->Serve(listener->fd());
    if (e && !ctx.Raised()) {
      if (log) log(fmt::format("serve: {}", e));
      status = 1;
    }
    closer.Reset();
  }
  if (shutdown) shutdown();
  ctx.Raise();
  if (release) release();
  server.reset();
  return status;
}

int RunServiceVerb(const std::vector<std::string>& args, const App& app, const PrintFunc& log, const svc::Host& host) {
  return RunServiceVerb(args, app, log, host, kAppWatchFirstDelayNs);
}

int RunServiceVerb(const std::vector<std::string>& args, const App& app, const PrintFunc& log, const svc::Host& host,
                   int64_t first_check_ns) {
  if (args.empty()) {
    WriteUsage(2, app);
    return 2;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> opts(args.begin() + 1, args.end());
  if (sub == "run") return ServiceRun(app, log, host, first_check_ns);
  if (sub == "stop") {
    if (common::Error e = svc::Stop(host, app.Spec)) {
      WriteFd(2, fmt::format("stop failed: {}\n", e));
      return AdminStatus(e);
    }
    WriteFd(1, "stopped\n");
    return 0;
  }
  if (sub == "status") {
    svc::QueryResult q = svc::Query(host, app.Spec);
    svc::Paths p = svc::PathsFor(host, app.Spec);
    std::string out;
    common::json::Writer w(out);
    w.BeginObject();
    w.Key("binary");
    w.String(q.binary);
    w.Key("installed");
    w.Bool(q.installed);
    w.Key("running");
    w.Bool(q.running);
    w.Key("socket");
    w.String(p.socket);
    w.Key("token");
    w.String(p.token);
    w.EndObject();
    WriteFd(1, out + "\n");
    return 0;
  }
  if (sub == "install") {
    if (common::Error e = svc::Install(host, OptionValue(opts, "--user"), app.Spec)) {
      WriteFd(2, fmt::format("install failed: {}\n", e));
      return AdminStatus(e);
    }
    auto [recorded, err] = svc::RecordInstalledApp(host, OptionValue(opts, "--app"), app.Spec);
    if (err) {
      WriteFd(2, fmt::format("note: the service cannot keep track of its app: {}\n", err));
    } else if (recorded.empty()) {
      WriteFd(2, "note: the app's location is unknown, so the service stays until it is uninstalled\n");
    }
    WriteFd(1, "installed and started\n");
    return 0;
  }
  if (sub == "uninstall") {
    if (host.euid() != 0) {
      WriteFd(2, fmt::format("uninstall failed: {}\n", svc::ErrNotAdmin));
      return 77;
    }
    common::Error cleanup_err;
    if (app.Cleanup) {
      if (common::Error e = svc::Stop(host, app.Spec)) WriteFd(2, fmt::format("warning: stop the service: {}\n", e));
      FdOutput err_out(2);
      cleanup_err = app.Cleanup(CLILog(err_out));
    }
    bool purge = std::find(opts.begin(), opts.end(), "--purge") != opts.end();
    if (common::Error e = svc::Uninstall(host, purge, app.Spec)) {
      WriteFd(2, fmt::format("uninstall failed: {}\n", e));
      return AdminStatus(e);
    }
    WriteFd(1, "removed\n");
    if (cleanup_err) {
      WriteFd(2, fmt::format("warning: removed, but some changes could not be undone: {} (run \"{} cleanup\" as "
                             "administrator to retry)\n",
                             cleanup_err, ProgramName(host)));
      return 3;
    }
    return 0;
  }
  if (auto it = app.Commands.find("service"); it != app.Commands.end()) return it->second(args);
  WriteFd(2, "unknown command \"service\"\n\n");
  WriteUsage(2, app);
  return 2;
}

}  // namespace tapmill::engine
