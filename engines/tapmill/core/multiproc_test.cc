// Engines in separate processes: a child killed with SIGKILL in the middle of its saves, and
// several engines adding history to one folder at once. The children are this test program
// itself, started with TAPMILL_CORE_CHILD naming what to do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/text.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/test_dir_test.h"

extern char** environ;

namespace tapmill::core {
namespace {

using testing::ReadAll;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKillCycles = 60;
#else
constexpr int kKillCycles = 300;
#endif

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // the read end of the child's standard output
};

// Starts this program as a child running only Child.Worker with `job` in its environment.
Child Spawn(const std::string& job) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string exe = SelfExe();
  std::string filter = "--gtest_filter=Child.Worker";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_s;
  for (char** e = environ; *e; e++) env_s.emplace_back(*e);
  env_s.push_back("TAPMILL_CORE_CHILD=" + job);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.out = p[0];
  return c;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void Say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = ::write(1, l.data(), l.size());
  (void)n;
}

// ---- the child side ----

// saver:<dir>:<first>: saves settings and the profile "p1" with version numbers from <first>
// on, acknowledging each save on standard output once it returned, until killed.
void Saver(const std::string& dir, int64_t first) {
  Options o;
  o.Dir = dir;
  o.NoScheduler = true;
  o.FolderLockWaitNs = 2'000'000'000;
  auto e = Engine::New(o);
  if (!e.ok()) {
    Say("error " + e.error().Message());
    return;
  }
  Say("ready");
  for (int64_t i = first;; i++) {
    if (!(*e)->setSettings(fmt::format(R"({{"clicker": {{"intervalMillis": {}}}}})", i)).ok()) return;
    Say(fmt::format("s {}", i));
    model::Profile p;
    p.ID = "p1";
    p.Name = fmt::format("v{}", i);
    p.Kind = "clicker";
    if (!(*e)->saveProfile(p).ok()) return;
    Say(fmt::format("p {}", i));
  }
}

// history:<dir>:<engine>:<count>:<readonly>: adds <count> entries named "<engine>-<i>".
void Historian(const std::string& dir, const std::string& engine, int count, bool read_only) {
  Options o;
  o.Dir = dir;
  o.NoScheduler = true;
  o.ReadOnly = read_only;
  o.FolderLockWaitNs = 0;
  // On a loaded machine (or under a sanitizer) the product's 10 s may pass while the other
  // engines take their turns; this test is about merging, not about giving up on the lock.
  o.HistoryLockWaitNs = 600'000'000'000;
  o.Logf = [](common::Level l, std::string_view m) { Say(fmt::format("log {} {}", common::LevelName(l), m)); };
  auto e = Engine::New(o);
  if (!e.ok()) return;
  for (int i = 0; i < count; i++) {
    model::HistoryEntry h;
    h.Kind = "clicker";
    h.Name = fmt::format("{}-{}", engine, i);
    h.Reason = "Stopped";
    (*e)->addHistory(h);
  }
  Say("done");
}

// temp:<folder>: starts an atomic write's temporary file in <folder>, reports its path, and keeps
// writing it (a writer that is still at work) until killed.
void TempWriter(const std::string& folder) {
  std::string path;
  auto f = DefaultEnv()->CreateTemp(folder, ".tmp-", &path);
  if (!f.ok()) {
    Say("error " + f.error().Message());
    return;
  }
  if (!(*f)->Append(std::string(4096, 'x')).ok()) return;
  Say("held " + path);
  for (;;) ::pause();
}

TEST(Child, Worker) {
  const char* job = getenv("TAPMILL_CORE_CHILD");
  if (!job) GTEST_SKIP() << "runs only as a child of the multi-process tests";
  auto parts = common::Split(job, ':');
  if (parts[0] == "saver") Saver(std::string(parts[1]), std::stoll(std::string(parts[2])));
  if (parts[0] == "temp") TempWriter(std::string(parts[1]));
  if (parts[0] == "history") {
    Historian(std::string(parts[1]), std::string(parts[2]), std::stoi(std::string(parts[3])), parts[4] == "1");
  }
  _exit(0);
}

// ---- the parent side ----

struct Acks {
  int64_t s = -1, p = -1;
};

Acks ParseAcks(const std::string& text) {
  Acks a;
  for (auto line : common::Split(text, '\n')) {
    if (line.size() > 2 && line[0] == 's' && line[1] == ' ') a.s = std::stoll(std::string(line.substr(2)));
    if (line.size() > 2 && line[0] == 'p' && line[1] == ' ') a.p = std::stoll(std::string(line.substr(2)));
  }
  return a;
}

// A child saving settings and a profile in a loop is killed at random moments. After every kill
// each data file parses and holds the last acknowledged version or the one in flight.
TEST(KillDuringWrites, EveryFileParsesAndHoldsAnAcknowledgedOrInFlightVersion) {
  TempDir t;
  std::mt19937 rng(12345);
  int64_t settings_seen = -1, profile_seen = -1;  // values found after the previous cycle
  int checked = 0, with_acks = 0, leftovers = 0;
  for (int cycle = 0; cycle < kKillCycles; cycle++) {
    int64_t first = int64_t{cycle + 1} * 1'000'000;
    Child c = Spawn(fmt::format("saver:{}:{}", t.path(), first));
    // Kill at a random moment once the child has loaded the folder (a few cycles also during
    // start-up), however long a loaded machine takes to get it there.
    std::string head;
    if (cycle % 10 != 0) {
      while (head.find("ready\n") == std::string::npos) {
        char buf[256];
        ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(rng)));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    Acks a = ParseAcks(head + ReadToEnd(c.out));
    if (a.s >= 0) with_acks++;

    std::string sfile = ReadAll(t.Join("settings.json"));
    if (!sfile.empty() || settings_seen >= 0) {
      model::EngineSettings s;
      ASSERT_TRUE(common::json::DecodeText(sfile, s).ok()) << "cycle " << cycle << ": " << sfile;
      int64_t v = s.Clicker.IntervalMillis;
      std::set<int64_t> ok = a.s >= 0 ? std::set<int64_t>{a.s, a.s + 1} : std::set<int64_t>{settings_seen, first};
      EXPECT_TRUE(ok.count(v)) << "cycle " << cycle << ": settings hold " << v << ", acknowledged " << a.s;
      settings_seen = v;
      checked++;
    }
    std::string pfile = ReadAll(t.Join("profiles.json"));
    if (!pfile.empty() || profile_seen >= 0) {
      std::vector<model::Profile> ps;
      ASSERT_TRUE(common::json::DecodeText(pfile, ps).ok()) << "cycle " << cycle << ": " << pfile;
      ASSERT_EQ(ps.size(), 1u);
      int64_t v = std::stoll(ps[0].Name.substr(1));
      std::set<int64_t> ok = a.p >= 0 ? std::set<int64_t>{a.p, a.p + 1}
                                      : std::set<int64_t>{profile_seen, first, a.s >= 0 ? a.s : first};
      EXPECT_TRUE(ok.count(v)) << "cycle " << cycle << ": profile holds " << v << ", acknowledged " << a.p;
      profile_seen = v;
      checked++;
    }
    // A damaged file would have been set aside by the next child: none may ever appear.
    leftovers = 0;
    for (const std::string& n : testing::ListDir(t.path())) {
      ASSERT_EQ(n.find(".corrupt-"), std::string::npos) << n;
      if (n.rfind(".tmp-", 0) == 0) leftovers++;
    }
  }
  EXPECT_GT(with_acks, 0);
  RecordProperty("cycles", kKillCycles);
  RecordProperty("files_checked", checked);
  std::printf("kill test: %d cycles, %d files checked, %d cycles with acknowledged saves, %d leftover temporaries\n",
              kKillCycles, checked, with_acks, leftovers);
}

// A file system whose writes of temporaries wait, once armed, until the test lets them go: an
// engine stays in the middle of a save while another engine opens the folder.
class PausingEnv : public EnvWrapper {
 public:
  PausingEnv() : EnvWrapper(DefaultEnv()) {}
  std::atomic<bool> armed{false};
  common::StopSignal writing;  // raised when an armed write has begun
  common::StopSignal go;       // lets it go on

  common::Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                           std::string* path) override {
    auto f = EnvWrapper::CreateTemp(dir, prefix, path);
    if (!f.ok() || !armed) return f;
    return std::unique_ptr<WritableFile>(new File(std::move(*f), this));
  }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, PausingEnv* env) : f_(std::move(f)), env_(env) {}
    common::Error Append(std::string_view data) override {
      common::Error e = f_->Append(data.substr(0, data.size() / 2));
      env_->writing.Raise();
      env_->go.Wait();
      if (e) return e;
      return f_->Append(data.substr(data.size() / 2));
    }
    common::Error Sync() override { return f_->Sync(); }
    common::Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
    PausingEnv* env_;
  };
};

// The first line of a child's output that starts with `prefix`, or "" at its end.
std::string LineFrom(int fd, std::string_view prefix) {
  for (;;) {
    std::string line;
    char ch;
    ssize_t n;
    while ((n = ::read(fd, &ch, 1)) == 1 && ch != '\n') line.push_back(ch);
    if (line.starts_with(prefix)) return line;
    if (n != 1) return "";
  }
}

// A child that is killed (if still alive) and reaped when the test leaves, however it leaves.
struct KilledAtEnd {
  Child c;
  void Kill() {
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.out);
    c.pid = -1;
  }
  ~KilledAtEnd() { Kill(); }
};

// Temporaries of atomic writes whose writers have ended (a process killed in the middle of a save,
// as serve mode's exit cuts a save in flight) are removed when an engine opens the folder. Those
// a live writer holds, in another process or in another engine of this process, are kept, as are
// the data files and every file the engine did not name.
TEST(AbandonedTemporaries, RemovedWhenTheFolderIsOpenedUnlessAWriterLives) {
  TempDir t;
  const std::string recs = t.Join("recordings");
  Options o;
  o.Dir = t.path();
  o.NoScheduler = true;
  o.FolderLockWaitNs = 0;
  {
    auto e = Engine::New(o);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->setSettings(R"({"clicker": {"intervalMillis": 77}})").ok());
    ASSERT_TRUE((*e)->SaveRecording("kept", "").ok());
  }
  std::map<std::string, std::string> data;  // every data file and its bytes
  for (const std::string& n : testing::ListDir(t.path())) {
    if (n != "recordings") data[n] = ReadAll(t.Join(n));
  }
  for (const std::string& n : testing::ListDir(recs)) data["recordings/" + n] = ReadAll(recs + "/" + n);
  ASSERT_GE(data.size(), 3u);

  // The engine that will be saving when the folder is opened again, opened before the leftovers
  // are made.
  PausingEnv env;
  Options writer_o = o;
  writer_o.FS = &env;
  auto writer = Engine::New(writer_o);
  ASSERT_TRUE(writer.ok());

  // Writers in other processes: one killed in the middle of its write, one still at work.
  auto start_writer = [](KilledAtEnd& w, const std::string& folder, std::string* path) {
    w.c = Spawn("temp:" + folder);
    std::string line = LineFrom(w.c.out, "held ");
    ASSERT_FALSE(line.empty()) << "no temporary from the writer in " << folder;
    *path = line.substr(5);
  };
  std::string killed_tmp, live_tmp, killed_root_tmp;
  KilledAtEnd killed, killed_root, live;
  ASSERT_NO_FATAL_FAILURE(start_writer(killed, recs, &killed_tmp));
  ASSERT_NO_FATAL_FAILURE(start_writer(killed_root, t.path(), &killed_root_tmp));
  ASSERT_NO_FATAL_FAILURE(start_writer(live, recs, &live_tmp));
  killed.Kill();
  killed_root.Kill();
  // A leftover of a writer that ended in this process, and files that only look like temporaries.
  std::string ended_here;
  { ASSERT_TRUE(DefaultEnv()->CreateTemp(recs, ".tmp-", &ended_here).ok()); }
  testing::WriteAll(recs + "/.tmp-notes", "mine");
  ASSERT_EQ(::mkdir((recs + "/.tmp-42").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((recs + "/kept-target").c_str(), (recs + "/.tmp-43").c_str()), 0);

  // Another engine of this process is in the middle of saving a recording.
  const std::vector<std::string> before = testing::ListDir(recs);
  env.armed = true;
  std::thread save([&] {
    auto r = (*writer)->SaveRecording("in flight", "");
    EXPECT_TRUE(r.ok()) << r.error().Message();
  });
  struct LetGo {
    PausingEnv& env;
    std::thread& t;
    ~LetGo() {
      env.go.Raise();
      if (t.joinable()) t.join();
    }
  } let_go{env, save};
  ASSERT_TRUE(env.writing.WaitForNs(int64_t{60} * 1'000'000'000));
  std::vector<std::string> writing_now;
  for (const std::string& n : testing::ListDir(recs)) {
    if (std::find(before.begin(), before.end(), n) == before.end()) writing_now.push_back(n);
  }
  ASSERT_EQ(writing_now.size(), 1u);
  ASSERT_TRUE(writing_now[0].starts_with(".tmp-")) << writing_now[0];

  auto present = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  {
    auto opened = Engine::New(o);
    ASSERT_TRUE(opened.ok());
  }
  EXPECT_FALSE(present(killed_tmp));
  EXPECT_FALSE(present(killed_root_tmp));
  EXPECT_FALSE(present(ended_here));
  EXPECT_TRUE(present(live_tmp));
  EXPECT_TRUE(present(recs + "/" + writing_now[0]));
  for (const char* n : {"/.tmp-notes", "/.tmp-42", "/.tmp-43"}) EXPECT_TRUE(present(recs + n)) << n;
  for (const auto& [name, bytes] : data) EXPECT_EQ(ReadAll(t.Join(name)), bytes) << name;

  // The engine's save goes on undisturbed; once its process ends, the other writer's temporary
  // goes at the next opening.
  env.go.Raise();
  save.join();
  EXPECT_FALSE(present(recs + "/" + writing_now[0]));
  EXPECT_EQ((*writer)->Recordings().size(), 2u);
  live.Kill();
  EXPECT_TRUE(present(live_tmp));
  { ASSERT_TRUE(Engine::New(o).ok()); }
  EXPECT_FALSE(present(live_tmp));
  for (const auto& [name, bytes] : data) {
    if (name == "recordings/current.tapreel") continue;  // the second save rewrote it
    EXPECT_EQ(ReadAll(t.Join(name)), bytes) << name;
  }
}

// Several engines in separate processes add history at once: every entry exactly once, each
// engine's order kept; past 500 only the newest stay.
TEST(SeveralEngines, HistoryMergesEveryEntryOnceInOrder) {
  TempDir t;
  auto run = [&](int engines, int count, const std::string& tag) {
    std::vector<Child> cs;
    for (int k = 0; k < engines; k++) {
      cs.push_back(Spawn(fmt::format("history:{}:{}{}:{}:{}", t.path(), tag, k, count, k % 2)));
    }
    for (Child& c : cs) {
      std::string out = ReadToEnd(c.out);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      EXPECT_NE(out.find("done"), std::string::npos) << out;
      EXPECT_EQ(out.find("run history"), std::string::npos) << out;  // nobody went without the lock
    }
  };
  auto file = [&] {
    std::vector<model::HistoryEntry> list;
    EXPECT_TRUE(common::json::DecodeText(ReadAll(t.Join("history.json")), list).ok());
    return list;
  };

  run(4, 100, "a");
  auto list = file();
  ASSERT_EQ(list.size(), 400u);
  std::map<std::string, int> next;
  std::set<std::string> seen;
  for (const auto& h : list) {
    EXPECT_TRUE(seen.insert(h.Name).second) << "twice: " << h.Name;
    auto parts = common::Split(h.Name, '-');
    std::string eng(parts[0]);
    int i = std::stoi(std::string(parts[1]));
    EXPECT_EQ(i, next[eng]) << "order of " << eng;
    next[eng] = i + 1;
  }

  run(4, 60, "b");
  list = file();
  ASSERT_EQ(list.size(), 500u);
  // The newest 500 of 640 stay: every "b" entry, and of the "a" entries only the latest; each
  // engine's kept entries are the end of its own sequence, in order.
  std::map<std::string, std::vector<int>> kept;
  seen.clear();
  for (const auto& h : list) {
    EXPECT_TRUE(seen.insert(h.Name).second) << "twice: " << h.Name;
    auto parts = common::Split(h.Name, '-');
    kept[std::string(parts[0])].push_back(std::stoi(std::string(parts[1])));
  }
  int merged = 0;
  for (auto& [eng, idx] : kept) {
    int last = eng[0] == 'a' ? 99 : 59;
    for (size_t j = 0; j < idx.size(); j++) EXPECT_EQ(idx[j], last - int(idx.size() - 1 - j)) << eng;
    if (eng[0] == 'b') {
      EXPECT_EQ(idx.size(), 60u) << eng;
    }
    merged += int(idx.size());
  }
  std::printf("history test: 8 engines in 2 rounds added 640 entries; %d merged entries kept, each once\n", merged);
}

}  // namespace
}  // namespace tapmill::core
