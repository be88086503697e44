// Engine lifecycle, data files, settings and profiles.
#include "engines/tapmill/core/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engines/tapmill/core/fault_env_test.h"
#include "engines/tapmill/core/overlay.h"
#include "engines/tapmill/core/fixture_test.h"

namespace tapmill::core {
namespace {

using testing::Fault;
using testing::FaultEnv;
using testing::ListDir;
using testing::ReadAll;
using testing::Rig;
using testing::Sink;
using testing::TempDir;
using testing::WriteAll;

TEST(Lifecycle, ZeroOptions) {
  auto e = Engine::New(Options{});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->options().StatsEvery, 250'000'000);
  EXPECT_EQ((*e)->options().GOOS, "darwin");
  EXPECT_EQ((*e)->dataDir(), nullptr);
  EXPECT_TRUE((*e)->Start().ok());
  auto r = (*e)->StartTarget("clicker", "", false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::Is(r.error(), ErrNoInput));
  EXPECT_EQ(r.error().Message(), "input is not available on this computer");
  (*e)->Close();
  (*e)->Close();

  Options o;
  o.StatsEvery = 7;
  EXPECT_EQ((*Engine::New(o))->options().StatsEvery, 7);
  o.StatsEvery = -1;
  EXPECT_EQ((*Engine::New(o))->options().StatsEvery, 250'000'000);
}

TEST(Lifecycle, ReadOnlyEngineOnAMissingFolderCreatesAndLocksNothing) {
  TempDir t;
  Sink sink;
  Options o = testing::BaseOptions(sink);
  o.Dir = t.Join("none/deeper");
  o.ReadOnly = true;
  auto e = Engine::New(o);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->Settings(), model::DefaultEngineSettings("darwin"));
  (*e)->Close();
  EXPECT_TRUE(ListDir(t.path()).empty());
  EXPECT_TRUE(sink.Logs().empty());
}

TEST(Lifecycle, EmptyFolderGivesDefaultsSilently) {
  Rig r;
  Engine& e = r.Open();
  EXPECT_EQ(e.Settings(), model::DefaultEngineSettings("darwin"));
  EXPECT_TRUE(e.Profiles().empty());
  EXPECT_TRUE(e.History(0).empty());
  EXPECT_TRUE(r.sink.Logs().empty());
  struct stat st;
  ASSERT_EQ(::stat(r.dir.Join("engine.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Lifecycle, StartRegistersSinkAndSessionWatcherEvenWhenStartFails) {
  Rig r;
  r.backend->Fail(inputtest::Op::kStart, common::Error::New("no helper"));
  Engine& e = r.Open();
  EXPECT_TRUE(e.Start().ok());
  EXPECT_TRUE(r.sink.HasLog("warn: input backend: no helper"));
  EXPECT_EQ(r.backend->SessionWatchers(), 1u);
  r.backend->SendSession("lock");
  EXPECT_EQ(r.sink.Named("session").at(0).data, R"({"kind":"lock"})");
}

TEST(Lifecycle, RefusesAFolderOpenToOthers) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  Options o;
  o.Dir = t.path();
  auto e = Engine::New(o);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("can be written by other users"), std::string::npos);
  ::chmod(t.path().c_str(), 0700);
}

TEST(FolderLock, SecondEngineAndOutsideHolderWarnAndGoOn) {
  Rig r;
  Options o = r.Opts();
  o.FolderLockWaitNs = 50'000'000;
  Engine& first = r.Open(o);
  (void)first;
  Sink sink2;
  Options o2 = testing::BaseOptions(sink2);
  o2.Dir = r.dir.path();
  o2.FolderLockWaitNs = 50'000'000;
  auto second = Engine::New(o2);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(sink2.HasLog(
      "warn: data folder: opened without its lock (another engine kept it for 50ms); tapmilld import --apply cannot "
      "tell that this engine is running"));
  second->reset();
  r.engine.reset();

  // An outside holder of the lock file.
  int fd = ::open(r.dir.Join("engine.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Sink sink3;
  Options o3 = testing::BaseOptions(sink3);
  o3.Dir = r.dir.path();
  o3.FolderLockWaitNs = 20'000'000;
  ASSERT_TRUE(Engine::New(o3).ok());
  EXPECT_TRUE(sink3.HasLog("another engine kept it for 20ms"));
  // A read-only engine does not even try.
  Sink sink4;
  Options o4 = testing::BaseOptions(sink4);
  o4.Dir = r.dir.path();
  o4.ReadOnly = true;
  ASSERT_TRUE(Engine::New(o4).ok());
  EXPECT_TRUE(sink4.Logs().empty());
  ::close(fd);
}

// ---- data files ----

model::Profile Clicker(const std::string& name) {
  model::Profile p;
  p.Name = name;
  p.Kind = "clicker";
  return p;
}

TEST(DataFiles, SettingsFileIsDecodedOverTheDefaultsAndNormalised) {
  Rig r;
  WriteAll(r.dir.Join("settings.json"), R"({"safety": {"countdownSec": 5}, "clicker": {"holdMs": 999999999}})");
  Engine& e = r.Open();
  model::EngineSettings want = model::DefaultEngineSettings("darwin");
  want.Safety.CountdownSec = 5;
  want.Clicker.HoldMs = 60000;  // normalised
  EXPECT_EQ(e.Settings(), want);
  EXPECT_TRUE(r.sink.Logs().empty());
}

TEST(DataFiles, HotkeysInTheFileReplaceTheDefaultsWhole) {
  Rig r;
  {
    Engine& e = r.Open();
    ASSERT_TRUE(e.setSettings(R"({"hotkeys": {"stop": {"usage": 19, "mods": 80}}})").ok());
    r.engine.reset();
  }
  Engine& e = r.Open();
  model::HotkeyMap want{{"stop", model::Combo{19, 80}}};
  EXPECT_EQ(e.Settings().Hotkeys, want);  // "start" stays unbound after the restart
  r.engine.reset();
  WriteAll(r.dir.Join("settings.json"), R"({"hotkeys": {}})");
  EXPECT_EQ(r.Open().Settings().Hotkeys, model::HotkeyMap{});
  r.engine.reset();
  WriteAll(r.dir.Join("settings.json"), R"({"safety": {}})");
  EXPECT_EQ(r.Open().Settings().Hotkeys, model::DefaultHotkeys("darwin"));
}

TEST(DataFiles, ProfilesNullAndInvalidEntries) {
  Rig r;
  WriteAll(r.dir.Join("profiles.json"), "null");
  EXPECT_TRUE(r.Open().Profiles().empty());
  r.engine.reset();
  WriteAll(r.dir.Join("profiles.json"),
           R"([{"id":"a","name":"A","kind":"clicker"},{"id":"","name":"no id","kind":"clicker"},)"
           R"({"id":"b","name":"B","kind":"playback"}])");
  Engine& e = r.Open();
  auto ps = e.Profiles();
  ASSERT_EQ(ps.size(), 1u);  // no identifier, and a playback without a recording, cannot be used
  EXPECT_EQ(ps[0].ID, "a");
  EXPECT_EQ(r.sink.Logs(),
            (std::vector<std::string>{
                R"(warn: profiles.json: profile 2 of 3 (name "no id"): no id (cannot be used; kept in the file )"
                R"(unchanged))",
                R"(warn: profiles.json: profile 3 of 3 (id "b", name "B"): a playback profile needs a recording )"
                R"((cannot be used; kept in the file unchanged))"}));
}

// Entries of profiles.json that the engine cannot use are named once each when it loads, and
// every later save (a new profile, a profile saved again, one whose id a kept entry has, deletes)
// writes them back byte for byte between the neighbours they had. Before, they were dropped
// without a word and the first save wrote the file without them.
TEST(DataFiles, ProfilesTheEngineCannotUseSurviveEverySave) {
  Rig r;
  const std::vector<std::string> kept = {
      "{\"id\": \"cap\", \"name\": \"Capital\", \"kind\": \"Clicker\",\t\"note\": \"\\u00e9 \\\"q\\\" \xff\"}",
      R"({"name":"Slip","clicker":{"intervalMillis":"50"}})",
      "{\n      \"kind\": \"playback\"\n    }",
  };
  WriteAll(r.dir.Join("profiles.json"), "[{\"id\":\"a\",\"name\":\"A\"},\n  " + kept[0] + ",\n\t" + kept[1] +
                                             R"(,{"id":"b","name":"B","kind":"keys"},)" + kept[2] + "]");
  Engine& e = r.Open();
  EXPECT_EQ(r.sink.Logs(),
            (std::vector<std::string>{
                R"(warn: profiles.json: profile 2 of 5 (id "cap", name "Capital"): unknown kind "Clicker" )"
                R"((cannot be used; kept in the file unchanged))",
                R"(warn: profiles.json: profile 3 of 5 (name "Slip"): json: cannot unmarshal string into )"
                R"(clicker.intervalMillis of type int64 (cannot be used; kept in the file unchanged))",
                R"(warn: profiles.json: profile 5 of 5: a playback profile needs a recording; no id )"
                R"((cannot be used; kept in the file unchanged))"}));
  ASSERT_EQ(e.Profiles().size(), 2u);
  ASSERT_EQ(e.KeptProfiles().size(), 3u);

  // The file's entries in order: a usable profile by its id, a kept entry as "#<n>".
  auto order = [&] {
    const std::string text = ReadAll(r.dir.Join("profiles.json"));
    auto doc = common::json::Document::Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    std::vector<std::string> out;
    if (!doc.ok()) return out;
    for (size_t i = 0; i < doc->Root().Size(); ++i) {
      const common::json::Value v = doc->Root().At(i);
      const auto k = std::find(kept.begin(), kept.end(), v.Raw());
      out.push_back(k != kept.end() ? "#" + std::to_string(k - kept.begin())
                                    : std::string(v.Find("id").Str()));
    }
    return out;
  };
  using Order = std::vector<std::string>;
  model::Profile n = Clicker("New");
  n.ID = "n";
  ASSERT_TRUE(e.saveProfile(n).ok());
  EXPECT_EQ(order(), (Order{"a", "#0", "#1", "b", "#2", "n"}));
  auto [a, found] = e.Profile("a");
  ASSERT_TRUE(found);
  a.Name = "A again";
  ASSERT_TRUE(e.saveProfile(a).ok());
  EXPECT_EQ(order(), (Order{"a", "#0", "#1", "b", "#2", "n"}));
  // A kept entry's id is no stored profile: the profile saved with it is a new one, and the entry
  // stays as it is.
  model::Profile cap = Clicker("Capital");
  cap.ID = "cap";
  ASSERT_TRUE(e.saveProfile(cap).ok());
  EXPECT_EQ(order(), (Order{"a", "#0", "#1", "b", "#2", "n", "cap"}));
  ASSERT_TRUE(e.DeleteProfile("b").ok());
  EXPECT_EQ(order(), (Order{"a", "#0", "#1", "#2", "n", "cap"}));
  ASSERT_TRUE(e.DeleteProfile("a").ok());
  EXPECT_EQ(order(), (Order{"#0", "#1", "#2", "n", "cap"}));
  ASSERT_TRUE(e.DeleteProfile("cap").ok());
  EXPECT_EQ(order(), (Order{"#0", "#1", "#2", "n"}));
  EXPECT_TRUE(common::Is(e.DeleteProfile("cap"), ErrNotFound));  // the kept entry is not deleted

  // The next engine names them again and uses what it used before.
  r.engine.reset();
  r.sink.Clear();
  Engine& next = r.Open();
  ASSERT_EQ(next.Profiles().size(), 1u);
  EXPECT_EQ(next.Profiles()[0].ID, "n");
  ASSERT_EQ(r.sink.Logs().size(), 3u) << ::testing::PrintToString(r.sink.Logs());
  EXPECT_EQ(r.sink.Logs()[0],
            R"(warn: profiles.json: profile 1 of 4 (id "cap", name "Capital"): unknown kind "Clicker" )"
            R"((cannot be used; kept in the file unchanged))");
}

// Every data file, every kind of damage: the engine starts with the defaults, says which file it
// ignored, keeps the damaged bytes aside, and its next save writes a good file.
TEST(DataFiles, CorruptionMatrix) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  std::vector<Damage> damages = {
      {"garbage", [](const std::string& p) { WriteAll(p, "\x01\x02garbage"); }},
      {"truncated", [](const std::string& p) { WriteAll(p, R"([{"id": "a", "name": )"); }},
      {"wrong type", [](const std::string& p) { WriteAll(p, R"({"safety": 5, "id": 5})"); }},
      {"empty", [](const std::string& p) { WriteAll(p, ""); }},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
  };
  if (::geteuid() != 0) {
    damages.push_back({"unreadable", [](const std::string& p) {
                         WriteAll(p, "[]");
                         ::chmod(p.c_str(), 0);
                       }});
  }
  for (const char* file : {"settings.json", "profiles.json"}) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(file) + " " + d.name);
      Rig r;
      d.make(r.dir.Join(file));
      Engine& e = r.Open();
      EXPECT_EQ(e.Settings(), model::DefaultEngineSettings("darwin"));
      EXPECT_TRUE(e.Profiles().empty());
      ASSERT_EQ(r.sink.Logs().size(), 1u) << ::testing::PrintToString(r.sink.Logs());
      EXPECT_EQ(r.sink.Logs()[0].rfind(std::string("warn: ") + file + ": ", 0), 0u) << r.sink.Logs()[0];
      EXPECT_NE(r.sink.Logs()[0].find(std::string("set aside as ") + file + ".corrupt-"), std::string::npos);
      // Saving afterwards writes a good file beside the kept damage.
      ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 2}})").ok());
      model::Profile p;
      p.Name = "x";
      p.Kind = "clicker";
      ASSERT_TRUE(e.saveProfile(p).ok());
      EXPECT_EQ(ListDir(r.dir.path()).size(), 4u);  // engine.lock, both files, the damaged one
      r.engine.reset();
      EXPECT_EQ(r.Open().Settings().Safety.CountdownSec, 2);
      EXPECT_EQ(r.engine->Profiles().size(), 1u);
    }
  }
}

// Something other than a regular file of sensible size in a data file's place: starting never
// waits on it or fills memory with it. A data file reads as a damaged one (the warning says why),
// the working recording is left empty without a word, as for any unreadable one.
// Saved recordings and image templates are data files too: a FIFO in one's place, even one with
// a writer that never writes, is refused at once.
TEST(DataFiles, AFifoInPlaceOfASavedRecordingOrTemplateIsRefused) {
  Rig r;
  Engine& e = r.Open();
  ::mkdir(r.dir.Join("recordings").c_str(), 0700);
  ::mkdir(r.dir.Join("images").c_str(), 0700);
  const std::string rec = r.dir.Join("recordings/held.tapreel");
  const std::string img = r.dir.Join("images/held.png");
  ASSERT_EQ(::mkfifo(rec.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(img.c_str(), 0600), 0);
  // Both ends held open here: a reader that waited for data would wait for ever.
  const int hold_rec = ::open(rec.c_str(), O_RDWR | O_CLOEXEC);
  const int hold_img = ::open(img.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold_rec, 0);
  ASSERT_GE(hold_img, 0);
  std::atomic<bool> over{false};
  std::thread reading([&] {
    auto loaded = e.LoadRecording("held");
    EXPECT_FALSE(loaded.ok());
    if (!loaded.ok()) {
      EXPECT_NE(loaded.error().Message().find("not a regular file"), std::string::npos);
    }
    EXPECT_FALSE(e.templateImage("held").ok());
    over = true;
  });
  for (int i = 0; i < 3000 && !over; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(over) << "a read waits on a FIFO";
  ::close(hold_rec);  // the writers go: a read still waiting sees the end and the test ends
  ::close(hold_img);
  reading.join();
}

TEST(DataFiles, SpecialFilesNeitherHangNorExhaustTheEngine) {
  struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  const std::vector<Kind> kinds = {
      {"FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
      // Sparse: nothing is written to the disk.
      {"oversize",
       [](const std::string& p) {
         WriteAll(p, "[");
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxDataFileBytes) + 1), 0);
       },
       "larger than 536870912 bytes"},
  };
  for (const char* file : {"settings.json", "profiles.json", "macros.json", "schedules.json", "history.json",
                           "recordings/current.tapreel"}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(file) + ", " + k.name);
      Rig r;
      ASSERT_EQ(::mkdir(r.dir.Join("recordings").c_str(), 0700), 0);
      const std::string path = r.dir.Join(file);
      k.make(path);
      std::atomic<bool> over{false};
      common::Result<std::unique_ptr<Engine>> made = common::Error::New("not made");
      std::thread opening([&] {
        made = Engine::New(r.Opts());
        over = true;
      });
      for (int i = 0; i < 3000 && !over; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!over) {
        ADD_FAILURE() << "Engine::New waits on " << file;
        while (!over) {  // a writer comes and goes, so that the test fails rather than hangs
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      opening.join();
      ASSERT_TRUE(made.ok()) << made.error().Message();
      Engine& e = **made;
      EXPECT_EQ(e.Settings(), model::DefaultEngineSettings("darwin"));
      EXPECT_TRUE(e.Profiles().empty());
      EXPECT_TRUE(e.MacroViews().empty());
      EXPECT_TRUE(e.ScheduleViews().empty());
      EXPECT_TRUE(e.History(0).empty());
      EXPECT_TRUE(e.CurrentRecording().Events.value_or(std::vector<model::RecEvent>{}).empty());
      const std::vector<std::string> logs = r.sink.Logs();
      if (std::string(file).ends_with(".tapreel")) {
        EXPECT_TRUE(logs.empty()) << ::testing::PrintToString(logs);
        continue;
      }
      ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
      EXPECT_EQ(logs[0].rfind(std::string("warn: ") + file + ": ", 0), 0u) << logs[0];
      EXPECT_NE(logs[0].find(path + ": " + k.why), std::string::npos) << logs[0];
    }
  }
}

TEST(DataFiles, ReadOnlyEngineReportsDamageAndLeavesItInPlace) {
  Rig r;
  WriteAll(r.dir.Join("settings.json"), "{oops");
  Options o = r.Opts();
  o.ReadOnly = true;
  Engine& e = r.Open(o);
  EXPECT_EQ(e.Settings(), model::DefaultEngineSettings("darwin"));
  EXPECT_TRUE(r.sink.HasLog("settings.json: "));
  EXPECT_EQ(ReadAll(r.dir.Join("settings.json")), "{oops");
  // A read-only engine never rewrites its data files.
  ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 2}})").ok());
  EXPECT_EQ(ReadAll(r.dir.Join("settings.json")), "{oops");
}

// A failed save is logged, the file on disk stays as it was with no temporary beside it, and
// the engine keeps the change in memory.
TEST(DataFiles, SaveFailuresKeepTheChangeAndTheOldFile) {
  for (Fault f : {Fault::kMkdir, Fault::kCreate, Fault::kWrite, Fault::kShortWrite, Fault::kNoSpace, Fault::kSync,
                  Fault::kClose, Fault::kRename}) {
    SCOPED_TRACE(testing::FaultName(f));
    FaultEnv env;  // outlives the engine, whose Close still writes the working recording
    Rig r;
    Options o = r.Opts();
    o.FS = &env;
    Engine& e = r.Open(o);
    ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 1}})").ok());
    std::string before = ReadAll(r.dir.Join("settings.json"));
    env.fault = f;
    auto s = e.setSettings(R"({"safety": {"countdownSec": 4}})");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Safety.CountdownSec, 4);
    EXPECT_EQ(e.Settings().Safety.CountdownSec, 4);
    EXPECT_EQ(ReadAll(r.dir.Join("settings.json")), before);
    EXPECT_TRUE(r.sink.HasLog("error: save settings.json: ")) << ::testing::PrintToString(r.sink.Logs());
    EXPECT_EQ(ListDir(r.dir.path()), (std::vector<std::string>{"engine.lock", "settings.json"}));
    env.fault = Fault::kNone;
  }
}

// The two writes that report failure to the caller name the file once and then the bare system
// error, whichever step of the atomic write failed.
TEST(DataFiles, FailedRecordingAndImportWritesNameThePathAndTheBareCause) {
  struct Case {
    Fault fault;
    const char* cause;
  };
  const Case cases[] = {
      {Fault::kCreate, "permission denied"},
      {Fault::kNoSpace, "no space left on device"},
      {Fault::kRename, "invalid cross-device link"},
      {Fault::kSyncDir, "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::FaultName(c.fault));
    FaultEnv env;
    Rig r;
    const std::string plist = r.dir.Join("prefs.plist");
    WriteAll(plist, R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                    R"(<key>StartHotKey</key><string>{"keyCode":1,"modifiers":256}</string></dict></plist>)");
    Options o = r.Opts();
    o.FS = &env;
    Engine& e = r.Open(o);
    auto saved = e.SaveRecording("Mine", "");
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    const model::EngineSettings before = e.Settings();

    env.fault = c.fault;
    auto again = e.SaveRecording("Mine", saved->ID);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(),
              r.dir.Join("recordings/" + saved->ID + ".tapreel") + " could not be written: " + c.cause);
    auto imported = e.ImportCorvel(plist, true);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().Message(), r.dir.Join("settings.json") + " could not be written: " + c.cause);
    EXPECT_EQ(e.Settings(), before);
    env.fault = Fault::kNone;
  }
}

// ---- settings ----

TEST(Settings, OverlayPatches) {
  Rig r;
  Engine& e = r.Open();
  model::EngineSettings base = e.Settings();
  base.Clicker.Points = std::vector<model::Point>{{"left", 1, 2, 0}};
  ASSERT_TRUE(e.setSettings(*common::json::EncodeText(base)).ok());
  base = e.Settings();
  ASSERT_EQ(base.Clicker.Points->size(), 1u);

  struct Case {
    const char* patch;
    std::function<void(model::EngineSettings&)> want;  // applied to base
    const char* err;
  };
  const Case cases[] = {
      {R"({"safety": {"countdownSec": 5}})", [](model::EngineSettings& s) { s.Safety.CountdownSec = 5; }, ""},
      {R"({"clicker": {"points": []}})", [](model::EngineSettings& s) { s.Clicker.Points->clear(); }, ""},
      {R"({"hotkeys": {"stop": {"usage": 19, "mods": 80}}})",
       [](model::EngineSettings& s) { s.Hotkeys = model::HotkeyMap{{"stop", {19, 80}}}; }, ""},
      {R"({"hotkeys": {}})", [](model::EngineSettings& s) { s.Hotkeys = model::HotkeyMap{}; }, ""},
      {R"({"hotkeys": null})", [](model::EngineSettings& s) { s.Hotkeys = model::DefaultHotkeys("darwin"); }, ""},
      {R"({"clicker": null})",
       [](model::EngineSettings& s) {
         s.Clicker = model::ClickSettings{};
         s.Clicker.Normalize();
       },
       ""},
      {R"({"unknownKey": 1})", [](model::EngineSettings&) {}, ""},
      {"", [](model::EngineSettings&) {}, ""},
      {"null", [](model::EngineSettings&) {}, ""},
      {R"({"recorder": {"playbackSpeed": true}})", nullptr,
       "invalid parameters: json: cannot unmarshal bool into recorder.playbackSpeed of type float64"},
      {"[1, 2]", nullptr,
       "invalid parameters: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{", nullptr, "invalid parameters: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    ASSERT_TRUE(e.setSettings(*common::json::EncodeText(base)).ok());
    auto got = e.setSettings(c.patch);
    if (*c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(e.Settings(), base);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    model::EngineSettings want = base;
    c.want(want);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(e.Settings(), want);
  }
  // Saved as written by the engine: two-space indent, no final line feed.
  std::string file = ReadAll(r.dir.Join("settings.json"));
  EXPECT_EQ(file.substr(0, 4), "{\n  ");
  EXPECT_NE(file.back(), '\n');
}

// The overlay merges through double-precision numbers, so a whole number written as a float sets
// an integer member; fractions and values no integer member holds are refused as before, with
// the number as the client wrote it.
TEST(Settings, WholeNumbersWrittenAsFloatsSetIntegerMembers) {
  Rig r;
  Engine& e = r.Open();
  const model::EngineSettings base = e.Settings();
  struct Case {
    const char* patch;
    std::function<void(model::EngineSettings&)> want;  // applied to base
    const char* err;
  };
  const Case cases[] = {
      {R"({"safety":{"countdownSec":7.0}})", [](model::EngineSettings& s) { s.Safety.CountdownSec = 7; }, ""},
      {R"({"safety":{"countdownSec":8e0}})", [](model::EngineSettings& s) { s.Safety.CountdownSec = 8; }, ""},
      {R"({"clicker":{"intervalMillis":1e2}})", [](model::EngineSettings& s) { s.Clicker.IntervalMillis = 100; }, ""},
      {R"({"clicker":{"intervalMillis":2.50E2,"points":[{"action":"left","x":1.0e1,"y":-0.0}]}})",
       [](model::EngineSettings& s) {
         s.Clicker.IntervalMillis = 250;
         s.Clicker.Points = std::vector<model::Point>{{"left", 10, 0, 0}};
       },
       ""},
      {R"({"safety":{"countdownSec":7.5}})", nullptr,
       "invalid parameters: json: cannot unmarshal number 7.5 into safety.countdownSec of type int64"},
      {R"({"safety":{"countdownSec":7.50}})", nullptr,
       "invalid parameters: json: cannot unmarshal number 7.50 into safety.countdownSec of type int64"},
      {R"({"safety":{"countdownSec":1e19}})", nullptr,
       "invalid parameters: json: cannot unmarshal number 1e19 into safety.countdownSec of type int64"},
      {R"({"safety":{"countdownSec":1e400}})", nullptr,
       "invalid parameters: json: cannot unmarshal number 1e400 into safety.countdownSec of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    ASSERT_TRUE(e.setSettings(*common::json::EncodeText(base)).ok());
    auto got = e.setSettings(c.patch);
    if (*c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(e.Settings(), base);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    model::EngineSettings want = base;
    c.want(want);
    want.Normalize("darwin");
    EXPECT_EQ(*got, want);
  }
  // The start methods' overlay of one section reads them the same way.
  auto click = Overlay(R"({"intervalMillis":3e1})", base.Clicker);
  ASSERT_TRUE(click.ok()) << click.error().Message();
  EXPECT_EQ(click->IntervalMillis, 30);
}

// A hotkeys member replaces the whole map (names left out are unbound) however the client writes
// its whole numbers: the replacing step reads the patch as the merge does, so 19.0 means 19 there
// too and never leaves a removed binding in place.
TEST(Settings, HotkeyPatchesWithWholeFloatsReplaceTheMap) {
  Rig r;
  Engine& e = r.Open();
  const model::EngineSettings base = e.Settings();
  ASSERT_EQ(base.Hotkeys, model::DefaultHotkeys("darwin"));  // "start" and "stop" bound
  struct Case {
    const char* patch;
    std::optional<model::HotkeyMap> want;  // nullopt: refused, settings unchanged
    const char* err;
  };
  const Case cases[] = {
      {R"({"hotkeys":{"stop":{"usage":19,"mods":80}}})", model::HotkeyMap{{"stop", {19, 80}}}, ""},
      {R"({"hotkeys":{"stop":{"usage":19.0,"mods":80}}})", model::HotkeyMap{{"stop", {19, 80}}}, ""},
      {R"({"hotkeys":{"stop":{"usage":1.9e1,"mods":8E1}}})", model::HotkeyMap{{"stop", {19, 80}}}, ""},
      {R"({"hotkeys":{"stop":{"usage":19,"mods":80.000}}})", model::HotkeyMap{{"stop", {19, 80}}}, ""},
      // A name new to the map and one kept: only what the patch names stays bound, members it
      // leaves out are zero rather than merged from the old binding.
      {R"({"hotkeys":{"record":{"usage":21.0},"start":{"usage":2.2e1,"mods":64.0}}})",
       model::HotkeyMap{{"record", {21, 0}}, {"start", {22, 64}}}, ""},
      // A binding whose key is written as -0.0 is no key: normalisation drops it.
      {R"({"hotkeys":{"stop":{"usage":19.0,"mods":80},"toggle":{"usage":-0.0}}})",
       model::HotkeyMap{{"stop", {19, 80}}}, ""},
      {R"({"hotkeys":{"stop":{"usage":19.5,"mods":80}}})", std::nullopt,
       "invalid parameters: json: cannot unmarshal number 19.5 into hotkeys.stop.usage of type uint16"},
      {R"({"hotkeys":{"stop":{"usage":6.5536e4}}})", std::nullopt,
       "invalid parameters: json: cannot unmarshal number 65536 into hotkeys.stop.usage of type uint16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    ASSERT_TRUE(e.setSettings(*common::json::EncodeText(base)).ok());
    ASSERT_EQ(e.Settings(), base);
    auto got = e.setSettings(c.patch);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(e.Settings(), base);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Hotkeys, c.want);
    EXPECT_EQ(e.Settings().Hotkeys, c.want);
    // The registered bindings follow the stored map: the removed ones are gone from the backend.
    std::vector<std::string> ids;
    for (const input::Hotkey& h : r.backend->Hotkeys()) ids.push_back(h.ID);
    std::vector<std::string> want_ids{"failsafe"};
    for (const auto& [name, combo] : *c.want) want_ids.push_back(name);
    std::sort(want_ids.begin(), want_ids.end());
    EXPECT_EQ(ids, want_ids);
  }
}

TEST(Settings, ConcurrentChangesAreNotLost) {
  Rig r;
  Engine& e = r.Open();
  std::vector<std::jthread> ts;
  ts.emplace_back([&] {
    for (int i = 1; i <= 50; i++) ASSERT_TRUE(e.setSettings(R"({"safety": {"countdownSec": 3}})").ok());
  });
  ts.emplace_back([&] {
    for (int i = 1; i <= 50; i++) ASSERT_TRUE(e.setSettings(R"({"clicker": {"intervalMillis": 777}})").ok());
  });
  ts.clear();
  EXPECT_EQ(e.Settings().Safety.CountdownSec, 3);
  EXPECT_EQ(e.Settings().Clicker.IntervalMillis, 777);
  r.engine.reset();
  model::EngineSettings disk = r.Open().Settings();
  EXPECT_EQ(disk.Safety.CountdownSec, 3);
  EXPECT_EQ(disk.Clicker.IntervalMillis, 777);
}

// ---- profiles ----

TEST(Profiles, SaveListFindDelete) {
  Rig r;
  int64_t t = 1'700'000'000'000'000'000;
  Options o = r.Opts();
  o.Now = [&t] { return common::Time::FromUnixNano(t += 1'000'000'000, 3600); };
  Engine& e = r.Open(o);
  auto a = e.saveProfile(Clicker("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_GE(a->ID.size(), 5u);
  EXPECT_LE(a->ID.size(), 14u);
  EXPECT_EQ(a->UpdatedAt.offset_sec, 0);  // stamped in UTC
  model::Profile b0 = Clicker("b");
  b0.UpdatedAt = common::Time::FromUnixNano(1);  // the store's time wins
  auto b = e.saveProfile(b0);
  ASSERT_TRUE(b.ok());
  EXPECT_GT(b->UpdatedAt.UnixNano(), a->UpdatedAt.UnixNano());
  auto names = [&] {
    std::vector<std::string> n;
    for (auto& p : e.Profiles()) n.push_back(p.Name);
    return n;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(e.saveProfile(*a).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  // The file keeps stored order.
  std::vector<model::Profile> file;
  ASSERT_TRUE(common::json::DecodeText(ReadAll(r.dir.Join("profiles.json")), file).ok());
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].Name, "a");

  EXPECT_TRUE(e.Profile(a->ID).second);
  EXPECT_FALSE(e.Profile("nope").second);
  model::Profile bad = Clicker("c");
  bad.ID = "a b";
  EXPECT_EQ(e.saveProfile(bad).error().Message(), "invalid id \"a b\"");
  model::Profile pb;
  pb.Name = "p";
  pb.Kind = "playback";
  EXPECT_FALSE(e.saveProfile(pb).ok());

  ASSERT_TRUE(e.DeleteProfile(a->ID).ok());
  common::Error again = e.DeleteProfile(a->ID);
  EXPECT_TRUE(common::Is(again, ErrNotFound));
  EXPECT_EQ(again.Message(), "profile " + a->ID + ": not found");
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace tapmill::core
