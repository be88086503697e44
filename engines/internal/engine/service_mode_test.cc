#include "engines/internal/engine/service_mode.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/internal/svc/app_watch.h"
#include "engines/internal/svc/service.h"
#include "engines/internal/svc/svc_test_util.h"

namespace tapmill::engine {
namespace {

using ::testing::HasSubstr;
using svc::testing::Exists;
using svc::testing::ProductSpec;
using svc::testing::TempRoot;

App TestApp() {
  App a;
  a.Spec = ProductSpec();
  a.Name = "QV Tapmill engine";
  return a;
}

struct Out {
  int status;
  std::string out, err;
};

Out Verb(const std::vector<std::string>& args, const App& app, const svc::Host& host) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int st = RunServiceVerb(args, app, [](std::string_view) {}, host);
  Out o{st, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return o;
}

TEST(ServiceVerbs, InstallStatusStopUninstallAgainstTheRecordingManager) {
  if (geteuid() != 0) GTEST_SKIP() << svc::testing::kInstallNeedsRoot;
  TempRoot t;
  App app = TestApp();
  svc::Paths p = t.paths();

  Out o = Verb({}, app, t.host());
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("service run|install --user <uid/SID>"));
  o = Verb({"restart"}, app, t.host());
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, ::testing::StartsWith("unknown command \"service\"\n\n"));

  o = Verb({"install", "--user", "-1"}, app, t.host());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "install failed: --user must be a numeric uid on macOS, got \"-1\"\n");
  EXPECT_EQ(o.out, "");

  t.set_euid(501);
  o = Verb({"install", "--user=501"}, app, t.host());
  EXPECT_EQ(o.status, 77);
  EXPECT_EQ(o.err, "install failed: administrator rights are required\n");
  o = Verb({"stop"}, app, t.host());
  EXPECT_EQ(o.status, 77);
  EXPECT_EQ(o.err, "stop failed: administrator rights are required\n");
  o = Verb({"uninstall"}, app, t.host());
  EXPECT_EQ(o.status, 77);
  EXPECT_EQ(o.err, "uninstall failed: administrator rights are required\n");
  t.set_euid(0);

  // The engine program is not inside an app: the service stays until uninstalled.
  o = Verb({"install", "--user=501"}, app, t.host());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "installed and started\n");
  EXPECT_EQ(o.err, "note: the app's location is unknown, so the service stays until it is uninstalled\n");
  EXPECT_FALSE(Exists(p.app_record));

  std::string app_path = t.root() + "/Apps/QV Tapmill.app";
  std::filesystem::create_directories(app_path);
  o = Verb({"install", "--app", app_path, "--user", "501"}, app, t.host());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(Exists(p.app_record));
  // The token never shows on either stream.
  std::string token = svc::ReadToken(t.host(), ProductSpec());
  EXPECT_EQ(o.out.find(token), std::string::npos);
  EXPECT_EQ(o.err.find(token), std::string::npos);

  o = Verb({"status"}, app, t.host());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\"binary\":\"" + p.program + "\",\"installed\":true,\"running\":true,\"socket\":\"" + p.socket +
                       "\",\"token\":\"" + p.token + "\"}\n");
  o = Verb({"stop"}, app, t.host());
  EXPECT_EQ(o.out, "stopped\n");
  EXPECT_THAT(Verb({"status"}, app, t.host()).out, HasSubstr("\"installed\":true,\"running\":false"));

  // The service is installed even when its app cannot be recorded; the note says why.
  std::filesystem::remove(p.app_record);
  std::filesystem::create_directories(p.app_record + "/blocked");
  o = Verb({"install", "--user=501", "--app=" + app_path}, app, t.host());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "installed and started\n");
  EXPECT_EQ(o.err, "note: the service cannot keep track of its app: rename " + p.app_record + ".new: is a directory\n");

  // A product clean-up that fails: removed, but status 3 and the retry hint.
  app.Cleanup = [](common::LogFunc log) {
    log(common::Level::kDebug, "not shown");
    log(common::Level::kWarn, "undo one");
    return common::Error::New("busy");
  };
  o = Verb({"uninstall", "--purge"}, app, t.host());
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "removed\n");
  EXPECT_THAT(o.err, HasSubstr("warn: undo one\n"));
  EXPECT_THAT(o.err, HasSubstr("warning: removed, but some changes could not be undone: busy (run \"tapmilld cleanup\" "
                               "as administrator to retry)\n"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("not shown")));
  EXPECT_FALSE(Exists(p.data_dir));
  EXPECT_FALSE(Exists(p.job));
}

// A line client on the service's socket.
std::string CallOnce(const std::string& path, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
  ::close(fd);
  return got;
}

TEST(ServiceRun, ServesTheSocketUntilASignalThenEndsWithStatusZero) {
  TempRoot t;
  App app = TestApp();
  svc::Paths p = t.paths();
  ASSERT_TRUE(svc::testing::InstallForTest(t, "0").ok());
  std::filesystem::create_directories(std::filesystem::path(p.socket).parent_path());
  std::vector<std::string> lines;
  std::mutex mu;
  PrintFunc log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  int status = -1;
  std::thread run([&] { status = RunServiceVerb({"run"}, app, log, t.host()); });
  // Until the socket answers, the signal frame may not be in place yet.
  std::string hello;
  for (int i = 0; i < 6000 && hello.empty(); ++i) {
    hello = CallOnce(p.socket, R"({"id":1,"method":"hello"})");
    if (hello.empty()) usleep(5000);
  }
  EXPECT_THAT(hello, HasSubstr(R"("mode":"service")"));
  EXPECT_THAT(hello, HasSubstr(R"("name":"QV Tapmill engine")"));
  kill(getpid(), SIGTERM);
  run.join();
  EXPECT_EQ(status, 0);
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ::testing::Contains("QV Tapmill engine 1.0.0 listening on " + p.socket));
  // Still installed: only the app watch retires the service.
  EXPECT_TRUE(Exists(p.job));
}

TEST(ServiceRun, TheAppWatchRemovesTheServiceWhenTheAppIsGone) {
  TempRoot t;
  App app = TestApp();
  svc::Paths p = t.paths();
  // The token's owner is an administrator: a missing app on a mounted volume is absent.
  ASSERT_TRUE(svc::testing::InstallForTest(t, "0").ok());
  t.set_id_output("uid=0(root) gid=0(wheel) groups=0(wheel),80(admin)");
  std::string app_path = t.root() + "/Apps/QV Tapmill.app";
  std::filesystem::create_directories(t.root() + "/Apps");
  ASSERT_TRUE(svc::RecordApp(t.host(), app_path, ProductSpec()).ok());
  auto rec = svc::internal::ReadAppRecordAt(p.app_record);
  ASSERT_TRUE(rec.has_value());
  common::Time now = common::NowUTC();
  rec->missingSince = now.unix_sec * 1000 - svc::kAppGraceMs - 1000;
  ASSERT_TRUE(svc::internal::WriteAppRecordAt(p.app_record, *rec).ok());
  std::filesystem::create_directories(std::filesystem::path(p.socket).parent_path());

  std::vector<std::string> lines;
  std::mutex mu;
  PrintFunc log = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  int status = RunServiceVerb({"run"}, app, log, t.host(), 0);
  EXPECT_EQ(status, 0);
  for (const std::string& f : {p.job, p.program, p.token, p.app_record, p.socket}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(Exists(p.data_dir));
  EXPECT_FALSE(t.manager().Loaded(ProductSpec().Label));
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("the app " + app_path + " has been missing since ")));
  EXPECT_THAT(lines, ::testing::Contains("removing the service; its settings stay in " + p.data_dir));
}

TEST(ServiceRun, FailuresBeforeServingEndTheRunWithStatusOne) {
  struct Case {
    const char* name;
    bool file_in_place_of_the_data_folder;
    bool socket_folder;
    bool setup_fails;
    std::vector<std::string> lines;  // {p} stands for the root's system folder
  };
  const std::string engine_failed = "service: engine stopped with an error";
  const Case cases[] = {
      {"data folder", true, true, false,
       {"data folder {p}/Library/Application Support/com.quorvane.tapmill cannot be secured, not starting: mkdir "
        "{p}/Library/Application Support: not a directory"}},
      {"socket", false, false, false,
       {"listen on {p}/var/run/com.quorvane.tapmill.sock: listen unix {p}/var/run/com.quorvane.tapmill.sock: bind: no "
        "such file or directory",
        engine_failed}},
      {"setup", false, true, true, {"setup: no input helper", engine_failed}},
  };
  for (const Case& c : cases) {
    TempRoot t;
    t.set_euid(501);  // the log's owner stays as it is
    svc::Paths p = t.paths();
    App app = TestApp();
    if (c.setup_fails) {
      app.Setup = [](const common::StopSignal&, rpc::Server&, Mode mode) -> common::Result<Shutdown> {
        EXPECT_EQ(mode, Mode::kService);
        return common::Error::New("no input helper");
      };
    }
    if (c.file_in_place_of_the_data_folder) svc::testing::WriteText(t.host().root + "/Library/Application Support", "");
    if (c.socket_folder) std::filesystem::create_directories(std::filesystem::path(p.socket).parent_path());
    std::vector<std::string> lines;
    int status = RunServiceVerb({"run"}, app, [&](std::string_view l) { lines.emplace_back(l); }, t.host());
    EXPECT_EQ(status, 1) << c.name;
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      for (size_t i; (i = l.find("{p}")) != std::string::npos;) l.replace(i, 3, t.host().root);
      want.push_back(l);
    }
    EXPECT_EQ(lines, want) << c.name;
    EXPECT_FALSE(Exists(p.socket)) << c.name;
  }
}

}  // namespace
}  // namespace tapmill::engine
