#include "engines/internal/engine/app_watch.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/internal/ipc/listen.h"
#include "engines/internal/rpc/auth.h"
#include "engines/internal/svc/service.h"
#include "engines/internal/svc/svc_test_util.h"

namespace tapmill::engine {
namespace {

using ::testing::HasSubstr;
using svc::testing::ProductSpec;
using svc::testing::TempRoot;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LinePrinter Printer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(WatchApp, ChecksUntilTheVerdictIsToRetireThenRetiresOnce) {
  Lines log;
  int checks = 0, retired = 0;
  common::StopSignal ctx;
  const int64_t since = 1'700'000'000'000;
  WatchApp(
      ctx,
      [&](int64_t now_ms) {
        EXPECT_GT(now_ms, since);
        svc::CheckResult r;
        if (++checks == 1) r.err = common::Error::New("write failed");
        r.retire = checks == 3;
        r.record.path = "/Applications/QV Tapmill.app";
        r.record.missingSince = since;
        return r;
      },
      log.Printer(), [&] { ++retired; }, 0, 0);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(retired, 1);
  auto lines = log.All();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "app check: write failed");
  std::string when = common::FormatRFC3339Sec(common::Time::FromUnixNano(since * 1'000'000).Local());
  EXPECT_EQ(lines[1], "the app /Applications/QV Tapmill.app has been missing since " + when +
                          ": removing the service and undoing its changes");

  // A cancelled watch never checks.
  ctx.Raise();
  WatchApp(ctx, [&](int64_t) { ++checks; return svc::CheckResult{}; }, log.Printer(), [&] { ++retired; }, 0, 0);
  EXPECT_EQ(checks, 3);
}

TEST(RetireService, CleanupFailurePostponesAndRemovalFailureIsReported) {
  const int64_t now = 5'000;
  struct Case {
    const char* name;
    common::Error cleanup_err;
    bool with_cleanup;
    common::Error retire_err;
    int status;
    std::vector<std::string> lines;
    int64_t postponed_to;
  };
  for (const Case& c : std::vector<Case>{
           {"no cleanup", {}, false, {}, 0, {"removing the service; its settings stay in /S"}, 0},
           {"cleanup ok", {}, true, {}, 0, {"info: undoing", "removing the service; its settings stay in /S"}, 0},
           {"cleanup fails", common::Error::New("busy"), true, {}, 1,
            {"info: undoing",
             "the app is gone, but some changes could not be undone: busy; the service stays and tries again in 1h0m0s"},
            now + 3'600'000},
           {"removal fails", {}, false, common::Error::New("launchctl bootout: x: y"), 1,
            {"removing the service; its settings stay in /S", "remove the service: launchctl bootout: x: y"}, 0},
       }) {
    Lines log;
    int64_t postponed = 0;
    std::function<common::Error(common::LogFunc)> cleanup;
    if (c.with_cleanup) {
      cleanup = [&](common::LogFunc l) {
        l(common::Level::kDebug, "dropped");
        l(common::Level::kInfo, "undoing");
        return c.cleanup_err;
      };
    }
    int st = RetireService(
        log.Printer(), [&](int64_t at) { postponed = at; return common::Error(); }, [&] { return c.retire_err; },
        cleanup, "/S", [&] { return now; });
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(log.All(), c.lines) << c.name;
    EXPECT_EQ(postponed, c.postponed_to) << c.name;
  }
}

// A line client on the service's socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }
  std::string Call(const std::string& line) {
    std::string out = line + "\n";
    EXPECT_EQ(::write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string got;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }

 private:
  int fd_ = -1;
};

std::string Field(const std::string& json, const std::string& key) {
  size_t i = json.find("\"" + key + "\":\"");
  if (i == std::string::npos) return "";
  i += key.size() + 4;
  return json.substr(i, json.find('"', i) - i);
}

TEST(AppReports, ClientsAuthenticateWithTheInstalledTokenAndReportTheApp) {
  TempRoot t;
  ASSERT_TRUE(svc::testing::InstallForTest(t, std::to_string(getuid())).ok());
  svc::Paths p = t.paths();
  // The app lives in the test root; the record starts with an absence in progress.
  std::string app = t.root() + "/Apps/QV Tapmill.app";
  svc::testing::WriteText(app + "/x", "");
  std::string moved = t.root() + "/Moved/QV Tapmill.app";
  svc::testing::WriteText(moved + "/x", "");
  ASSERT_TRUE(svc::RecordApp(t.host(), app, ProductSpec()).ok());
  ASSERT_TRUE(svc::PostponeRetire(t.host(), 99, ProductSpec()).ok());

  rpc::Server server;
  Lines log;
  AppReports reports(t.host(), ProductSpec(), log.Printer());
  EXPECT_FALSE(reports.Connected());
  server.Token = [&] { return svc::ReadToken(t.host(), ProductSpec()); };
  server.PeerPID = ipc::PeerPID;
  reports.Configure(server);
  std::filesystem::create_directories(std::filesystem::path(p.socket).parent_path());  // the system's /var/run
  auto l = ipc::Listen(p.socket);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ipc::Listener listener = std::move(l.value());
  std::thread serving([&] { (void)server.Serve(listener.fd()); });

  {
    Client c(p.socket);
    EXPECT_THAT(c.Call(R"({"id":1,"method":"service.app","params":{}})"), HasSubstr(R"("code":"AUTH")"));
    EXPECT_FALSE(reports.Connected());
    EXPECT_THAT(c.Call(R"({"id":2,"method":"auth","params":{"token":"00"}})"), HasSubstr(R"("code":"AUTH")"));
    std::string token = svc::ReadToken(t.host(), ProductSpec());
    EXPECT_EQ(c.Call(R"({"id":3,"method":"auth","params":{"token":")" + token + "\"}}"), R"({"id":3,"result":{}})");
    EXPECT_TRUE(reports.Connected());
    EXPECT_THAT(c.Call(R"({"id":4,"method":"service.app","params":[1]})"),
                HasSubstr(R"("error":{"code":"BAD_PARAMS","message":"service.app: json: cannot unmarshal array)"));
    EXPECT_EQ(c.Call(R"({"id":5,"method":"service.app","params":{"path":")" + moved + R"(","proxyState":"/st"}})"),
              R"({"id":5,"result":true})");
  }
  auto rec = svc::internal::ReadAppRecordAt(p.app_record);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->retryAt, 0);
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].path, moved);
  EXPECT_EQ(rec->proxyState, "/st");

  {
    // The challenge and proof: the token itself never travels.
    Client c(p.socket);
    std::string token = svc::ReadToken(t.host(), ProductSpec());
    std::string nc(64, 'a');
    std::string ch = c.Call(R"({"id":1,"method":"auth.challenge","params":{"nonce":")" + nc + "\"}}");
    std::string ns = Field(ch, "nonce");
    ASSERT_EQ(Field(ch, "proof"), rpc::ServerProof(token, nc, ns));
    std::string proof = rpc::ClientProof(token, nc, ns, getpid());
    EXPECT_EQ(c.Call(R"({"id":2,"method":"auth","params":{"proof":")" + proof + R"(","pid":)" +
                     std::to_string(getpid()) + "}}"),
              R"({"id":2,"result":{}})");
    // A new install replaces the token; the next authentication reads it afresh.
    ASSERT_TRUE(svc::testing::InstallForTest(t, std::to_string(getuid())).ok());
    Client d(p.socket);
    EXPECT_THAT(d.Call(R"({"id":1,"method":"auth","params":{"token":")" + token + "\"}}"), HasSubstr("AUTH"));
  }
  listener.Close();
  serving.join();
}

}  // namespace
}  // namespace tapmill::engine
