#include "engines/tapmill/core/datadir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engines/tapmill/core/fault_env_test.h"
#include "engines/tapmill/core/test_dir_test.h"

namespace tapmill::core {
namespace {

using testing::Fault;
using testing::FaultEnv;
using testing::ListDir;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

common::Time FixedNow() { return common::Time::FromUnixNano(1'700'000'000'123'456'789); }

TEST(Identifiers, NewAndValid) {
  for (int i = 0; i < 50; i++) {
    std::string id = NewID(common::NowUTC());
    EXPECT_GE(id.size(), 5u);
    EXPECT_LE(id.size(), 14u);
    EXPECT_TRUE(ValidID(id).ok()) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Only the low 40 bits of the time count: a time whose low 40 bits are 0 gives "0" and the bytes.
  std::string zero = NewID(common::Time::FromUnixNano(int64_t{1} << 40));
  EXPECT_EQ(zero.size(), 5u);
  EXPECT_EQ(zero[0], '0');
  EXPECT_EQ(NewID(common::Time::FromUnixNano(0x3f2a9c01b7)).substr(0, 10), "3f2a9c01b7");

  for (const char* ok : {"a", "Ab_9-z", "0123456789012345678901234567890123456789012345678901234567890123"}) {
    EXPECT_TRUE(ValidID(ok).ok()) << ok;
  }
  struct Bad {
    std::string id, msg;
  };
  for (const Bad& b : std::vector<Bad>{{"", "invalid id \"\""},
                                       {std::string(65, 'a'), "invalid id \"" + std::string(65, 'a') + "\""},
                                       {"a b", "invalid id \"a b\""},
                                       {"a.b", "invalid id \"a.b\""},
                                       {"ab\n", "invalid id \"ab\\n\""},
                                       {"../x", "invalid id \"../x\""}}) {
    EXPECT_EQ(ValidID(b.id).Message(), b.msg);
  }
}

TEST(WriteAtomic, WritesDurablyWithPrivateMode) {
  TempDir t;
  DataDir d(t.path(), nullptr, FixedNow, {});
  ASSERT_TRUE(d.WriteAtomic(t.Join("sub/deeper/x.json"), "hello").ok());
  EXPECT_EQ(ReadAll(t.Join("sub/deeper/x.json")), "hello");
  struct stat st;
  ASSERT_EQ(::stat(t.Join("sub/deeper/x.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.Join("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ListDir(t.Join("sub/deeper")), std::vector<std::string>{"x.json"});
}

// For every operation that can fail, the target keeps its old bytes, no temporary file remains
// and the failure is reported.
TEST(WriteAtomic, EveryFailureLeavesTheTargetAlone) {
  for (Fault f : {Fault::kMkdir, Fault::kCreate, Fault::kWrite, Fault::kShortWrite, Fault::kNoSpace, Fault::kSync,
                  Fault::kClose, Fault::kRename}) {
    SCOPED_TRACE(testing::FaultName(f));
    TempDir t;
    FaultEnv env;
    DataDir d(t.path(), &env, FixedNow, {});
    WriteAll(t.Join("settings.json"), "old bytes");
    env.fault = f;
    common::Error e = d.WriteAtomic(t.Join("settings.json"), std::string(100000, 'n'));
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(ReadAll(t.Join("settings.json")), "old bytes");
    EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"settings.json"});
  }
  // A folder sync that fails after the rename reports the failure; the new content is in place.
  TempDir t;
  FaultEnv env;
  DataDir d(t.path(), &env, FixedNow, {});
  env.fault = Fault::kSyncDir;
  EXPECT_FALSE(d.WriteAtomic(t.Join("a.json"), "new").ok());
  EXPECT_EQ(ReadAll(t.Join("a.json")), "new");
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"a.json"});
}

// A sweep of abandoned temporaries racing writes in the same folder never takes a temporary from a
// write under way, from its creation through its rename: every write succeeds and nothing is
// left over. (A name the sweep locks in the instant between its creation and the writer's lock is
// given up by the writer, which draws another, and removed by the sweep.)
TEST(RemoveAbandonedTemps, NeverTakesATemporaryFromAWriteUnderWay) {
  TempDir t;
  DataDir d(t.path(), nullptr, FixedNow, {});
  std::atomic<bool> writing{true};
  std::thread sweeper([&] {
    while (writing) d.RemoveAbandonedTemps("");
  });
  int failed = 0;
  for (int i = 0; i < 400; i++) {
    common::Error e = d.WriteAtomic(t.Join("x.json"), std::to_string(i));
    if (e) failed++;
    EXPECT_TRUE(e.ok()) << e.Message();
    if (failed > 3) break;
  }
  writing = false;
  sweeper.join();
  EXPECT_EQ(ReadAll(t.Join("x.json")), "399");
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"x.json"});
}

TEST(WriteGen, AnOlderSnapshotNeverReplacesANewerOne) {
  TempDir t;
  DataDir d(t.path(), nullptr, FixedNow, {});
  uint64_t g1 = d.NextGen("p.json");
  uint64_t g2 = d.NextGen("p.json");
  bool skipped = false;
  ASSERT_TRUE(d.WriteGen("p.json", g2, "two", &skipped).ok());
  EXPECT_FALSE(skipped);
  ASSERT_TRUE(d.WriteGen("p.json", g1, "one", &skipped).ok());
  EXPECT_TRUE(skipped);
  EXPECT_EQ(ReadAll(t.Join("p.json")), "two");
  // Generations are per file.
  ASSERT_TRUE(d.WriteGen("q.json", d.NextGen("q.json"), "q", &skipped).ok());
  EXPECT_FALSE(skipped);

  // Many writers racing: the file ends with the newest generation.
  std::vector<uint64_t> gens;
  for (int i = 0; i < 64; i++) gens.push_back(d.NextGen("r.json"));
  std::vector<std::jthread> ws;
  for (int i = 63; i >= 0; i--) {
    ws.emplace_back([&, i] { ASSERT_TRUE(d.WriteGen("r.json", gens[i], std::to_string(i)).ok()); });
  }
  ws.clear();
  EXPECT_EQ(ReadAll(t.Join("r.json")), "63");
}

struct Rec {
  int A = 0;
  int B = 0;
};
template <class M>
void JsonFields(M& m, Rec& r) {
  m("a", r.A);
  m("b", r.B);
}

// What each kind of damaged data file does: kept defaults, a warning naming the set-aside copy,
// and the damaged bytes preserved beside it.
TEST(ReadJSON, CorruptionMatrix) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    DataDir::ReadResult want;
    Rec rec;
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, DataDir::ReadResult::kMissing, {1, 2}},
      {"valid", [](const std::string& p) { WriteAll(p, R"({"a": 7})"); }, DataDir::ReadResult::kOK, {7, 2}},
      {"null", [](const std::string& p) { WriteAll(p, "null"); }, DataDir::ReadResult::kOK, {1, 2}},
      {"garbage", [](const std::string& p) { WriteAll(p, "\x01\xff garbage"); }, DataDir::ReadResult::kBad, {1, 2}},
      // A file cut short keeps nothing of what it held: no half-decoded record.
      {"truncated", [](const std::string& p) { WriteAll(p, R"({"a": 7, "b": )"); }, DataDir::ReadResult::kBad, {1, 2}},
      {"wrong type", [](const std::string& p) { WriteAll(p, R"({"a": 9, "b": "x"})"); }, DataDir::ReadResult::kBad, {1, 2}},
      {"empty", [](const std::string& p) { WriteAll(p, ""); }, DataDir::ReadResult::kBad, {1, 2}},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, DataDir::ReadResult::kBad, {1, 2}},
  };
  if (::geteuid() != 0) {  // root reads every file
    cases.push_back({"unreadable",
                     [](const std::string& p) {
                       WriteAll(p, R"({"a": 7})");
                       ::chmod(p.c_str(), 0);
                     },
                     DataDir::ReadResult::kBad,
                     {1, 2}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::vector<std::string> warnings;
    DataDir d(t.path(), nullptr, FixedNow, common::Logger([&](common::Level, std::string_view m) { warnings.emplace_back(m); }));
    c.make(t.Join("x.json"));
    Rec r{1, 2};
    EXPECT_EQ(d.ReadJSON("x.json", r, true), c.want);
    EXPECT_EQ(r.A, c.rec.A);
    EXPECT_EQ(r.B, c.rec.B);
    if (c.want == DataDir::ReadResult::kBad) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("x.json: ", 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find("(ignored; set aside as x.json.corrupt-1700000000123456789)"), std::string::npos)
          << warnings[0];
      EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"x.json.corrupt-1700000000123456789"});
      // The next save goes through and the damaged copy stays.
      ASSERT_TRUE(d.WriteGen("x.json", d.NextGen("x.json"), "{}").ok());
      EXPECT_EQ(ListDir(t.path()), (std::vector<std::string>{"x.json", "x.json.corrupt-1700000000123456789"}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(ReadJSON, UnreadableFileThatCannotBeSetAsideIsNeverOverwritten) {
  TempDir t;
  FaultEnv env;
  std::vector<std::string> warnings;
  DataDir d(t.path(), &env, FixedNow, common::Logger([&](common::Level, std::string_view m) { warnings.emplace_back(m); }));
  WriteAll(t.Join("x.json"), "{broken");
  env.fault = Fault::kRename;
  Rec r;
  EXPECT_EQ(d.ReadJSON("x.json", r, true), DataDir::ReadResult::kBad);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("could not be set aside"), std::string::npos);
  env.fault = Fault::kNone;
  EXPECT_FALSE(d.WriteGen("x.json", d.NextGen("x.json"), "{}").ok());
  EXPECT_EQ(ReadAll(t.Join("x.json")), "{broken");
  // Without setting aside (a read-only engine) the file is only reported.
  DataDir ro(t.path(), nullptr, FixedNow, common::Logger([&](common::Level, std::string_view m) { warnings.emplace_back(m); }));
  EXPECT_EQ(ro.ReadJSON("x.json", r, false), DataDir::ReadResult::kBad);
  EXPECT_EQ(warnings.back().substr(warnings.back().size() - 9), "(ignored)");
}

TEST(LockPath, ExclusiveWithRetriesAndNoSymlinks) {
  TempDir t;
  std::string p = t.Join("engine.lock");
  LockResult a = LockPath(p, true, 0);
  ASSERT_TRUE(a.release);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int64_t t0 = common::MonoNowNs();
  LockResult b = LockPath(p, true, 30'000'000);
  EXPECT_FALSE(b.release);
  EXPECT_TRUE(b.busy);
  EXPECT_TRUE(b.err.ok());
  EXPECT_GE(common::MonoNowNs() - t0, 30'000'000);
  a.release();
  LockResult c = LockPath(p, false, 0);
  ASSERT_TRUE(c.release);
  c.release();
  // Not created without create.
  LockResult d = LockPath(t.Join("none.lock"), false, 0);
  EXPECT_TRUE(common::IsNotExist(d.err));
  EXPECT_FALSE(d.busy);
  // A planted symbolic link is refused rather than followed.
  ASSERT_EQ(::symlink(t.Join("elsewhere").c_str(), t.Join("history.json.lock").c_str()), 0);
  LockResult e = LockPath(t.Join("history.json.lock"), true, 0);
  EXPECT_FALSE(e.release);
  EXPECT_FALSE(e.err.ok());
  EXPECT_EQ(::access(t.Join("elsewhere").c_str(), F_OK), -1);
  // The lock descriptor is close-on-exec.
  LockResult f = LockPath(p, true, 0);
  ASSERT_TRUE(f.release);
  bool found_cloexec = false;
  for (int fd = 3; fd < 1024; fd++) {
    char link[64], target[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == p) found_cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  EXPECT_TRUE(found_cloexec);
  f.release();
}

TEST(CheckPrivateDir, RefusesForeignOrOpenFolders) {
  TempDir t;
  EXPECT_TRUE(CheckPrivateDir(DefaultEnv(), t.path()).ok());
  std::string open = t.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_NE(CheckPrivateDir(DefaultEnv(), open).Message().find("can be written by other users"), std::string::npos);
  ASSERT_EQ(::symlink(t.path().c_str(), t.Join("link").c_str()), 0);
  EXPECT_NE(CheckPrivateDir(DefaultEnv(), t.Join("link")).Message().find("is not a directory"), std::string::npos);
  WriteAll(t.Join("file"), "");
  EXPECT_NE(CheckPrivateDir(DefaultEnv(), t.Join("file")).Message().find("is not a directory"), std::string::npos);
  // Under a shared root every folder up to that root must be private too.
  std::string shared = t.Join("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::string product = shared + "/QV Tapmill";
  ASSERT_EQ(::mkdir(product.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((product + "/engine").c_str(), 0700), 0);
  EXPECT_TRUE(CheckDataFolder(DefaultEnv(), product + "/engine").ok());
  ASSERT_EQ(::chmod(product.c_str(), 0757), 0);
  EXPECT_NE(CheckDataFolder(DefaultEnv(), product + "/engine").Message().find("can be written by other users"),
            std::string::npos);
  ::chmod(product.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(product.c_str(), 12345, 12345), 0);
    EXPECT_NE(CheckDataFolder(DefaultEnv(), product + "/engine").Message().find("belongs to another user"),
              std::string::npos);
    std::string other = t.Join("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::chown(other.c_str(), 12345, 12345), 0);
    EXPECT_NE(CheckPrivateDir(DefaultEnv(), other).Message().find("belongs to another user"), std::string::npos);
  }
}

// The data folder as the engine meets it. `make` builds it under a private test folder and
// answers its path; `want` is empty when it is accepted, else a part of the refusal.
struct FolderCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  const char* want;
};

void CheckFolderCases(const std::vector<FolderCase>& cases) {
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string dir = c.make(t);
    const common::Error err = CheckDataFolder(DefaultEnv(), dir);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

std::string MakeDir(const std::string& path, mode_t mode) {
  EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  return path;
}

std::string Link(const std::string& target, const std::string& path) {
  EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  return path;
}

// A data folder that is a symbolic link is followed; the link and the folder it leads to must
// both be safe.
TEST(CheckDataFolder, SymbolicLinks) {
  CheckFolderCases({
      {"the user's own private folder", [](const TempDir& t) { return MakeDir(t.Join("engine"), 0700); }, ""},
      {"a link to the user's own private folder",
       [](const TempDir& t) { return Link(MakeDir(t.Join("real"), 0700), t.Join("engine")); }, ""},
      {"a relative link through a chain of links",
       [](const TempDir& t) {
         MakeDir(t.Join("real"), 0700);
         Link("real", t.Join("middle"));
         return Link("middle", t.Join("engine"));
       },
       ""},
      {"a link to a folder open to others",
       [](const TempDir& t) { return Link(MakeDir(t.Join("real"), 0777), t.Join("engine")); },
       "real can be written by other users (mode 0777)"},
      {"a link to a file",
       [](const TempDir& t) {
         WriteAll(t.Join("file"), "");
         return Link(t.Join("file"), t.Join("engine"));
       },
       "file is not a directory"},
      {"a dangling link", [](const TempDir& t) { return Link(t.Join("gone"), t.Join("engine")); },
       "no such file or directory"},
      {"a link into a private folder below a shared root, from outside",
       [](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         MakeDir(shared + "/QV Tapmill", 0700);
         return Link(MakeDir(shared + "/QV Tapmill/engine", 0700), t.Join("engine"));
       },
       ""},
      {"a link into a folder open to others below a shared root",
       [](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         MakeDir(shared + "/QV Tapmill", 0757);
         return Link(MakeDir(shared + "/QV Tapmill/engine", 0700), t.Join("engine"));
       },
       "QV Tapmill can be written by other users (mode 0757)"},
  });
}

// A link among the folders between a shared root and the data folder is followed under the same
// conditions as a link at the data folder's place: the user made it and it leads to a private
// folder, private up to any shared root above it. The folders above the link and below it, on
// the way to the data folder, stay checked.
TEST(CheckDataFolder, LinksBetweenASharedRootAndTheFolder) {
  // A private folder outside the shared root, holding b/engine, for the links to lead to.
  auto real = [](const TempDir& t, mode_t mode) {
    const std::string r = MakeDir(t.Join("real"), mode);
    MakeDir(r + "/b", 0700);
    MakeDir(r + "/b/engine", 0700);
    return r;
  };
  CheckFolderCases({
      {"first below the shared root, to a private folder",
       [&](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         return Link(real(t, 0700), shared + "/link") + "/b/engine";
       },
       ""},
      {"in the middle, to a private folder",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(real(t, 0700), a + "/link") + "/b/engine";
       },
       ""},
      {"in the middle, relative, through a second link",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         real(t, 0700);
         Link("../../real", a + "/hop");
         return Link("hop", a + "/link") + "/b/engine";
       },
       ""},
      {"last, to a private folder",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(real(t, 0700) + "/b/engine", a + "/engine");
       },
       ""},
      {"first below the shared root, to a folder open to its group",
       [&](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         return Link(real(t, 0770), shared + "/link") + "/b/engine";
       },
       "real can be written by other users (mode 0770)"},
      {"in the middle, to a folder open to everyone",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(real(t, 0777), a + "/link") + "/b/engine";
       },
       "real can be written by other users (mode 0777)"},
      {"last, to a folder open to its group",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(real(t, 0770), a + "/engine");
       },
       "real can be written by other users (mode 0770)"},
      {"in the middle, to a private folder below an open one under another shared root",
       [](const TempDir& t) {
         const std::string other = MakeDir(t.Join("other"), 01777);
         const std::string open = MakeDir(other + "/open", 0757);
         MakeDir(open + "/real", 0700);
         MakeDir(open + "/real/engine", 0700);
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(open + "/real", a + "/link") + "/engine";
       },
       "open can be written by other users (mode 0757)"},
      {"in the middle, below a folder open to others",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0777);
         return Link(real(t, 0700), a + "/link") + "/b/engine";
       },
       "a can be written by other users (mode 0777)"},
      {"in the middle, above a folder open to others",
       [&](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         const std::string r = real(t, 0700);
         EXPECT_EQ(::chmod((r + "/b").c_str(), 0777), 0);
         return Link(r, a + "/link") + "/b/engine";
       },
       "b can be written by other users (mode 0777)"},
      {"first below the shared root, dangling",
       [](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         return Link(t.Join("gone"), shared + "/link") + "/engine";
       },
       "no such file or directory"},
      {"in the middle, dangling",
       [](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(t.Join("gone"), a + "/link") + "/engine";
       },
       "no such file or directory"},
      {"last, dangling",
       [](const TempDir& t) {
         const std::string a = MakeDir(MakeDir(t.Join("shared"), 01777) + "/a", 0700);
         return Link(t.Join("gone"), a + "/engine");
       },
       "no such file or directory"},
  });
}

// The system's own shared root: a data folder reached through a link right below /tmp.
TEST(CheckDataFolder, ALinkRightBelowTheSystemTemporaryFolder) {
  struct stat st{};
  if (::lstat("/tmp", &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 01002) != 01002 || st.st_uid != 0) {
    GTEST_SKIP() << "/tmp is not a sticky folder of root's open to everyone";
  }
  TempDir t;
  const std::string real = MakeDir(t.Join("real"), 0700);
  MakeDir(real + "/engine", 0700);
  const std::string link = "/tmp/tapmill-link-" + t.path().substr(t.path().rfind('-') + 1);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0) << link;
  const common::Error private_target = CheckDataFolder(DefaultEnv(), link + "/engine");
  ASSERT_EQ(::chmod(real.c_str(), 0775), 0);
  const common::Error open_target = CheckDataFolder(DefaultEnv(), link + "/engine");
  ::unlink(link.c_str());
  EXPECT_TRUE(private_target.ok()) << private_target.Message();
  EXPECT_EQ(open_target.Message(), real + " can be written by other users (mode 0775)");
}

// Another owner's files: the link itself, the folder it leads to, and a sticky folder anyone may
// write to, which is a shared root only when root or the user owns it.
TEST(CheckDataFolder, OtherOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 12345;
  CheckFolderCases({
      {"a link to another user's folder",
       [](const TempDir& t) {
         const std::string real = MakeDir(t.Join("real"), 0700);
         EXPECT_EQ(::chown(real.c_str(), kOther, kOther), 0);
         return Link(real, t.Join("engine"));
       },
       "real belongs to another user (uid 12345)"},
      {"a link that another user made",
       [](const TempDir& t) {
         const std::string link = Link(MakeDir(t.Join("real"), 0700), t.Join("engine"));
         EXPECT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
         return link;
       },
       "engine belongs to another user (uid 12345)"},
      {"a shared root that root owns",
       [](const TempDir& t) {
         const std::string shared = MakeDir(t.Join("shared"), 01777);
         MakeDir(shared + "/QV Tapmill", 0700);
         return MakeDir(shared + "/QV Tapmill/engine", 0700);
       },
       ""},
      {"a link between a shared root and the folder that another user made",
       [](const TempDir& t) {
         const std::string real = MakeDir(t.Join("real"), 0700);
         MakeDir(real + "/engine", 0700);
         const std::string link = Link(real, MakeDir(t.Join("shared"), 01777) + "/link");
         EXPECT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
         return link + "/engine";
       },
       "link belongs to another user (uid 12345)"},
      {"a link between a shared root and the folder to another user's folder",
       [](const TempDir& t) {
         const std::string real = MakeDir(t.Join("real"), 0700);
         MakeDir(real + "/engine", 0700);
         EXPECT_EQ(::chown(real.c_str(), kOther, kOther), 0);
         return Link(real, MakeDir(t.Join("shared"), 01777) + "/link") + "/engine";
       },
       "real belongs to another user (uid 12345)"},
      {"a sticky open folder of another user below a shared root",
       [](const TempDir& t) {
         const std::string root = MakeDir(t.Join("tmp"), 01777);
         const std::string foreign = MakeDir(root + "/QV Tapmill", 01777);
         EXPECT_EQ(::chown(foreign.c_str(), kOther, kOther), 0);
         return MakeDir(foreign + "/engine", 0700);
       },
       "QV Tapmill belongs to another user (uid 12345)"},
  });
}

}  // namespace
}  // namespace tapmill::core
