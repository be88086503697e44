#include "engines/internal/engine/host.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "engines/internal/engine/service_mode.h"

namespace tapmill::engine {

using internal::WriteFd;

namespace {

std::string UsageText(const App& app) {
  std::string out = fmt::format(
      "{0} {1}\n\nUsage:\n  {2} serve --stdio\n  {2} service run|install --user <uid/SID> [--app <path>]|uninstall "
      "[--purge]|stop|status\n  {2} version\n",
      app.Name, kVersion, app.Spec.Name);
  if (!app.Usage.empty()) out += app.Usage + "\n";
  return out;
}

}  // namespace

PrintFunc HostLogger() {
  PrintFunc to_stderr = FdPrinter(2);
  return [to_stderr](std::string_view line) {
    struct timeval tv{};
    ::gettimeofday(&tv, nullptr);
    struct tm tm{};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    to_stderr(fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec), line));
  };
}

void WriteUsage(int fd, const App& app) { WriteFd(fd, UsageText(app)); }

namespace {

// What request tasks that serving did not wait for still use: their server and the product's
// setup (its shutdown operation owns what the handlers reach). Kept until the process ends.
struct LeftRunning {
  std::mutex mu;
  std::vector<std::unique_ptr<rpc::Server>> servers;
  std::vector<Shutdown> setups;
  std::atomic<bool> any{false};
};

LeftRunning& Left() {
  static LeftRunning* left = new LeftRunning;  // never destroyed: tasks may outlive every static
  return *left;
}

int ServeImpl(const PrintFunc& log, Mode mode, const common::StopSignal* outer,
              const std::function<void(rpc::Server&)>& configure, const App& app, int in_fd, int out_fd) {
  common::StopSignal serving = outer ? outer->Child() : common::StopSignal();
  if (mode == Mode::kService) return ServeService(log, serving, configure, app, svc::DefaultHost());
  std::unique_ptr<SignalWatch> watch = WithShutdownSignals(serving, log);
  const common::StopSignal& ctx = watch->Context();

  auto server = std::make_unique<rpc::Server>();
  server->Log = log;
  const std::string name = app.Name;
  server->Info = internal::ServerInfo(name, "child");
  // Only cancels (raising twice is harmless): it runs on the reader or on the server's pool, and
  // the server is destroyed below, never from here.
  server->OnShutdown = [serving] { serving.Raise(); };
  if (configure) configure(*server);

  Shutdown shutdown;
  if (app.Setup) {
    auto r = app.Setup(ctx, *server, mode);
    if (!r.ok()) {
      if (log) log(fmt::format("setup: {}", r.error()));
      HoldHangupsUntilExit();
      watch->Stop();
      serving.Raise();
      return 1;
    }
    shutdown = std::move(*r);
  }

  std::thread conn([&server, in_fd, out_fd] { server->ServeConn(in_fd, out_fd, nullptr, true); });
  ctx.Wait();

  if (shutdown) shutdown();
  // The process is on its way out: from the watch's stop to the exit a hang-up (a closing
  // terminal sends two) must not end it by the signal either.
  HoldHangupsUntilExit();
  watch->Stop();
  serving.Raise();
  // Closes the connection (its reader wakes at once). Request tasks still running are not waited
  // for: one may take many seconds (a benchmark), and the cleanup is done.
  server->CloseConnections();
  conn.join();
  if (server->RequestsRunning()) {
    LeftRunning& left = Left();
    std::lock_guard lock(left.mu);
    left.servers.push_back(std::move(server));
    left.setups.push_back(std::move(shutdown));
    left.any = true;
    return 0;
  }
  server.reset();
  return 0;
}

}  // namespace

int Serve(const PrintFunc& log, Mode mode, const common::StopSignal* outer,
          const std::function<void(rpc::Server&)>& configure, const App& app) {
  return ServeImpl(log, mode, outer, configure, app, 0, 1);
}

int ServeFds(const PrintFunc& log, int in_fd, int out_fd, const App& app) {
  return ServeImpl(log, Mode::kChild, nullptr, nullptr, app, in_fd, out_fd);
}

int Run(const std::vector<std::string>& args, const App& app) {
  PrintFunc log = HostLogger();
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    WriteUsage(1, app);
    return 0;
  }
  const std::string& verb = args[0];
  if (verb == "-v" || verb == "version" || verb == "--version") {
    WriteFd(1, fmt::format("{} {} ({}/{})\n", app.Name, kVersion, kOS, kArch));
    return 0;
  }
  if (verb == "serve") return Serve(log, Mode::kChild, nullptr, nullptr, app);
  if (verb == "service") {
    return RunServiceVerb(std::vector<std::string>(args.begin() + 1, args.end()), app, log, svc::DefaultHost());
  }
  auto it = app.Commands.find(verb);
  if (it != app.Commands.end()) {
    return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  WriteFd(2, fmt::format("unknown command {}\n\n", common::Quote(verb)));
  WriteUsage(2, app);
  return 2;
}

void Main(int argc, char** argv, const App& app) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = Run(args, app);
  std::fflush(nullptr);
  // Request tasks left running must not see static objects destroyed under them.
  if (internal::RequestsLeftRunning()) std::_Exit(status);
  std::exit(status);
}

namespace internal {

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
struct InfoRecord {
  std::string arch, mode, name, os;
  int64_t pid = 0;
  bool privileged = false;
  std::string version;
};
template <class M>
void JsonFields(M& m, InfoRecord& r) {
  m("arch", r.arch);
  m("mode", r.mode);
  m("name", r.name);
  m("os", r.os);
  m("pid", r.pid);
  m("privileged", r.privileged);
  m("version", r.version);
}
}  // namespace

bool RequestsLeftRunning() { return Left().any.load(); }

std::function<rpc::Any()> ServerInfo(const std::string& name, std::string_view mode) {
  return [name, mode = std::string(mode)] {
    InfoRecord r{std::string(kArch), mode, name, std::string(kOS), static_cast<int64_t>(::getpid()),
                 ::geteuid() == 0, std::string(kVersion)};
    return rpc::Any::Of(r);
  };
}

}  // namespace internal

}  // namespace tapmill::engine
