#include "engines/tapmill/core/recording_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "engines/tapmill/core/store_errors.h"
#include "engines/tapmill/core/test_dir_test.h"

namespace tapmill::core {
namespace {

using testing::ListDir;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

common::Time Now() { return common::Time::FromUnixNano(1'700'000'000'000'000'000); }

model::Recording Rec(std::string name, int n, int64_t created_sec) {
  model::Recording r;
  r.Name = std::move(name);
  r.Events = std::vector<model::RecEvent>(static_cast<size_t>(n));
  for (auto& e : *r.Events) {
    e.Kind = model::RecKind::kMouseMove;
    e.DelayMs = 10;
  }
  r.CreatedAt = common::Time::FromUnixNano(created_sec * 1'000'000'000);
  EXPECT_FALSE(r.Normalize());
  return r;
}

struct Fixture {
  TempDir t;
  DataDir dir{t.path(), nullptr, Now, {}};
  RecordingStore store{&dir, Now};
  std::string Recs() const { return t.Join("recordings"); }
};

TEST(RecordingStore, WriteLoadListNewestFirst) {
  Fixture f;
  ASSERT_FALSE(f.store.Write("old", Rec("Old", 2, 100)));
  ASSERT_FALSE(f.store.Write("new", Rec("New", 3, 200)));
  ASSERT_FALSE(f.store.WriteCurrent(Rec("Working", 1, 300), f.dir.NextGen(RecordingStore::CurrentName())));
  // Never listed: the working recording, a bare extension, an invalid name, a damaged file.
  WriteAll(f.Recs() + "/.tapreel", ReadAll(f.Recs() + "/old.tapreel"));
  WriteAll(f.Recs() + "/a.b.tapreel", ReadAll(f.Recs() + "/old.tapreel"));
  WriteAll(f.Recs() + "/broken.tapreel", "{");
  // A file whose content names another id loads under its file name.
  WriteAll(f.Recs() + "/renamed.tapreel", ReadAll(f.Recs() + "/old.tapreel"));

  std::vector<std::string> ids;
  for (const RecordingMeta& m : f.store.List()) ids.push_back(m.ID);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "new");
  auto metas = f.store.List();
  EXPECT_EQ(metas[0].Events, 3);
  EXPECT_EQ(metas[0].TotalMs, 30);
  EXPECT_EQ(metas[0].Name, "New");

  auto renamed = f.store.Load("renamed");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->ID, "renamed");
  EXPECT_EQ(renamed->Name, "Old");

  auto missing = f.store.Load("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "recording nope: not found");
  EXPECT_TRUE(common::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(f.store.Load("broken").error().Message().starts_with("recording: ")) << f.store.Load("broken").error().Message();

  struct stat st;
  ASSERT_EQ(::stat((f.Recs() + "/new.tapreel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(f.Recs() + "/new.tapreel").back(), '}') << "no final line feed";
}

TEST(RecordingStore, ReplaceRemoveAndFreshIDs) {
  Fixture f;
  ASSERT_FALSE(f.store.Write("keep", Rec("K", 1, 1)));
  EXPECT_FALSE(f.store.CheckReplace("keep"));
  EXPECT_EQ(f.store.CheckReplace("current").Message(), "invalid id \"current\"");
  EXPECT_EQ(f.store.CheckReplace("a.b").Message(), "invalid id \"a.b\"");
  common::Error nf = f.store.CheckReplace("ghost");
  EXPECT_EQ(nf.Message(), "recording ghost: not found");
  EXPECT_TRUE(common::Is(nf, ErrNotFound));

  auto a = f.store.FreshID();
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(ValidID(*a));

  EXPECT_FALSE(f.store.Remove("keep"));
  common::Error again = f.store.Remove("keep");
  EXPECT_EQ(again.Message(), "recording keep: not found");
  EXPECT_TRUE(common::Is(again, ErrNotFound));

  // A write that cannot happen names the path and the bare cause.
  ASSERT_EQ(::chmod(f.Recs().c_str(), 0500), 0);
  if (::geteuid() != 0) {
    common::Error w = f.store.Write("x", Rec("X", 1, 1));
    EXPECT_EQ(w.Message(), f.Recs() + "/x.tapreel could not be written: permission denied");
  }
  ::chmod(f.Recs().c_str(), 0700);
}

TEST(RecordingStore, NoDataFolderTouchesNothing) {
  TempDir cwd;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  RecordingStore none(nullptr, Now);
  EXPECT_EQ(none.Write("a", Rec("A", 1, 1)).Message(), "no data folder");
  EXPECT_FALSE(none.WriteCurrent(Rec("A", 1, 1), 1));
  EXPECT_TRUE(none.List().empty());
  EXPECT_TRUE(common::Is(none.Load("a").error(), ErrNotFound));
  EXPECT_EQ(none.Remove("a").Message(), "no data folder");
  EXPECT_EQ(none.CheckReplace("a").Message(), "no data folder");
  EXPECT_TRUE(ListDir(cwd.path()).empty());
  ASSERT_EQ(::chdir(old), 0);
}

TEST(RecordingStore, ImportNamesFormatsAndLimits) {
  Fixture f;
  const std::string tapreel = *model::MarshalRecording(Rec("", 2, 5), false);
  const std::string dravle = R"({"version": 1, "events": [{"kind": "mouseMove", "x": 1, "y": 2}, {"kind": "bogus"}]})";
  WriteAll(f.t.Join("clicks.dravle"), dravle);
  WriteAll(f.t.Join("archive.old.tapreel"), tapreel);
  ASSERT_EQ(::mkdir(f.t.Join("dir.v2").c_str(), 0700), 0);
  WriteAll(f.t.Join("dir.v2/plain"), tapreel);

  auto d = ReadImport(f.t.Join("clicks.dravle"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->recording.Name, "clicks");
  EXPECT_EQ(d->warnings, (std::vector<std::string>{"event 2: unknown kind \"bogus\"; dropped"}));
  EXPECT_EQ(ReadImport(f.t.Join("archive.old.tapreel"))->recording.Name, "archive.old");
  EXPECT_EQ(ReadImport(f.t.Join("dir.v2/plain"))->recording.Name, "plain");
  EXPECT_TRUE(ReadImport(f.t.Join("archive.old.tapreel"))->warnings.empty());

  // Another version that is no legacy file either: the converter speaks. Not JSON: the parser.
  WriteAll(f.t.Join("v3.tapreel"), R"({"format": "tapreel", "version": 3, "events": []})");
  EXPECT_EQ(ReadImport(f.t.Join("v3.tapreel")).error().Message(), ".dravle: version 3 is not 1");
  WriteAll(f.t.Join("text.txt"), "hello");
  EXPECT_TRUE(ReadImport(f.t.Join("text.txt")).error().Message().starts_with("recording: invalid character"))
      << ReadImport(f.t.Join("text.txt")).error().Message();
  EXPECT_TRUE(common::IsNotExist(ReadImport(f.t.Join("missing")).error()));

  // The limit is inclusive; one byte more is too large.
  const size_t n = tapreel.size();
  EXPECT_TRUE(ReadImport(f.t.Join("archive.old.tapreel"), n).ok());
  EXPECT_EQ(ReadImport(f.t.Join("archive.old.tapreel"), n - 1).error().Message(), "archive.old.tapreel is too large");
}

TEST(RecordingStore, ImportFromAFifoStopsAtTheLimit) {
  Fixture f;
  const std::string fifo = f.t.Join("pipe.dravle");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::EndlessFifoWriter writer(fifo);
  auto got = ReadImport(fifo, 1 << 20);
  writer.Release();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "pipe.dravle is too large");
}

TEST(RecordingStore, ExportPaths) {
  Fixture f;
  const model::Recording r = Rec("E", 1, 1);
  ASSERT_FALSE(ExportTo(&f.dir, r, f.t.Join("out/out.json")));
  EXPECT_EQ(ListDir(f.t.Join("out")), (std::vector<std::string>{"out.json.tapreel"}));
  ASSERT_FALSE(ExportTo(nullptr, r, f.t.Join("out/UP.TAPREEL")));
  WriteAll(f.t.Join("out/old.tapreel"), "old");
  ASSERT_FALSE(ExportTo(&f.dir, r, f.t.Join("out/old.tapreel")));
  EXPECT_EQ(ListDir(f.t.Join("out")), (std::vector<std::string>{"UP.TAPREEL", "old.tapreel", "out.json.tapreel"}));
  EXPECT_EQ(ReadAll(f.t.Join("out/old.tapreel")), *model::MarshalRecording(r, true));
}

}  // namespace
}  // namespace tapmill::core
