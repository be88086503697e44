#include "engines/internal/svc/service.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "engines/internal/svc/app_watch.h"
#include "engines/internal/svc/svc_test_util.h"

namespace tapmill::svc {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ProductSpec;
using testing::ReadAll;
using testing::TempRoot;
using testing::WriteText;

using testing::InstallForTest;
using testing::kInstallNeedsRoot;

// For the tests of Install itself, which checks the owners it sets.
#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << kInstallNeedsRoot

TEST(ParseUser, AcceptsOnlyDecimalIdsInRange) {
  struct Case {
    std::string text;
    bool ok;
    uid_t uid;
  };
  for (const Case& c : std::vector<Case>{
           {"501", true, 501},
           {"0", true, 0},
           {"007", true, 7},
           {"4294967294", true, 4294967294u},
           {"4294967295", false, 0},  // the all-ones id means "no change" to chown
           {"4294967296", false, 0},
           {"99999999999999999999", false, 0},
           {"-1", false, 0},
           {"+5", false, 0},
           {"", false, 0},
           {" 5", false, 0},
           {"5\n", false, 0},
           {"0x10", false, 0},
           {"S-1-5-21", false, 0},
           {"\xef\xbc\x95", false, 0},  // a full-width digit
       }) {
    auto r = ParseUser(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.uid);
    } else {
      EXPECT_EQ(r.error().Message(), "--user must be a numeric uid on macOS, got " + common::Quote(c.text));
    }
  }
  EXPECT_EQ(ParseUser("-1").error().Message(), "--user must be a numeric uid on macOS, got \"-1\"");
}

TEST(Plist, ProductJobFile) {
  Host h;
  h.root = "/";
  EXPECT_EQ(Plist(h, ProductSpec()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n\t<string>com.quorvane.tapmill</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/Library/PrivilegedHelperTools/com.quorvane.tapmill</string>\n"
            "\t\t<string>serve</string>\n"
            "\t\t<string>--stdio</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n"
            "\t<key>KeepAlive</key>\n\t<true/>\n"
            "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n"
            "\t<key>ExitTimeOut</key>\n\t<integer>150</integer>\n"
            "\t<key>StandardOutPath</key>\n\t<string>/Library/Logs/com.quorvane.tapmill.log</string>\n"
            "\t<key>StandardErrorPath</key>\n\t<string>/Library/Logs/com.quorvane.tapmill.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Plist, EscapesMarkupButNotApostrophes) {
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  Host h;
  Spec s = ProductSpec();
  s.Label = "x&y<z'";
  s.Args = {"--a=\"1\""};
  std::string p = Plist(h, s);
  EXPECT_NE(p.find("<string>x&amp;y&lt;z'</string>"), std::string::npos);
  EXPECT_NE(p.find("<string>--a=&quot;1&quot;</string>"), std::string::npos);
  EXPECT_EQ(p.find("x&y"), std::string::npos);
}

TEST(Paths, EveryFileDerivesFromTheLabelBelowTheRoot) {
  Host h;
  h.root = "/tmp/r/";
  Paths p = PathsFor(h, ProductSpec());
  EXPECT_EQ(p.program, "/tmp/r/Library/PrivilegedHelperTools/com.quorvane.tapmill");
  EXPECT_EQ(p.job, "/tmp/r/Library/LaunchDaemons/com.quorvane.tapmill.plist");
  EXPECT_EQ(p.data_dir, "/tmp/r/Library/Application Support/com.quorvane.tapmill");
  EXPECT_EQ(p.token, "/tmp/r/Library/Application Support/com.quorvane.tapmill/token");
  EXPECT_EQ(p.app_record, "/tmp/r/Library/Application Support/com.quorvane.tapmill/app.json");
  EXPECT_EQ(p.log, "/tmp/r/Library/Logs/com.quorvane.tapmill.log");
  EXPECT_EQ(p.socket, "/tmp/r/var/run/com.quorvane.tapmill.sock");
  h.root = "/";
  EXPECT_EQ(PathsFor(h, ProductSpec()).socket, "/var/run/com.quorvane.tapmill.sock");
  EXPECT_EQ(TokenPath(h, ProductSpec()), "/Library/Application Support/com.quorvane.tapmill/token");
}

TEST(SystemServiceManager, SaysItIsNotAvailable) {
  SystemServiceManager m;
  ManagerResult r = m.Run({"print", "system/x"});
  EXPECT_TRUE(common::Is(r.err, ErrNoServiceManager));
  EXPECT_EQ(r.err.Message(), "the service manager is not available");
  Host h = DefaultHost();
  QueryResult q = Query(h, ProductSpec());
  EXPECT_FALSE(q.running);
  EXPECT_EQ(q.binary, "/Library/PrivilegedHelperTools/com.quorvane.tapmill");
}

TEST(Install, RefusesWithoutAdministratorOrWithABadUserAndChangesNothing) {
  TempRoot t;
  t.set_euid(501);
  for (auto op : {+[](const Host& h) { return Install(h, "501", ProductSpec()); },
                  +[](const Host& h) { return Uninstall(h, true, ProductSpec()); },
                  +[](const Host& h) { return Retire(h, ProductSpec()); },
                  +[](const Host& h) { return Stop(h, ProductSpec()); }}) {
    common::Error e = op(t.host());
    EXPECT_TRUE(common::Is(e, ErrNotAdmin));
    EXPECT_EQ(e.Message(), "administrator rights are required");
  }
  t.set_euid(0);
  common::Error e = Install(t.host(), "ann", ProductSpec());
  EXPECT_EQ(e.Message(), "--user must be a numeric uid on macOS, got \"ann\"");
  EXPECT_TRUE(t.manager().Calls().empty());
  EXPECT_FALSE(Exists(t.host().root));
}

TEST(Install, InstallsTheCopyTokenLogAndJobAndStartsIt) {
  SKIP_UNLESS_ROOT();
  TempRoot t;
  Paths p = t.paths();
  common::Error e = Install(t.host(), "501", ProductSpec());
  ASSERT_TRUE(e.ok()) << e.Message();

  EXPECT_EQ(ReadAll(p.program), "#!engine\n");
  EXPECT_EQ(ModeOf(p.program), 0755u);
  EXPECT_FALSE(Exists(p.program + ".new"));
  EXPECT_EQ(ModeOf(p.data_dir), 0755u);

  std::string token = ReadAll(p.token);
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(ModeOf(p.token), 0600u);
  struct stat st;
  ASSERT_EQ(stat(p.token.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadToken(t.host(), ProductSpec()), token.substr(0, 64));

  EXPECT_EQ(ModeOf(p.log), 0640u);
  ASSERT_EQ(stat(p.log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The admin group of the group database, or 80 where it has none (as on most Linux systems).
  const struct group* admin = getgrnam("admin");
  EXPECT_EQ(st.st_gid, admin != nullptr ? admin->gr_gid : 80u);

  EXPECT_EQ(ReadAll(p.job), Plist(t.host(), ProductSpec()));
  EXPECT_EQ(ModeOf(p.job), 0644u);
  EXPECT_NE(ReadAll(p.job).find("<string>" + p.program + "</string>"), std::string::npos);

  using V = std::vector<std::string>;
  EXPECT_EQ(t.manager().Calls(), (std::vector<V>{V{"bootout", "system/com.quorvane.tapmill"},
                                                 V{"bootstrap", "system", p.job},
                                                 V{"enable", "system/com.quorvane.tapmill"},
                                                 V{"kickstart", "-k", "system/com.quorvane.tapmill"}}));

  QueryResult q = Query(t.host(), ProductSpec());
  EXPECT_TRUE(q.installed);
  EXPECT_TRUE(q.running);
  EXPECT_EQ(q.binary, p.program);

  // Stop unloads the job; its file stays, so the service is installed but not running.
  ASSERT_TRUE(Stop(t.host(), ProductSpec()).ok());
  q = Query(t.host(), ProductSpec());
  EXPECT_TRUE(q.installed);
  EXPECT_FALSE(q.running);

  // A second install replaces the token and loads the job again.
  ASSERT_TRUE(Install(t.host(), "502", ProductSpec()).ok());
  EXPECT_NE(ReadToken(t.host(), ProductSpec()), token.substr(0, 64));
  ASSERT_EQ(stat(p.token.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 502u);
  EXPECT_TRUE(Query(t.host(), ProductSpec()).running);
}

TEST(Install, BootstrapFailureCarriesTheManagersOutput) {
  SKIP_UNLESS_ROOT();
  TempRoot t;
  t.manager().Fail("bootstrap", {common::Error::New("exit status 5"), "  Bootstrap failed: 5: Input/output error\n"});
  common::Error e = Install(t.host(), "501", ProductSpec());
  EXPECT_EQ(e.Message(), "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
  // What the earlier steps did stays.
  EXPECT_TRUE(Exists(t.paths().token));
}

TEST(Install, OnTheRealSystemTheManagerIsMissing) {
  SKIP_UNLESS_ROOT();
  TempRoot t;
  SystemServiceManager real;
  t.host().manager = &real;
  common::Error e = Install(t.host(), "501", ProductSpec());
  EXPECT_EQ(e.Message(), "launchctl bootstrap: the service manager is not available: ");
}

// The copy comes before anything is owned by anyone: this runs without the superuser.
TEST(Install, CopyFailureIsWrapped) {
  TempRoot t;
  t.host().self_path = [&] { return common::Result<std::string>(t.root() + "/missing"); };
  common::Error e = Install(t.host(), "501", ProductSpec());
  EXPECT_EQ(e.Message(), "copy the engine: open " + t.root() + "/missing: no such file or directory");
  EXPECT_FALSE(Exists(t.paths().token));
}

TEST(Files, LinksPlantedAtTheServicePathsAreNeverFollowed) {
  SKIP_UNLESS_ROOT();
  TempRoot t;
  Paths p = t.paths();
  std::string victim = t.root() + "/victim";
  WriteText(victim, "keep");
  chmod(victim.c_str(), 0600);
  // A stale ".new" that is a link to another file: the copy replaces the link, not the file.
  std::filesystem::create_directories(std::filesystem::path(p.program).parent_path());
  ASSERT_EQ(symlink(victim.c_str(), (p.program + ".new").c_str()), 0);
  std::filesystem::create_directories(std::filesystem::path(p.job).parent_path());
  ASSERT_EQ(symlink(victim.c_str(), (p.job + ".new").c_str()), 0);
  ASSERT_TRUE(Install(t.host(), "501", ProductSpec()).ok());
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_EQ(ReadAll(p.program), "#!engine\n");

  // The log opened for its owner and mode must not be a link: refused, the target untouched.
  ASSERT_EQ(unlink(p.log.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), p.log.c_str()), 0);
  common::Error e = LogWriter(t.host(), ProductSpec());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.Errno(), ELOOP);
  EXPECT_EQ(ModeOf(victim), 0600u);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST(Files, TheCopyGetsItsModeWhateverTheMask) {
  TempRoot t;
  mode_t old = ::umask(077);
  common::Error e = internal::CopyFile(t.engine(), t.root() + "/out/copy", 0755);
  ::umask(old);
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(ModeOf(t.root() + "/out/copy"), 0755u);
  EXPECT_EQ(ReadAll(t.root() + "/out/copy"), "#!engine\n");
  EXPECT_FALSE(Exists(t.root() + "/out/copy.new"));
}

TEST(Token, ReadTokenTrimsAndAnswersEmptyWhenUnreadable) {
  TempRoot t;
  EXPECT_EQ(ReadToken(t.host(), ProductSpec()), "");
  WriteText(t.paths().token, "  abc\n\n");
  EXPECT_EQ(ReadToken(t.host(), ProductSpec()), "abc");
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Token, WriteFailureIsWrappedAndLeavesNoTemporaryFile) {
  TempRoot t;
  std::string dir = t.root() + "/ro";
  std::filesystem::create_directories(dir);
  common::Error e = internal::WriteTokenFile(dir + "/missing/token", getuid(), getgid());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.Message().starts_with("write the token: open " + dir + "/missing/.token-")) << e.Message();
  // Replacing a token leaves only the token.
  ASSERT_TRUE(internal::WriteTokenFile(dir + "/token", getuid(), getgid()).ok());
  ASSERT_TRUE(internal::WriteTokenFile(dir + "/token", getuid(), getgid()).ok());
  size_t n = 0;
  for (auto& ent : std::filesystem::directory_iterator(dir)) {
    (void)ent;
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

TEST(Uninstall, RemovesServiceFilesAndKeepsDataUnlessPurged) {
  for (bool purge : {false, true}) {
    TempRoot t;
    Paths p = t.paths();
    ASSERT_TRUE(InstallForTest(t, "501").ok());
    WriteText(p.app_record, "{}\n");
    WriteText(p.socket, "");
    WriteText(p.data_dir + "/settings.json", "{}");
    ASSERT_TRUE(Uninstall(t.host(), purge, ProductSpec()).ok());
    for (const std::string& f : {p.job, p.program, p.socket, p.token, p.app_record}) EXPECT_FALSE(Exists(f)) << f;
    EXPECT_EQ(Exists(p.data_dir + "/settings.json"), !purge);
    EXPECT_EQ(Exists(p.data_dir), !purge);
    EXPECT_TRUE(Exists(p.log));
    EXPECT_FALSE(t.manager().Loaded(ProductSpec().Label));
    // Nothing left to remove is still a success.
    EXPECT_TRUE(Uninstall(t.host(), purge, ProductSpec()).ok());
  }
}

TEST(Retire, RemovesTheFilesThenUnloadsAndReportsAFailedUnload) {
  TempRoot t;
  Paths p = t.paths();
  ASSERT_TRUE(InstallForTest(t, "501").ok());
  WriteText(p.app_record, "{}\n");
  WriteText(p.data_dir + "/settings.json", "{}");
  ASSERT_TRUE(Retire(t.host(), ProductSpec()).ok());
  for (const std::string& f : {p.job, p.program, p.token, p.app_record}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(Exists(p.data_dir + "/settings.json"));
  EXPECT_EQ(t.manager().Calls().back(), (std::vector<std::string>{"bootout", "system/com.quorvane.tapmill"}));
  // The job is gone already: the second unload fails and says why.
  common::Error e = Retire(t.host(), ProductSpec());
  EXPECT_EQ(e.Message(), "launchctl bootout: exit status 3: Boot-out failed: 3: No such process");
}

TEST(PrepareDataDir, CreatesTheFolderAndKeepsAnExistingMode) {
  TempRoot t;
  Paths p = t.paths();
  auto w = PrepareDataDir(t.host(), ProductSpec());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "");
  EXPECT_EQ(ModeOf(p.data_dir), 0755u);
  chmod(p.data_dir.c_str(), 0700);
  ASSERT_TRUE(PrepareDataDir(t.host(), ProductSpec()).ok());
  EXPECT_EQ(ModeOf(p.data_dir), 0700u);
  // Not root: the log is left to whoever runs the job.
  t.set_euid(501);
  EXPECT_TRUE(LogWriter(t.host(), ProductSpec()).ok());
  EXPECT_FALSE(Exists(p.log));
}

TEST(RunUntilSignal, FirstSignalCancelsLaterOnesAreAbsorbedAndDispositionsComeBack) {
  struct sigaction before_term, before_hup;
  sigaction(SIGTERM, nullptr, &before_term);
  signal(SIGHUP, SIG_IGN);
  sigaction(SIGHUP, nullptr, &before_hup);
  common::Error e = RunUntilSignal([](const common::StopSignal& ctx) {
    EXPECT_FALSE(ctx.Raised());
    // A hang-up ignored at the start stays ignored.
    struct sigaction hup;
    sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
    kill(getpid(), SIGTERM);
    ctx.Wait();
    kill(getpid(), SIGINT);  // absorbed
    kill(getpid(), SIGTERM);
    return common::Error::New("body's own error");
  });
  EXPECT_EQ(e.Message(), "body's own error");
  struct sigaction after;
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before_term.sa_handler);
  signal(SIGHUP, SIG_DFL);

  // With hang-ups not ignored, a hang-up cancels as well.
  e = RunUntilSignal([](const common::StopSignal& ctx) {
    kill(getpid(), SIGHUP);
    ctx.Wait();
    return common::Error();
  });
  EXPECT_TRUE(e.ok());
}

}  // namespace
}  // namespace tapmill::svc
