// The service's side of the app watch: the task that checks once an hour whether the app the
// service belongs to still exists, the retirement that removes the service once it is gone, and
// the "service.app" method through which the app reports where it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/sync.h"
#include "engines/internal/rpc/server.h"
#include "engines/internal/svc/app_watch.h"
#include "engines/internal/svc/host.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::engine {

inline constexpr int64_t kAppWatchFirstDelayNs = 60'000'000'000;
inline constexpr int64_t kAppWatchIntervalNs = 3600'000'000'000;

// One check at a Unix time in milliseconds.
using AppCheckFunc = std::function<svc::CheckResult(int64_t now_ms)>;
// A log line without its line feed.
using LinePrinter = std::function<void(std::string_view)>;

// Waits `first_delay_ns`, then checks with the current time every `interval_ns` (counted from the
// end of each check) until `ctx` is raised or a check says to retire: then it logs why, naming the
// app's recorded path, and calls `retire` once, and ends.
void WatchApp(const common::StopSignal& ctx, const AppCheckFunc& check, const LinePrinter& log,
              const std::function<void()>& retire, int64_t first_delay_ns = kAppWatchFirstDelayNs, int64_t interval_ns = kAppWatchIntervalNs);

// Removes the service after the product's clean-up (when there is one). A failed clean-up
// postpones the retirement by an hour and answers 1; a failed removal answers 1; else 0.
int RetireService(const LinePrinter& log, const std::function<common::Error(int64_t at_ms)>& postpone,
                  const std::function<common::Error()>& retire,
                  const std::function<common::Error(common::LogFunc)>& cleanup, const std::string& data_dir,
                  const std::function<int64_t()>& now_ms);

// The configure hook of service run: keeps the server for Connected and registers "service.app".
// Safe for concurrent use once configured.
class AppReports {
 public:
  AppReports(const svc::Host& host, svc::Spec spec, LinePrinter log)
      : host_(host), spec_(std::move(spec)), log_(std::move(log)) {}
  void Configure(rpc::Server& server);
  // Whether at least one authenticated client is connected; false before Configure and after
  // Release.
  bool Connected() const;
  // Forgets the server; once it returns, Connected never touches it again.
  void Release();

 private:
  const svc::Host& host_;
  const svc::Spec spec_;
  const LinePrinter log_;
  mutable std::mutex mu_;
  rpc::Server* server_ = nullptr;  // guarded by mu_
};

}  // namespace tapmill::engine
