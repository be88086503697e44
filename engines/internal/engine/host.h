// The engine program's host: the generic entry that reads the verb, serve mode (the app's child
// on standard input and output) with its order of shutdown, and the product record a product
// hands it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "engines/internal/engine/signals.h"
#include "engines/internal/rpc/server.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::engine {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kArch = "amd64";

// 0: the app's child on standard input and output; 1: a system service on a socket.
enum class Mode { kChild = 0, kService = 1 };

// Shuts down what Setup made; may be empty.
using Shutdown = std::function<void()>;
using SetupFunc = std::function<common::Result<Shutdown>(const common::StopSignal& ctx, rpc::Server& server, Mode mode)>;
// A tool: the words after the verb; returns the exit status.
using Command = std::function<int(const std::vector<std::string>& args)>;

struct App {
  svc::Spec Spec;
  std::string Name;
  std::string Usage;
  SetupFunc Setup;
  std::map<std::string, Command> Commands;
  std::function<common::Error(common::LogFunc)> Cleanup;
};

// The host logger: each line "YYYY/MM/DD HH:MM:SS.ffffff <message>" to standard error.
PrintFunc HostLogger();

// Writes the usage text of `app` to `fd`.
void WriteUsage(int fd, const App& app);

// Runs the verb in `args` (the words after the program path) and returns the exit status.
int Run(const std::vector<std::string>& args, const App& app);

// Run with the process's arguments, then exits with its status.
[[noreturn]] void Main(int argc, char** argv, const App& app);

// Serve mode. Child mode serves standard input and output; service mode is refused by this
// product's entry and answers status 1 here. `configure`, when set, sees the server first.
int Serve(const PrintFunc& log, Mode mode, const common::StopSignal* outer,
          const std::function<void(rpc::Server&)>& configure, const App& app);

// As Serve in child mode, over a given pair of descriptors instead of standard input and output.
// Serving in child mode does not wait for request tasks still running when it ends: they keep the
// server and what the product set up alive and run on until the process ends.
int ServeFds(const PrintFunc& log, int in_fd, int out_fd, const App& app);

namespace internal {
// Writes all of `s` to `fd`, retrying after signals; a failing write drops the rest (the stream
// is a terminal or a log, and nothing better can be done with its failure).
void WriteFd(int fd, std::string_view s);
// The server's `hello` information for the product named `name` in serve mode `mode` ("child" or
// "service").
std::function<rpc::Any()> ServerInfo(const std::string& name, std::string_view mode);
// Whether serving ended with request tasks still running, which Main then does not wait for.
bool RequestsLeftRunning();
}  // namespace internal

}  // namespace tapmill::engine
