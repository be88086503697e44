// The host's system-service mode: the `service` verbs (run, install, uninstall, stop, status) and
// serve mode 1 on the service's Unix socket. A product whose entry refuses the `service` verb never
// reaches any of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/internal/engine/host.h"
#include "engines/internal/svc/host.h"

namespace tapmill::engine {

// The `service` verb: `args` are the words after it. Every service file lives below `host`'s root.
int RunServiceVerb(const std::vector<std::string>& args, const App& app, const PrintFunc& log,
                   const svc::Host& host);
// The same with the app watch's first check after `first_check_ns` instead of 60 s.
int RunServiceVerb(const std::vector<std::string>& args, const App& app, const PrintFunc& log,
                   const svc::Host& host, int64_t first_check_ns);

// Serve mode 1: the server reads the token afresh at each authentication, knows each peer's
// process id, and accepts on the socket until `ctx` is raised. `configure` sees the server first;
// `release`, when set, runs just before the server is destroyed (whoever kept it must let go).
int ServeService(const PrintFunc& log, const common::StopSignal& ctx, const std::function<void(rpc::Server&)>& configure,
                 const App& app, const svc::Host& host, const std::function<void()>& release = nullptr);

}  // namespace tapmill::engine
