// Finding the helper, checking its path, and process-level tests through the real launcher with
// the stand-in helper program (build/tests/fake-input-helper).
#include "engines/input/darwin/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "engines/input/darwin/backend.h"

namespace tapmill::darwin {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kSec = 1'000'000'000;

std::string FakeHelperPath() { return std::string(TAPMILL_BIN_DIR) + "/../tests/fake-input-helper"; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "darwin-launch-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  void File(const fs::path& rel, fs::perms perms) {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << "#\n";
    fs::permissions(path / rel, perms);
  }
};

struct LogLines {
  std::mutex mu;
  std::vector<std::pair<common::Level, std::string>> lines;
  common::Logger Logger() {
    return common::Logger([this](common::Level l, std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l, std::string(s));
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(l.second);
    return out;
  }
};

TEST(FindHelper, NamesCandidatesAndChecks) {
  EXPECT_EQ(FindHelper("/x/engine", "a/b").error().Message(), R"(darwin: helper name "a/b" is not a file name)");
  EXPECT_EQ(FindHelper("/x/engine", "").error().Message(), R"(darwin: helper name "" is not a file name)");
  EXPECT_EQ(HelperCandidates("/A.app/Contents/MacOS/tapmilld", "h"),
            (std::vector<std::string>{"/A.app/Contents/MacOS/h", "/A.app/Contents/Helpers/h",
                                      "/A.app/Contents/MacOS/h", "/A.app/Contents/Resources/h"}));

  TempDir t;
  t.File("A.app/Contents/MacOS/tapmilld", fs::perms::owner_all);
  t.File("A.app/Contents/Helpers/qv-tapmill-input", fs::perms::owner_all);
  const std::string exe = (t.path / "A.app/Contents/MacOS/tapmilld").string();
  common::Result<std::string> found = FindHelper(exe, "qv-tapmill-input");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, (t.path / "A.app/Contents/Helpers/qv-tapmill-input").string());
  EXPECT_EQ(found->find(".."), std::string::npos);
  EXPECT_EQ(FindHelper(exe, "other").error().Message(),
            "darwin: other not found next to the engine or in its app bundle");
}

TEST(CheckHelperPath, RefusesWhatCannotBeLaunched) {
  TempDir t;
  t.File("exec", fs::perms::owner_read | fs::perms::owner_exec);
  t.File("plain", fs::perms::owner_read | fs::perms::owner_write);
  t.File("group-only", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_symlink(t.path / "exec", t.path / "link");
  fs::create_directories(t.path / "dir");
  EXPECT_TRUE(CheckHelperPath((t.path / "exec").string()).ok());
  EXPECT_TRUE(CheckHelperPath((t.path / "link").string()).ok());
  EXPECT_TRUE(CheckHelperPath((t.path / "group-only").string()).ok());
  const std::string plain = (t.path / "plain").string();
  const std::string dir = (t.path / "dir").string();
  EXPECT_EQ(CheckHelperPath(plain).Message(), "darwin: input helper " + plain + " is not an executable file");
  EXPECT_EQ(CheckHelperPath(dir).Message(), "darwin: input helper " + dir + " is not an executable file");
  EXPECT_EQ(CheckHelperPath("rel/helper").Message(), R"(darwin: input helper path "rel/helper" is not absolute)");
  const std::string missing = (t.path / "missing").string();
  common::Error err = CheckHelperPath(missing);
  EXPECT_EQ(err.Message(), "darwin: input helper: stat " + missing + ": no such file or directory");
  EXPECT_TRUE(common::IsNotExist(err));
  // New refuses a relative path before anything starts.
  common::Result<std::unique_ptr<Backend>> b = New("qv-tapmill-input", nullptr);
  EXPECT_EQ(b.error().Message(), R"(darwin: input helper path "qv-tapmill-input" is not absolute)");
}

TEST(LineLog, SplitsTrimsCutsAndHolds) {
  LogLines log;
  LineLog ll(log.Logger(), "input helper stderr: ");
  const std::string big(5000, 'b');
  EXPECT_EQ(ll.Write("a\r\n"), 3u);
  ll.Write(big.substr(0, 3000));
  ll.Write(big.substr(3000));
  ll.Write("   \n");
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"input helper stderr: a",
                                                   "input helper stderr: " + big.substr(0, 500) + "…"}));
  for (auto& l : log.lines) EXPECT_EQ(l.first, common::Level::kDebug);
}

// ---- the real launcher over the stand-in helper program --------------------------------------

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(FakeHelperPath().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << FakeHelperPath();
    for (const char* k : {"FAKE_HELPER_STDERR", "FAKE_HELPER_BEFORE", "FAKE_HELPER_HELLO", "FAKE_HELPER_PROTO",
                          "FAKE_HELPER_AFTER", "FAKE_HELPER_EXIT", "FAKE_HELPER_KILL_SELF", "FAKE_HELPER_IGNORE_QUIT",
                          "FAKE_HELPER_DESCENDANT"}) {
      ::unsetenv(k);
    }
  }
  void TearDown() override { SetUp(); }

  // Starts the program with the variables set (the child inherits the environment).
  std::unique_ptr<Proc> Launch(std::vector<std::pair<const char*, std::string>> env) {
    for (auto& [k, v] : env) ::setenv(k, v.c_str(), 1);
    common::Result<std::unique_ptr<Proc>> p = ExecLauncher(FakeHelperPath(), {}, log.Logger())();
    for (auto& [k, v] : env) ::unsetenv(k);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  LogLines log;
};

TEST_F(ProcessTest, ExitTextsAreGos) {
  auto p = Launch({{"FAKE_HELPER_EXIT", "3"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().Message(), "exit status 3");
  EXPECT_EQ(p->Wait().Message(), "exit status 3");  // the same result every time
  EXPECT_EQ(p->Kill().Message(), "os: process already finished");

  auto q = Launch({{"FAKE_HELPER_KILL_SELF", "1"}});
  EXPECT_EQ(q->Wait().Message(), "signal: killed");

  auto ok = Launch({{"FAKE_HELPER_EXIT", "0"}});
  EXPECT_TRUE(ok->Wait().ok());
}

TEST_F(ProcessTest, KillEndsAHelperThatIgnoresEverything) {
  auto p = Launch({{"FAKE_HELPER_IGNORE_QUIT", "1"}});
  p->Stdin().Close();
  EXPECT_TRUE(p->Kill().ok());
  EXPECT_EQ(p->Wait().Message(), "signal: killed");
}

TEST_F(ProcessTest, StandardErrorBecomesDebugLines) {
  auto p = Launch({{"FAKE_HELPER_STDERR", "a\r\n" + std::string(5000, 'e')}, {"FAKE_HELPER_EXIT", "0"}});
  (void)p->Wait();
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"input helper stderr: a",
                                                   "input helper stderr: " + std::string(500, 'e') + "…"}));
}

TEST_F(ProcessTest, NoDescriptorOfTheEngineReachesTheHelper) {
  // A descriptor opened without close-on-exec, as careless code elsewhere might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto p = Launch({});
  auto c = std::make_shared<Conn>(std::move(p), 1 << 20, log.Logger());
  c->Start();
  ASSERT_TRUE(c->Hello().PopUntil(common::MonoNowNs() + 10 * kSec));
  Inbound reply;
  ASSERT_TRUE(c->Call("fds", {}, 10 * kSec, &reply).ok());
  EXPECT_EQ(reply.Msg, "0 1 2");
  ::close(leaky);
  c->Shutdown(2 * kSec);
  EXPECT_TRUE(c->P().Wait().ok());  // quit ends it cleanly
}

TEST_F(ProcessTest, MalformedLinesAndExitsBeforeTheHelloThroughTheBackend) {
  Tuning t;
  t.helloTimeout = 10 * kSec;
  ::setenv("FAKE_HELPER_BEFORE", "{not json\n", 1);
  ::setenv("FAKE_HELPER_HELLO", "0", 1);
  ::setenv("FAKE_HELPER_EXIT", "3", 1);
  common::Result<std::unique_ptr<Backend>> b = NewBackend(ExecLauncher(FakeHelperPath(), {}, log.Logger()), log.Logger(), t);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  (*b)->Close();
  std::vector<std::string> texts = log.Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "input helper sent a malformed line (9 bytes): invalid JSON at byte 1");
  EXPECT_EQ(texts[1],
            "darwin: input helper exited before it was ready: exit status 3: the input helper did not get ready; "
            "retrying (attempt 1)");
}

TEST_F(ProcessTest, AHelperWhoseDescendantHoldsItsOutputIsStillReplacedWhenItExits) {
  // The first helper exits right after its hello and leaves a process behind that holds its
  // output open for 60 s; the reader would only see the end of that output after it.
  Tuning t;
  t.backoffMin = 20'000'000;
  t.quitTimeout = 200'000'000;
  ::setenv("FAKE_HELPER_DESCENDANT", "60", 1);
  ::setenv("FAKE_HELPER_EXIT", "3", 1);
  common::Result<std::unique_ptr<Backend>> b = NewBackend(ExecLauncher(FakeHelperPath(), {}, log.Logger()), log.Logger(), t);
  ::unsetenv("FAKE_HELPER_DESCENDANT");
  ::unsetenv("FAKE_HELPER_EXIT");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  const int64_t t0 = common::MonoNowNs();
  // Restarted: the second helper (which stays) says hello well before the descendant ends.
  bool restarted = false;
  while (!restarted && common::MonoNowNs() - t0 < 30 * kSec) {
    for (const std::string& l : log.Texts()) restarted = restarted || l.rfind("input helper exited (exit status 3); restarting in 20ms", 0) == 0;
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(restarted) << "no restart while the descendant held the output";
  while (restarted && (*b)->Info().Restarts < 1 && common::MonoNowNs() - t0 < 30 * kSec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*b)->Info().Restarts, 1);
  EXPECT_TRUE((*b)->CallHelper("ping", {}, 10 * kSec).ok());  // the new helper answers
  (*b)->Close();
  for (const std::string& l : log.Texts()) {
    EXPECT_EQ(l.find("file already closed"), std::string::npos) << l;  // the closed reader is no fault
    if (l.rfind("input helper: descendant ", 0) == 0) ::kill(std::stoi(l.substr(25)), SIGKILL);
  }
}

}  // namespace
}  // namespace tapmill::darwin
