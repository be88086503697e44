#include "engines/internal/svc/app_watch.h"

#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engines/internal/svc/service.h"
#include "engines/internal/svc/svc_test_util.h"

namespace tapmill::svc {
namespace {

using testing::Exists;
using testing::ProductSpec;
using testing::ReadAll;
using testing::TempRoot;
using testing::WriteText;

constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kNow = 1'700'000'000'000;

TEST(UsableAppPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"/Applications/QV Tapmill.app", true},
           {"/Volumes/USB/QV Tapmill.app", true},
           {"/", false},
           {"", false},
           {"Applications/QV Tapmill.app", false},
           {"/Applications/./QV Tapmill.app", false},
           {"/Applications/QV Tapmill.app/", false},
           {"/Applications//QV Tapmill.app", false},
           {"/Applications/../QV Tapmill.app", false},
           {"/private/var/folders/x/AppTranslocation/1234/d/QV Tapmill.app", false},
           {"/tmp/.mount_QVT/QV Tapmill.app", false},
           {"/tmp/qv-elevate-1/QV Tapmill.app", false},
           {"/" + std::string(4095, 'a'), true},
           {"/" + std::string(4096, 'a'), false},
       }) {
    EXPECT_EQ(UsableAppPath(c.path), c.ok) << c.path;
  }
  EXPECT_TRUE(UsableStatePath("/Users/ann/Library/state"));
  EXPECT_FALSE(UsableStatePath("/a/./b"));
  EXPECT_FALSE(UsableStatePath(std::string("/a\0b", 4)));
  EXPECT_TRUE(UsableStatePath("/"));
}

TEST(AppFromEngine, Table) {
  struct Case {
    std::string engine, app;
  };
  for (const Case& c : std::vector<Case>{
           {"/Applications/QV Tapmill.app/Contents/Resources/bin/tapmilld", "/Applications/QV Tapmill.app"},
           {"/opt/qv/resources/bin/tapmilld", "/opt/qv"},
           {"/a/resources/bin/b/resources/bin/tapmilld", "/a/resources/bin/b"},
           {".app/Contents/x", ""},
           {"/resources/bin/tapmilld", ""},
           {"/usr/local/bin/tapmilld", ""},
           {"/private/AppTranslocation/x/QV.app/Contents/MacOS/t", ""},
       }) {
    EXPECT_EQ(AppFromEngine(c.engine), c.app) << c.engine;
  }
}

TEST(NextAppRecord, Table) {
  struct Case {
    const char* name;
    Presence presence;
    int64_t missing, retry;
    bool retire;
    int64_t want_missing, want_retry;
  };
  const int64_t three_days = kNow - 72 * kHour;
  for (const Case& c : std::vector<Case>{
           {"present clears", Presence::kPresent, three_days, kNow + kHour, false, 0, 0},
           {"undetermined keeps", Presence::kUndetermined, three_days, 5, false, three_days, 5},
           {"first absence starts now", Presence::kAbsent, 0, 0, false, kNow, 0},
           {"future start reset", Presence::kAbsent, kNow + 10, 0, false, kNow, 0},
           {"just short of grace", Presence::kAbsent, three_days + 1, 0, false, three_days + 1, 0},
           {"grace reached", Presence::kAbsent, three_days, 0, true, three_days, 0},
           {"retry 30 min ahead", Presence::kAbsent, three_days, kNow + kHour / 2, false, three_days, kNow + kHour / 2},
           {"retry 2 h ahead ignored", Presence::kAbsent, three_days, kNow + 2 * kHour, true, three_days, kNow + 2 * kHour},
           {"retry passed", Presence::kAbsent, three_days, kNow - 1, true, three_days, kNow - 1},
       }) {
    AppRecord r{"/A.app", "/", {}, "", c.missing, c.retry};
    auto [retire, next] = NextAppRecord(c.presence, kNow, kAppGraceMs, r);
    EXPECT_EQ(retire, c.retire) << c.name;
    EXPECT_EQ(next.missingSince, c.want_missing) << c.name;
    EXPECT_EQ(next.retryAt, c.want_retry) << c.name;
  }
}

TEST(ParseIDOutput, Table) {
  struct Case {
    std::string out;
    uint32_t uid;
    bool ok;
    std::vector<uint32_t> gids;
    bool admin;
  };
  for (const Case& c : std::vector<Case>{
           {"uid=501(ann) gid=20(staff) groups=20(staff),12(everyone),80(admin),20(staff)\n", 501, true, {20, 12, 80}, true},
           {"uid=502(bob) gid=20(staff) groups=12(everyone),701(com.x)", 502, true, {20, 12, 701}, false},
           {"uid=502(bob) gid=20(staff) groups=12(everyone) context=80(admin)", 502, true, {20, 12}, false},
           {"uid=0(root) gid=0(wheel) groups=0(wheel)", 0, true, {0}, true},
           {"uid=7(x) groups=99999999999(admin),5(y)", 7, true, {5}, false},
           {"uid=7(x) gid=5(y)", 7, false, {}, false},
           {"uid=7(x) groups=", 7, false, {}, false},
           {"\nuid=7(x) groups=5(y)", 7, false, {}, false},
       }) {
    auto u = ParseIDOutput(c.out, c.uid, "darwin");
    ASSERT_EQ(u.ok(), c.ok) << c.out;
    if (!c.ok) {
      EXPECT_EQ(u.error().Message(), "id printed no groups");
      continue;
    }
    EXPECT_EQ(u->UID, c.uid);
    EXPECT_EQ(u->GIDs, c.gids) << c.out;
    EXPECT_EQ(u->Admin, c.admin) << c.out;
  }
  EXPECT_TRUE(ParseIDOutput("uid=1(a) groups=27(sudo)", 1, "linux")->Admin);
  EXPECT_FALSE(ParseIDOutput("uid=1(a) groups=27(sudo)", 1, "darwin")->Admin);
}

// A file system of file details only, for presence checks: what is listed exists, the rest does
// not. The record itself lives in the temporary root on the real file system.
class FakeFS {
 public:
  void Add(const std::string& path, FileStat st) { files_[path] = st; }
  void Dir(const std::string& path, uint64_t dev, uint32_t uid = 0, uint32_t gid = 0, uint32_t perm = 0755) {
    Add(path, FileStat{true, dev, uid, gid, perm});
  }
  void Remove(const std::string& path) { files_.erase(path); }
  void Fail(const std::string& path, int err) { errs_[path] = err; }
  common::Result<FileStat> Stat(const std::string& path) const {
    if (auto e = errs_.find(path); e != errs_.end()) return common::Error::Path("stat", path, e->second);
    auto it = files_.find(path);
    if (it == files_.end()) return common::Error::Path("stat", path, ENOENT);
    return it->second;
  }

 private:
  std::map<std::string, FileStat> files_;
  std::map<std::string, int> errs_;
};

class AppWatchTest : public ::testing::Test {
 protected:
  AppWatchTest() {
    t_.host().stat = [this](const std::string& p) { return fs_.Stat(p); };
    // The boot volume (device 1) and an external one (device 2) at /Volumes/USB.
    fs_.Dir("/", 1);
    fs_.Dir("/Applications", 1, 0, 80, 0775);
    fs_.Dir("/Applications/QV Tapmill.app", 1);
    fs_.Dir("/Users", 1);
    fs_.Dir("/Users/ann", 1, 501, 20, 0755);
    fs_.Dir("/Users/ann/Apps", 1, 501, 20, 0755);
    fs_.Dir("/Volumes", 1);
    fs_.Dir("/Volumes/USB", 2);
    fs_.Dir("/Volumes/USB/Apps", 2, 0, 0, 0755);
    fs_.Dir("/Volumes/USB/Apps/QV Tapmill.app", 2);
    // The token belongs to the app's user 501.
    fs_.Add(TokenPath(t_.host(), ProductSpec()), FileStat{false, 1, 501, 0, 0600});
    t_.set_id_output("uid=501(ann) gid=20(staff) groups=20(staff),12(everyone)");
  }

  AppRecord Record() {
    auto r = internal::ReadAppRecordAt(t_.paths().app_record);
    EXPECT_TRUE(r.has_value());
    return r.value_or(AppRecord{});
  }

  TempRoot t_;
  FakeFS fs_;
};

TEST_F(AppWatchTest, InstallRecordsTheAppOrRemovesAStaleRecord) {
  auto [path, err] = RecordInstalledApp(t_.host(), "/Applications/QV Tapmill.app", ProductSpec());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(path, "/Applications/QV Tapmill.app");
  EXPECT_EQ(ReadAll(t_.paths().app_record), "{\"path\":\"/Applications/QV Tapmill.app\",\"mount\":\"/\"}\n");
  EXPECT_FALSE(Exists(t_.paths().app_record + ".new"));

  // No path given: the app around the engine program.
  t_.host().self_path = [] {
    return common::Result<std::string>("/Volumes/USB/Apps/QV Tapmill.app/Contents/Resources/bin/tapmilld");
  };
  std::tie(path, err) = RecordInstalledApp(t_.host(), "", ProductSpec());
  EXPECT_EQ(path, "/Volumes/USB/Apps/QV Tapmill.app");
  EXPECT_EQ(Record().mount, "/Volumes/USB");

  // Unusable places record nothing and remove the old record.
  for (const char* bad : {"/", "/Applications/./QV Tapmill.app", "/Applications/QV Tapmill.app/",
                          "/private/var/folders/x/AppTranslocation/y/QV Tapmill.app"}) {
    ASSERT_TRUE(RecordInstalledApp(t_.host(), "/Applications/QV Tapmill.app", ProductSpec()).second.ok());
    std::tie(path, err) = RecordInstalledApp(t_.host(), bad, ProductSpec());
    EXPECT_EQ(path, "") << bad;
    EXPECT_TRUE(err.ok());
    EXPECT_FALSE(Exists(t_.paths().app_record)) << bad;
  }
  t_.host().self_path = [] { return common::Result<std::string>("/usr/local/bin/tapmilld"); };
  EXPECT_EQ(RecordInstalledApp(t_.host(), "", ProductSpec()).first, "");
}

TEST_F(AppWatchTest, RecordsWithUnusableFieldsAreCleanedOrIgnored) {
  const std::string p = t_.paths().app_record;
  WriteText(p, "{\"PATH\":\"/A.app\",\"seen\":[{\"path\":\"/x/./y\"},{\"path\":\"/B.app\",\"mount\":\"/\"}],"
               "\"proxyState\":\"rel\",\"missingSince\":5,\"other\":1}");
  AppRecord r = Record();
  EXPECT_EQ(r.path, "/A.app");
  EXPECT_EQ(r.seen, (std::vector<AppPlace>{{"/B.app", "/"}}));
  EXPECT_EQ(r.proxyState, "");
  EXPECT_EQ(r.missingSince, 5);
  for (const char* bad : {"{\"path\":\"/\"}", "not json", "{\"path\":7}", "{}"}) {
    WriteText(p, bad);
    EXPECT_FALSE(internal::ReadAppRecordAt(p).has_value()) << bad;
  }
  // Without a record the watch never retires.
  CheckResult c = CheckApp(t_.host(), kNow, false, ProductSpec());
  EXPECT_FALSE(c.retire);
  EXPECT_TRUE(c.err.ok());
}

TEST_F(AppWatchTest, ReportsFromTheAppLearnPlacesAndClearTheAbsence) {
  ASSERT_TRUE(RecordApp(t_.host(), "/Applications/QV Tapmill.app", ProductSpec()).ok());
  AppRecord r = Record();
  r.missingSince = kNow - kHour;
  r.retryAt = kNow + kHour;
  ASSERT_TRUE(internal::WriteAppRecordAt(t_.paths().app_record, r).ok());

  // Empty parameters: no place, no state path, but the absence ends.
  ASSERT_TRUE(NoteApp(t_.host(), "", "", ProductSpec()).ok());
  r = Record();
  EXPECT_EQ(r.missingSince, 0);
  EXPECT_EQ(r.retryAt, 0);
  EXPECT_TRUE(r.seen.empty());

  // The record's own path and a missing path add nothing.
  ASSERT_TRUE(NoteApp(t_.host(), "/Applications/QV Tapmill.app", "/Users/ann/state", ProductSpec()).ok());
  ASSERT_TRUE(NoteApp(t_.host(), "/Users/ann/Gone.app", "", ProductSpec()).ok());
  r = Record();
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(r.proxyState, "/Users/ann/state");

  // Five distinct places: the first is pushed out; a repeated place moves to the end.
  for (int i = 1; i <= 5; ++i) fs_.Dir("/Users/ann/Apps/" + std::to_string(i) + ".app", 1);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(NoteApp(t_.host(), "/Users/ann/Apps/" + std::to_string(i) + ".app", "bad", ProductSpec()).ok());
  }
  ASSERT_TRUE(NoteApp(t_.host(), "/Users/ann/Apps/3.app", "", ProductSpec()).ok());
  r = Record();
  std::vector<std::string> seen;
  for (const AppPlace& p : r.seen) seen.push_back(p.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"/Users/ann/Apps/2.app", "/Users/ann/Apps/4.app",
                                            "/Users/ann/Apps/5.app", "/Users/ann/Apps/3.app"}));
  EXPECT_EQ(r.seen[0].mount, "/");
  EXPECT_EQ(r.proxyState, "/Users/ann/state");  // an unusable state path keeps the stored one
}

TEST_F(AppWatchTest, PresenceDecidesTheVerdict) {
  struct Case {
    const char* name;
    std::string app;
    std::function<void(FakeFS&, TempRoot&)> change;
    Presence want;
  };
  const std::string usb_app = "/Volumes/USB/Apps/QV Tapmill.app";
  const std::string home_app = "/Users/ann/Apps/QV Tapmill.app";
  const std::string apps_app = "/Applications/QV Tapmill.app";
  std::vector<Case> cases = {
      {"the app exists", apps_app, [](FakeFS&, TempRoot&) {}, Presence::kPresent},
      {"exists whatever the user", apps_app, [](FakeFS&, TempRoot& t) { t.set_id_output("garbage"); },
       Presence::kPresent},
      {"external volume unplugged", usb_app,
       [&](FakeFS& f, TempRoot&) {
         f.Remove(usb_app);
         f.Remove("/Volumes/USB/Apps");
         f.Remove("/Volumes/USB");
       },
       Presence::kUndetermined},
      {"gone from a mounted volume, folder not the user's", usb_app, [&](FakeFS& f, TempRoot&) { f.Remove(usb_app); },
       Presence::kAbsent},
      {"gone from a folder the user may change", home_app, [](FakeFS&, TempRoot&) {}, Presence::kUndetermined},
      {"gone from a folder the user may not change", apps_app,
       [&](FakeFS& f, TempRoot&) { f.Remove(apps_app); }, Presence::kAbsent},
      {"gone from a group-writable folder of the user's group", apps_app,
       [&](FakeFS& f, TempRoot& t) {
         f.Remove(apps_app);
         t.set_id_output("uid=501(ann) gid=20(staff) groups=80(admins-not),20(staff)");
         f.Dir("/Applications", 1, 0, 80, 0775);
       },
       Presence::kUndetermined},
      {"an administrator's app gone anywhere", home_app,
       [](FakeFS&, TempRoot& t) { t.set_id_output("uid=501(ann) gid=20(staff) groups=20(staff),80(admin)"); },
       Presence::kAbsent},
      {"the user cannot be looked up", apps_app,
       [&](FakeFS& f, TempRoot& t) {
         f.Remove(apps_app);
         t.host().run_id = [](uint32_t) { return common::Result<std::string>(common::Error::New("exit status 1")); };
       },
       Presence::kUndetermined},
      {"the token's owner is root", apps_app,
       [&](FakeFS& f, TempRoot& t) {
         f.Remove(apps_app);
         f.Add(TokenPath(t.host(), ProductSpec()), FileStat{false, 1, 0, 0, 0600});
         t.set_id_output("uid=0(root) gid=0(wheel) groups=0(wheel)");
       },
       Presence::kAbsent},
      {"a status failure other than missing", apps_app,
       [&](FakeFS& f, TempRoot&) { f.Fail(apps_app, EACCES); }, Presence::kUndetermined},
  };
  for (const Case& c : cases) {
    TempRoot t;
    FakeFS fs = fs_;
    fs.Add(TokenPath(t.host(), ProductSpec()), FileStat{false, 1, 501, 0, 0600});
    t.host().stat = [&fs](const std::string& p) { return fs.Stat(p); };
    t.set_id_output("uid=501(ann) gid=20(staff) groups=20(staff),12(everyone)");
    ASSERT_TRUE(RecordApp(t.host(), c.app, ProductSpec()).ok()) << c.name;
    c.change(fs, t);
    auto rec = internal::ReadAppRecordAt(t.paths().app_record);
    ASSERT_TRUE(rec.has_value()) << c.name;
    EXPECT_EQ(internal::AppPresence(t.host(), *rec, ProductSpec()), c.want) << c.name;

    // The check applies the verdict: only an absence starts the clock.
    CheckResult r = CheckApp(t.host(), kNow, false, ProductSpec());
    EXPECT_FALSE(r.retire) << c.name;
    EXPECT_EQ(r.record.missingSince, c.want == Presence::kAbsent ? kNow : 0) << c.name;
    auto stored = internal::ReadAppRecordAt(t.paths().app_record);
    EXPECT_EQ(stored->missingSince, r.record.missingSince) << c.name;
  }
}

TEST_F(AppWatchTest, AbsentForTheGracePeriodRetiresUnlessAClientIsConnected) {
  fs_.Remove("/Applications/QV Tapmill.app");
  ASSERT_TRUE(RecordApp(t_.host(), "/Applications/QV Tapmill.app", ProductSpec()).ok());
  EXPECT_FALSE(CheckApp(t_.host(), kNow, false, ProductSpec()).retire);
  EXPECT_FALSE(CheckApp(t_.host(), kNow + kAppGraceMs - 1, false, ProductSpec()).retire);
  // A connected client proves the app is there, whatever the file system says.
  CheckResult c = CheckApp(t_.host(), kNow + kAppGraceMs, true, ProductSpec());
  EXPECT_FALSE(c.retire);
  EXPECT_EQ(Record().missingSince, 0);

  ASSERT_TRUE(CheckApp(t_.host(), kNow, false, ProductSpec()).err.ok());
  c = CheckApp(t_.host(), kNow + kAppGraceMs, false, ProductSpec());
  EXPECT_TRUE(c.retire);
  EXPECT_EQ(c.record.missingSince, kNow);

  // A postponed retirement waits for its hour.
  ASSERT_TRUE(PostponeRetire(t_.host(), kNow + kAppGraceMs + kHour, ProductSpec()).ok());
  EXPECT_EQ(Record().retryAt, kNow + kAppGraceMs + kHour);
  EXPECT_FALSE(CheckApp(t_.host(), kNow + kAppGraceMs, false, ProductSpec()).retire);
  EXPECT_TRUE(CheckApp(t_.host(), kNow + kAppGraceMs + kHour, false, ProductSpec()).retire);
}

TEST_F(AppWatchTest, ConcurrentReportsAndChecksKeepTheRecordWhole) {
  ASSERT_TRUE(RecordApp(t_.host(), "/Applications/QV Tapmill.app", ProductSpec()).ok());
  for (int i = 0; i < 4; ++i) fs_.Dir("/Users/ann/Apps/" + std::to_string(i) + ".app", 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        ASSERT_TRUE(NoteApp(t_.host(), "/Users/ann/Apps/" + std::to_string(i) + ".app", "", ProductSpec()).ok());
        ASSERT_TRUE(CheckApp(t_.host(), kNow, false, ProductSpec()).err.ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Record().seen.size(), 4u);
}

}  // namespace
}  // namespace tapmill::svc
