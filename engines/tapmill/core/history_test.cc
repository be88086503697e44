// The run history inside one process: limits, pending entries, re-reading, clearing and damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/fault_env_test.h"
#include "engines/tapmill/core/fixture_test.h"

namespace tapmill::core {
namespace {

using testing::Fault;
using testing::FaultEnv;
using testing::ReadAll;
using testing::Rig;
using testing::Sink;
using testing::WriteAll;

model::HistoryEntry Entry(const std::string& name) {
  model::HistoryEntry h;
  h.Kind = "clicker";
  h.Name = name;
  h.Reason = "Stopped";
  h.Started = common::Time::FromUnixNano(1'700'000'000'000'000'000);
  h.Ended = h.Started;
  return h;
}

std::vector<std::string> Names(const std::vector<model::HistoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(h.Name);
  return out;
}

std::vector<model::HistoryEntry> FileList(const std::string& path) {
  std::vector<model::HistoryEntry> list;
  common::Error e = common::json::DecodeText(ReadAll(path), list);
  EXPECT_TRUE(e.ok()) << e.Message();
  return list;
}

TEST(History, KeepsTheNewest500InFileAndMemory) {
  Rig r;
  Engine& e = r.Open();
  std::vector<model::HistoryEntry> seed;
  for (int i = 0; i < 500; i++) seed.push_back(Entry("old" + std::to_string(i)));
  WriteAll(r.dir.Join("history.json"), *EncodeDataFile(seed));
  e.addHistory(Entry("new"));
  auto file = FileList(r.dir.Join("history.json"));
  ASSERT_EQ(file.size(), 500u);
  EXPECT_EQ(file.front().Name, "old1");
  EXPECT_EQ(file.back().Name, "new");
  auto mem = e.History(0);
  ASSERT_EQ(mem.size(), 500u);
  EXPECT_EQ(mem.front().Name, "new");  // newest first
  EXPECT_EQ(Names(e.History(3)), (std::vector<std::string>{"new", "old499", "old498"}));
}

TEST(History, MoreThan500FromElsewhereLoadWhole) {
  Rig r;
  std::vector<model::HistoryEntry> seed;
  for (int i = 0; i < 600; i++) seed.push_back(Entry(std::to_string(i)));
  WriteAll(r.dir.Join("history.json"), *EncodeDataFile(seed));
  Engine& e = r.Open();
  EXPECT_EQ(e.History(0).size(), 600u);
  e.addHistory(Entry("x"));
  EXPECT_EQ(e.History(0).size(), 500u);
}

TEST(History, WithoutAFolderInMemoryOnly) {
  auto e = Engine::New(Options{}).value();
  for (int i = 0; i < 502; i++) e->addHistory(Entry(std::to_string(i)));
  auto h = e->History(0);
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.back().Name, "2");
  EXPECT_EQ(e->LastRun().first.Name, "501");
}

TEST(History, FailedWritesKeepEntriesPendingWithoutDuplicates) {
  FaultEnv env;  // outlives the engine, whose Close writes through it
  Rig r;
  Options o = r.Opts();
  o.FS = &env;
  Engine& e = r.Open(o);
  e.addHistory(Entry("a"));
  env.fault = Fault::kRename;
  e.addHistory(Entry("b"));
  EXPECT_TRUE(r.sink.HasLog("error: save history.json: "));
  EXPECT_EQ(Names(e.History(0)), (std::vector<std::string>{"b", "a"}));  // shown at once
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), std::vector<std::string>{"a"});
  e.addHistory(Entry("c"));  // fails too: b and c both stay pending
  env.fault = Fault::kNone;
  e.addHistory(Entry("d"));
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A folder sync that fails after the rename: the entry is in the file and is not written again.
  env.fault = Fault::kSyncDir;
  e.addHistory(Entry("e"));
  env.fault = Fault::kNone;
  e.addHistory(Entry("f"));
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(History, CloseWritesWhatIsPending) {
  FaultEnv env;  // outlives the engine, whose Close writes through it
  Rig r;
  Options o = r.Opts();
  o.FS = &env;
  Engine& e = r.Open(o);
  env.fault = Fault::kNoSpace;
  e.addHistory(Entry("a"));
  env.fault = Fault::kNone;
  ASSERT_EQ(::access(r.dir.Join("history.json").c_str(), F_OK), -1);
  e.Close();
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), std::vector<std::string>{"a"});
}

TEST(History, AnUnreadableFileIsNeverOverwritten) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_EQ(::mkdir(r.dir.Join("history.json").c_str(), 0700), 0);  // reads fail with EISDIR
  e.addHistory(Entry("a"));
  struct stat st;
  ASSERT_EQ(::stat(r.dir.Join("history.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(r.sink.HasLog("warn: history.json: "));
  EXPECT_EQ(Names(e.History(0)), std::vector<std::string>{"a"});
  ::rmdir(r.dir.Join("history.json").c_str());
  e.addHistory(Entry("b"));  // the pending one goes first
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), (std::vector<std::string>{"a", "b"}));
}

TEST(History, ADamagedFileIsRewrittenFromThisEnginesListAndKeptAside) {
  Rig r;
  Engine& e = r.Open();
  e.addHistory(Entry("a"));
  WriteAll(r.dir.Join("history.json"), "[{\"kind\": ");
  e.addHistory(Entry("b"));
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.sink.HasLog("(written again from this engine's list; the old file was set aside as history.json.corrupt-"));
  bool aside = false;
  for (auto& n : testing::ListDir(r.dir.path())) aside = aside || n.rfind("history.json.corrupt-", 0) == 0;
  EXPECT_TRUE(aside);
}

TEST(History, DamagedAtStartIsIgnored) {
  Rig r;
  WriteAll(r.dir.Join("history.json"), "{}");
  Engine& e = r.Open();
  EXPECT_TRUE(e.History(0).empty());
  EXPECT_TRUE(r.sink.HasLog("warn: history.json: json: cannot unmarshal object into value of type"));
}

TEST(History, AnotherEnginesAddIsSeenOwnWriteIsNotReread) {
  Rig r;
  Engine& e = r.Open();
  e.addHistory(Entry("mine"));
  Sink s2;
  Options o2 = testing::BaseOptions(s2);
  o2.Dir = r.dir.path();
  o2.ReadOnly = true;
  auto other = Engine::New(o2).value();
  other->addHistory(Entry("theirs"));
  EXPECT_EQ(Names(e.History(0)), (std::vector<std::string>{"theirs", "mine"}));
  // A read-only engine adds to the file but clearing empties only its memory.
  other->ClearHistory();
  EXPECT_TRUE(other->History(0).empty());
  EXPECT_EQ(FileList(r.dir.Join("history.json")).size(), 2u);
  EXPECT_EQ(other->LastRun().first.Name, "theirs");
  // Clearing writes an empty list; the last run survives.
  e.ClearHistory();
  EXPECT_EQ(ReadAll(r.dir.Join("history.json")), "[]");
  EXPECT_TRUE(e.History(0).empty());
  EXPECT_EQ(e.LastRun().first.Name, "mine");
}

TEST(History, LockHeldElsewhereGivesTheWarningAndTheEntryIsWritten) {
  Rig r;
  Options o = r.Opts();
  o.HistoryLockWaitNs = 30'000'000;
  Engine& e = r.Open(o);
  int fd = ::open(r.dir.Join("history.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  e.addHistory(Entry("a"));
  EXPECT_TRUE(r.sink.HasLog("warn: run history: added without its lock (another engine kept it for 30ms)"));
  EXPECT_EQ(Names(FileList(r.dir.Join("history.json"))), std::vector<std::string>{"a"});
  // A re-read skips while the lock is busy.
  ::close(fd);
}

}  // namespace
}  // namespace tapmill::core
