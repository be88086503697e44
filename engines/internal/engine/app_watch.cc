#include "engines/internal/engine/app_watch.h"

#include "common/text.h"
#include "common/time.h"
#include "engines/internal/rpc/message.h"

namespace tapmill::engine {

void WatchApp(const common::StopSignal& ctx, const AppCheckFunc& check, const LinePrinter& log,
              const std::function<void()>& retire, int64_t first_delay_ns,
              int64_t interval_ns) {
  if (ctx.WaitForNs(first_delay_ns)) return;
  for (;;) {
    common::Time now = common::NowUTC();
    svc::CheckResult r = check(now.unix_sec * 1000 + now.nsec / 1'000'000);
    if (r.err) log(fmt::format("app check: {}", r.err));
    if (r.retire) {
      common::Time since = common::Time::FromUnixNano(r.record.missingSince * 1'000'000).Local();
      log(fmt::format("the app {} has been missing since {}: removing the service and undoing its changes",
                      r.record.path, common::FormatRFC3339Sec(since)));
      retire();
      return;
    }
    if (ctx.WaitForNs(interval_ns)) return;
  }
}

int RetireService(const LinePrinter& log, const std::function<common::Error(int64_t at_ms)>& postpone,
                  const std::function<common::Error()>& retire,
                  const std::function<common::Error(common::LogFunc)>& cleanup, const std::string& data_dir,
                  const std::function<int64_t()>& now_ms) {
  if (cleanup) {
    common::Error err = cleanup([&log](common::Level l, std::string_view text) {
      if (l == common::Level::kDebug) return;
      log(fmt::format("{}: {}", common::LevelName(l), text));
    });
    if (err) {
      log(fmt::format("the app is gone, but some changes could not be undone: {}; the service stays and tries again in {}",
                      err, common::FormatDuration(svc::kRetryAheadMs * 1'000'000)));
      if (common::Error e = postpone(now_ms() + svc::kRetryAheadMs)) log(fmt::format("app check: {}", e));
      return 1;
    }
  }
  log(fmt::format("removing the service; its settings stay in {}", data_dir));
  if (common::Error e = retire()) {
    log(fmt::format("remove the service: {}", e));
    return 1;
  }
  return 0;
}

namespace {
struct AppParams {
  std::string path;
  std::string proxyState;
};
template <class M>
void JsonFields(M& m, AppParams& p) {
  m("path", p.path);
  m("proxyState", p.proxyState);
}
}  // namespace

void AppReports::Configure(rpc::Server& server) {
  {
    std::lock_guard lock(mu_);
    server_ = &server;
  }
  server.Handle("service.app", [this](const common::StopSignal&, rpc::Conn&,
                                      std::string_view params) -> common::Result<rpc::Any> {
    AppParams p;
    if (common::Error e = common::json::DecodeText(params, p)) return rpc::Errorf("BAD_PARAMS", "service.app: {}", e);
    // The app's report is logged only when it cannot be kept; the caller learns nothing of it.
    if (common::Error e = svc::NoteApp(host_, p.path, p.proxyState, spec_)) log_(fmt::format("app check: {}", e));
    return rpc::Any::Of(true);
  });
}

bool AppReports::Connected() const {
  // Held while asking, so Release cannot let the server die under the question.
  std::lock_guard lock(mu_);
  return server_ != nullptr && server_->Clients() > 0;
}

void AppReports::Release() {
  std::lock_guard lock(mu_);
  server_ = nullptr;
}

}  // namespace tapmill::engine
