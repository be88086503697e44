// The engine's recorder, stores, schedules, hotkeys, status, legacy import and macro runs over a
// scripted backend, a virtual clock and a private folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>

#include "engines/tapmill/core/fixture_test.h"

namespace tapmill::core {
namespace {

using testing::ListDir;
using testing::ReadAll;
using testing::Rig;
using testing::WriteAll;

input::Event Ev(std::string kind, int64_t x = 0, int64_t y = 0) {
  input::Event e;
  e.Kind = std::move(kind);
  e.X = x;
  e.Y = y;
  return e;
}

input::Event Btn(int64_t b, bool down, int64_t x, int64_t y) { return input::ButtonEvent(b, down, 1, x, y); }

macro::Step Step(std::string op) {
  macro::Step s;
  s.Op = std::move(op);
  return s;
}

macro::Step ClickAt(int64_t x, int64_t y) {
  macro::Step s = Step("click");
  s.X = x;
  s.Y = y;
  return s;
}

macro::Macro Mac(std::string id, std::vector<macro::Step> steps, std::string name = "m") {
  macro::Macro m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Steps = std::move(steps);
  return m;
}

// Blocks the run's first injection until released, so a run stays current for as long as a test
// needs it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void Install(inputtest::FakeBackend& b) {
    b.on_inject = [this](const input::Event&) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      return common::Error();
    };
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Recorder, RecordsDeliveredInputAndWritesTheWorkingRecording) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_FALSE(e.Start());
  r.backend->SetCursor(500, 600);
  // An early event sets the position before the start reads the pointer: it must win.
  r.backend->on_cursor = [&] { r.backend->Deliver(Ev("move", 40, 50)); };
  auto st = e.StartRecording(false);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->Recording);
  r.backend->on_cursor = nullptr;
  EXPECT_EQ(r.sink.Named("recorder.state").back().data, R"({"recording":true,"events":0})");

  input::Event wheel = Ev("wheel");
  wheel.DY = -2.7;
  r.backend->Deliver(wheel);                 // at (0, 0): the last known position
  r.backend->Deliver(Btn(1, true, 10, 10));
  r.backend->Deliver(Btn(1, false, 10, 10));
  EXPECT_EQ(e.RecorderStatus(), (RecorderState{true, 3, ""})) << "the move is not recorded by default";
  auto again = e.StartRecording(true);
  EXPECT_EQ(again->Events, 3) << "starting while recording changes nothing";

  RecorderState done = e.StopRecording("Stopped");
  EXPECT_EQ(done, (RecorderState{false, 3, "Stopped"}));
  model::Recording cur = e.CurrentRecording();
  ASSERT_EQ(cur.Events->size(), 3u);
  EXPECT_EQ((*cur.Events)[0].X, 40);
  EXPECT_EQ((*cur.Events)[0].ScrollY, -2);
  EXPECT_EQ(cur.Source, "recorded");
  EXPECT_EQ(cur.OS, "darwin");
  EXPECT_TRUE(cur.ID.empty());
  auto file = model::ParseRecording(ReadAll(r.dir.Join("recordings/current.tapreel")));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->Events->size(), 3u);
  auto events = r.sink.Named("recorder.event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].data.find(R"("index":1)"), std::string::npos) << events[1].data;
  EXPECT_EQ(events[1].data.rfind(R"({"event":{"kind":"mouseDown")", 0), 0u) << events[1].data;

  // Stopping while idle answers the working recording and sends nothing.
  const size_t before = r.sink.Events().size();
  EXPECT_EQ(e.StopRecording("Stopped"), (RecorderState{false, 3, ""}));
  EXPECT_EQ(r.sink.Events().size(), before);
}

TEST(Recorder, RefusalsAndTheFullRecording) {
  testing::Sink sink;
  auto none = Engine::New(testing::BaseOptions(sink));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(common::Is((*none)->StartRecording(false).error(), ErrNoInput));

  // No data folder: a working recording of 2,000,000 events is not written anywhere.
  Rig r;
  Options o = r.Opts();
  o.Dir.clear();
  Engine& e = r.Open(o);
  ASSERT_FALSE(e.setSettings(R"({"recorder":{"recordMouseClicks":false,"recordKeyboard":false,)"
                             R"("recordMouseMovement":false,"recordScroll":false}})")
                   .error());
  EXPECT_EQ(e.StartRecording(false).error().Message(), "nothing selected to record");
  ASSERT_FALSE(e.setSettings(R"({"recorder":{"recordMouseMovement":true}})").error());

  model::Recording big;
  big.Events = std::vector<model::RecEvent>(model::kMaxRecEvents);
  for (auto& ev : *big.Events) ev.Kind = model::RecKind::kMouseMove;
  ASSERT_TRUE(e.SetCurrentRecording(big).ok());
  ASSERT_FALSE(e.Start());
  ASSERT_TRUE(e.StartRecording(true).ok());
  r.backend->Deliver(Ev("key", 1, 1));  // not kept: keys are off; recording goes on
  EXPECT_TRUE(e.RecorderStatus().Recording);
  r.backend->Deliver(Ev("move", 1, 1));
  EXPECT_EQ(e.RecorderStatus(), (RecorderState{false, 2'000'000, ""}));
  EXPECT_EQ(r.sink.Named("recorder.state").back().data,
            R"({"recording":false,"events":2000000,"reason":"Stopped: the recording is full"})");
  EXPECT_TRUE(r.sink.Named("recorder.event").empty());

  // Setting or importing while recording is refused.
  ASSERT_TRUE(e.StartRecording(false).ok());
  EXPECT_EQ(e.SetCurrentRecording(model::Recording{}).error().Message(), "stop recording first");
  EXPECT_EQ(e.CurrentRecording().Events->size(), 2'000'000u);
}

// Two quick changes of the working recording: the write of the first (a large recording, slow to
// write) must never land after the second's and leave the file older than the engine's state.
TEST(Recordings, TheWorkingRecordingFileNeverGoesBackToAnOlderSnapshot) {
  Rig r;
  Engine& e = r.Open();
  const std::string file = r.dir.Join("recordings/current.tapreel");
  auto events = [](size_t n) {
    model::Recording rec;
    rec.Events = std::vector<model::RecEvent>(n);
    for (auto& ev : *rec.Events) ev.Kind = model::RecKind::kMouseMove;
    return rec;
  };
  // The slow write of an older snapshot, standing in for a first change still being written: its
  // generation is taken before the newer change, its bytes arrive after.
  const uint64_t stale = e.dataDir()->NextGen("recordings/current.tapreel");
  ASSERT_TRUE(e.SetCurrentRecording(events(1)).ok());
  const std::string newer = ReadAll(file);
  bool skipped = false;
  ASSERT_FALSE(e.dataDir()->WriteGen("recordings/current.tapreel", stale, "older", &skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(ReadAll(file), newer);

  // Racing changes: once both are done, the file holds what the engine holds.
  for (int round = 0; round < 5; round++) {
    std::jthread big([&] { ASSERT_TRUE(e.SetCurrentRecording(events(20'000)).ok()); });
    std::jthread one([&] { ASSERT_TRUE(e.SetCurrentRecording(events(1)).ok()); });
    big.join();
    one.join();
    auto on_disk = model::ParseRecording(ReadAll(file));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->Events->size(), e.CurrentRecording().Events->size());
  }
}

// A stored macro is one shared document: looking it up (as every call step does) hands out that
// document, not a copy, and a save replaces it without touching what a running call holds.
TEST(Macros, LookupsShareTheStoredDocument) {
  Rig r;
  Engine& e = r.Open();
  macro::Macro sub;
  sub.Name = "before";
  sub.Steps = std::vector<macro::Step>(1000, macro::Step{});
  for (macro::Step& s : *sub.Steps) s.Op = "comment";
  auto saved = e.saveMacro(sub);
  ASSERT_TRUE(saved.ok());
  const std::string id = saved->first.ID;
  std::shared_ptr<const macro::Macro> held = e.Macro(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(e.Macro(id).get(), held.get());
  macro::Macro changed = saved->first;
  changed.Name = "after";
  ASSERT_TRUE(e.saveMacro(changed).ok());
  EXPECT_EQ(e.Macro(id)->Name, "after");
  EXPECT_NE(e.Macro(id).get(), held.get());
  EXPECT_EQ(held->Name, "before");
  EXPECT_EQ(held->Steps->size(), 1000u);
}

TEST(Macros, SaveListValidateDelete) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_FALSE(e.Start());
  macro::Macro m = Mac("", {Step("bogus")});
  m.UpdatedAt = *common::ParseRFC3339("2020-01-01T10:00:00+05:00");
  auto a = e.saveMacro(m);
  auto b = e.saveMacro(m);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->first.ID, b->first.ID);
  EXPECT_FALSE(a->second.OK);
  EXPECT_EQ(a->first.UpdatedAt.offset_sec, 0);
  EXPECT_NE(common::FormatRFC3339(a->first.UpdatedAt), "2020-01-01T10:00:00+05:00");
  EXPECT_EQ(e.saveMacro(Mac("has blank", {})).error().Message(), "invalid id \"has blank\"");
  EXPECT_EQ(e.MacroViews().size(), 2u);

  // A call of a macro not stored yet; clean once it is.
  macro::Step call = Step("call");
  call.Macro = "later";
  auto caller = e.saveMacro(Mac("caller", {call}));
  EXPECT_FALSE(caller->second.OK);
  ASSERT_TRUE(e.saveMacro(Mac("later", {})).ok());
  EXPECT_TRUE(e.ValidateMacro(*e.Macro("caller")).OK);

  // A macro's hotkey is registered, and unregistered by its deletion.
  macro::Macro hk = Mac("hk", {});
  hk.Hotkey = model::Combo{0x0A, 0x40};
  ASSERT_TRUE(e.saveMacro(hk).ok());
  auto has = [&](const std::string& id) {
    for (const input::Hotkey& h : r.backend->Hotkeys()) {
      if (h.ID == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("macro:hk"));
  EXPECT_FALSE(e.DeleteMacro("hk"));
  EXPECT_FALSE(has("macro:hk"));
  common::Error twice = e.DeleteMacro("hk");
  EXPECT_EQ(twice.Message(), "macro hk: not found");
  EXPECT_TRUE(common::Is(twice, ErrNotFound));

  // The file holds the list, and a new engine reads it back normalised.
  r.engine.reset();
  WriteAll(r.dir.Join("macros.json"), R"([{"id":"x","name":"  spaced  "},{"id":"x","name":"second"}])");
  Engine& e2 = r.Open();
  EXPECT_EQ(e2.Macro("x")->Name, "spaced");
  EXPECT_EQ(e2.macroMap().at("x").Name, "second");
  EXPECT_FALSE(e2.DeleteMacro("x"));
  EXPECT_FALSE(e2.Macro("x"));
  EXPECT_EQ(ReadAll(r.dir.Join("macros.json")), "[]");
}

TEST(Recordings, SaveLoadUsersDelete) {
  Rig r;
  Options o = r.Opts();
  o.Now = [] { return common::FromCivil(2026, 5, 4, 9, 7, 30, 0, 7200); };
  Engine& e = r.Open(o);
  model::Recording rec;
  rec.Events = std::vector<model::RecEvent>(2, model::RecEvent{.Kind = model::RecKind::kMouseMove, .DelayMs = 5});
  ASSERT_TRUE(e.SetCurrentRecording(rec).ok());

  auto s1 = e.SaveRecording("   ", "");
  ASSERT_TRUE(s1.ok()) << s1.error().Message();
  EXPECT_EQ(s1->Name, "Recording 2026-05-04 09:07");
  EXPECT_EQ(s1->TotalMs, 10);
  auto s2 = e.SaveRecording("Second", "");
  ASSERT_TRUE(s2.ok());
  EXPECT_NE(s1->ID, s2->ID);
  EXPECT_EQ(e.CurrentRecording().ID, s2->ID);
  EXPECT_EQ(e.SaveRecording("x", "current").error().Message(), "invalid id \"current\"");
  EXPECT_TRUE(common::Is(e.SaveRecording("x", "ghost").error(), ErrNotFound));

  // Users: one profile, then two macros.
  model::Profile p;
  p.ID = "p";
  p.Name = "Replay";
  p.Kind = "playback";
  p.Recording = s1->ID;
  ASSERT_TRUE(e.saveProfile(p).ok());
  common::Error one = e.DeleteRecording(s1->ID);
  EXPECT_EQ(one.Message(), "recording " + s1->ID + " is in use: the profile \"Replay\" plays it");
  EXPECT_TRUE(common::Is(one, ErrInUse));
  macro::Step play = Step("runRecording");
  play.Recording = s1->ID;
  play.Disabled = true;
  macro::Step iff = Step("if");
  iff.Else = {play};
  macro::Step loop = Step("loop");
  loop.Steps = {iff};
  ASSERT_TRUE(e.saveMacro(Mac("m1", {loop}, "Deep")).ok());
  ASSERT_TRUE(e.saveMacro(Mac("m2", {play}, "Flat")).ok());
  EXPECT_EQ(e.DeleteRecording(s1->ID).Message(), "recording " + s1->ID +
                                                     " is in use: the profile \"Replay\", the macro \"Deep\" and the macro "
                                                     "\"Flat\" play it");
  auto list = e.Recordings();
  ASSERT_EQ(list.size(), 2u);
  for (const RecordingMeta& m : list) {
    EXPECT_EQ(m.UsedBy.size(), m.ID == s1->ID ? 3u : 0u);
  }

  // Deleting the one the working recording came from clears its identifier on disk too.
  EXPECT_FALSE(e.DeleteRecording(s2->ID));
  EXPECT_TRUE(e.CurrentRecording().ID.empty());
  EXPECT_EQ(e.CurrentRecording().Events->size(), 2u);
  EXPECT_TRUE(model::ParseRecording(ReadAll(r.dir.Join("recordings/current.tapreel")))->ID.empty());
  EXPECT_TRUE(common::Is(e.DeleteRecording(s2->ID), ErrNotFound));

  auto loaded = e.LoadRecording(s1->ID);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->ID, s1->ID);
  EXPECT_EQ(e.LoadRecording("").value().Events->size(), 2u);
  EXPECT_EQ(e.LoadRecording("a.b").error().Message(), "invalid id \"a.b\"");

  // Import names after the file and drops the identifier; export appends the extension.
  ASSERT_FALSE(e.ExportRecording(s1->ID, r.dir.Join("out/clicks.json")));
  auto imp = e.ImportRecording(r.dir.Join("out/clicks.json.tapreel"));
  ASSERT_TRUE(imp.ok()) << imp.error().Message();
  EXPECT_EQ(imp->recording.Name, "Recording 2026-05-04 09:07") << "a named recording keeps its name";
  EXPECT_TRUE(e.CurrentRecording().ID.empty());
}

TEST(Recordings, ReadOnlyAndNoFolder) {
  Rig r;
  ASSERT_TRUE(r.Open().SaveRecording("a", "").ok());
  r.engine.reset();
  Options ro = r.Opts();
  ro.ReadOnly = true;
  Engine& e = r.Open(ro);
  EXPECT_TRUE(common::Is(e.SaveRecording("x", "").error(), ErrReadOnly));
  EXPECT_EQ(e.Recordings().size(), 1u);
  EXPECT_TRUE(common::Is(e.DeleteRecording(e.Recordings()[0].ID), ErrReadOnly));

  testing::Sink sink;
  auto none = Engine::New(testing::BaseOptions(sink));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->SaveRecording("x", "").error().Message(), "no data folder");
  EXPECT_EQ((*none)->DeleteRecording("abc").Message(), "no data folder");
  EXPECT_TRUE((*none)->Recordings().empty());
  EXPECT_TRUE(common::Is((*none)->LoadRecording("abc").error(), ErrNotFound));
  EXPECT_TRUE((*none)->LoadRecording("current").ok());
}

TEST(Schedules, SaveKeepsLastFireAndTwoDueAtOnceMeetABusyEngine) {
  Rig r;
  Gate gate;
  gate.Install(*r.backend);
  Engine& e = r.Open();
  ASSERT_FALSE(e.Start());
  ASSERT_TRUE(e.saveMacro(Mac("m", {ClickAt(5, 5)})).ok());

  model::Schedule a;
  a.Enabled = true;
  a.Target = "macro:m";
  a.At = "2026-05-04T13:00:00Z";
  a.LastFire = common::Time::FromUnixNano(1);
  auto sa = e.saveSchedule(a);
  ASSERT_TRUE(sa.ok());
  EXPECT_TRUE(sa->LastFire.IsZero()) << "a new schedule starts without lastFire";
  model::Schedule b = a;
  b.ID = "second";
  b.Target = "profile:gone";
  ASSERT_TRUE(e.saveSchedule(b).ok());
  model::Schedule c = a;
  c.ID = "third";
  c.Target = "macro:m";
  ASSERT_TRUE(e.saveSchedule(c).ok());
  model::Schedule bad;
  bad.ID = "x";
  bad.Target = "clicker";
  EXPECT_EQ(e.saveSchedule(bad).error().Message(),
            "schedule: target \"clicker\" must be profile:<id> or macro:<id>");

  e.CheckSchedules(*common::ParseRFC3339("2026-05-04T13:00:10Z"));
  gate.WaitEntered();
  auto fired = r.sink.Named("schedule.fired");
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].data, R"({"id":")" + sa->ID + R"(","target":"macro:m"})");
  EXPECT_EQ(fired[1].data, R"({"error":"profile gone: not found","id":"second","target":"profile:gone"})");
  EXPECT_EQ(fired[2].data, R"({"error":"a run is already in progress","id":"third","target":"macro:m"})");
  // All three were marked before any start, and the file says so.
  const std::string file = ReadAll(r.dir.Join("schedules.json"));
  EXPECT_EQ(file.find(R"("enabled": true)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("lastFire": "2026-05-04T13:00:00Z")"), std::string::npos) << file;
  gate.Open();
  r.sink.WaitFor("run.finished");
  EXPECT_NE(r.sink.Named("run.finished")[0].data.find(R"("reason":"Macro finished")"), std::string::npos);

  // Saved enabled again: the stored lastFire keeps it from firing for the same slot.
  a.ID = sa->ID;
  ASSERT_TRUE(e.saveSchedule(a).ok());
  e.CheckSchedules(*common::ParseRFC3339("2026-05-04T13:00:20Z"));
  EXPECT_EQ(r.sink.Named("schedule.fired").size(), 3u);
  EXPECT_FALSE(e.DeleteSchedule("second"));
  EXPECT_EQ(e.DeleteSchedule("second").Message(), "schedule second: not found");
}

TEST(Hotkeys, ConflictsViewAndPresses) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_FALSE(e.setSettings(R"({"hotkeys":{"stop":{"usage":41,"mods":168},"record":{"usage":21,"mods":64}}})")
                   .error());
  ASSERT_FALSE(e.Start());
  HotkeyView v = e.Hotkeys();
  ASSERT_EQ(v.Conflicts.size(), 1u);
  EXPECT_EQ(v.Conflicts[0], (HotkeyConflict{"stop", "failsafe", "these keys are the fixed failsafe"}));
  EXPECT_EQ(r.sink.Named("hotkeys.conflicts").back().data,
            R"([{"id":"stop","with":"failsafe","reason":"these keys are the fixed failsafe"}])");
  std::vector<std::string> ids;
  for (const input::Hotkey& h : r.backend->Hotkeys()) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"failsafe", "record"}));
  EXPECT_EQ(e.Status().HotkeyConflicts.size(), 1u);

  // "record" starts and stops the recorder; an unknown id only produces the event.
  r.backend->PressHotkey("record");
  EXPECT_TRUE(e.RecorderStatus().Recording);
  r.backend->PressHotkey("record");
  EXPECT_FALSE(e.RecorderStatus().Recording);
  r.backend->PressHotkey("released");
  EXPECT_EQ(r.sink.Named("hotkey").size(), 3u);
  EXPECT_EQ(r.sink.Named("hotkey").back().data, R"({"id":"released"})");

  // A start that fails is announced as run.error.
  ASSERT_FALSE(e.setSettings(R"({"startTarget":"macro:none"})").error());
  r.backend->PressHotkey("start");
  EXPECT_EQ(r.sink.Named("run.error").back().data, R"({"error":"macro:none: not found","hotkey":"start"})");
}

TEST(Status, WithAndWithoutInput) {
  testing::Sink sink;
  auto none = Engine::New(testing::BaseOptions(sink));
  ASSERT_TRUE(none.ok());
  EngineStatus s = (*none)->Status();
  EXPECT_EQ(*common::json::EncodeText(s),
            R"({"version":"","os":"darwin","input":{"canCapture":false,"canInject":false,"session":"","locked":false},)"
            R"("hasInput":false,"permissions":[],"recorder":{"recording":false,"events":0},"paused":false,)"
            R"("locked":false,"limitRequired":false,"floatingStop":false,"remoteScheduler":false,)"
            R"("grab":{"ok":false,"reason":"Reading the screen is not available on this system (Wayland or no )"
            R"(screen access)."},"hotkeyConflicts":[]})");

  Rig r;
  input::Status in;
  in.CanInject = true;
  in.Session = "macos";
  in.NeedsPermission = {"accessibility", "screen-recording"};
  r.backend->SetStatus(in);
  Engine& e = r.Open();
  ASSERT_FALSE(e.setSettings(R"({"safety":{"pauseOnLock":false}})").error());
  e.onSession("lock");
  EngineStatus s2 = e.Status();
  ASSERT_EQ(s2.Permissions.size(), 2u);
  EXPECT_EQ(s2.Permissions[1].ID, "screen-recording");
  EXPECT_EQ(s2.Permissions[0].Label, input::PermissionLabel("accessibility"));
  EXPECT_EQ(s2.Input.NeedsPermission.size(), 2u);
  EXPECT_TRUE(s2.Locked);
  EXPECT_FALSE(s2.Paused);
  EXPECT_FALSE(s2.Run.has_value());
  ASSERT_FALSE(e.setSettings(R"({"safety":{"pauseOnLock":true}})").error());
  EXPECT_TRUE(e.Status().Paused);
}

TEST(Import, StartHotkeyOnlyAndTheFolderLock) {
  Rig r;
  const std::string plist = r.dir.Join("prefs.plist");
  WriteAll(plist, R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                  R"(<key>StartHotKey</key><string>{"keyCode":1,"modifiers":256}</string>)"
                  R"(<key>StopHotKey</key><string>{"keyCode":999,"modifiers":0}</string></dict></plist>)");
  Engine& e = r.Open();
  ASSERT_FALSE(e.Start());
  const model::EngineSettings before = e.Settings();
  const std::string file_before = ReadAll(r.dir.Join("settings.json"));

  auto preview = e.ImportCorvel(plist, false);
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_EQ(preview->Hotkeys.at("start"), (model::Combo{0x16, 0x40}));
  EXPECT_EQ(preview->Warnings.size(), 1u);
  EXPECT_FALSE(e.Settings().Imported);
  EXPECT_EQ(ReadAll(r.dir.Join("settings.json")), file_before);

  // A command-line engine cannot write while the app's engine holds the folder.
  {
    Options ro = r.Opts();
    ro.ReadOnly = true;
    auto cli = Engine::New(ro);
    ASSERT_TRUE(cli.ok());
    auto busy = (*cli)->ImportCorvel(plist, true);
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(common::Is(busy.error(), ErrFolderBusy)) << busy.error().Message();
  }

  ASSERT_TRUE(e.ImportCorvel(plist, true).ok());
  model::EngineSettings after = e.Settings();
  EXPECT_TRUE(after.Imported);
  EXPECT_EQ(after.Hotkeys->at("start"), (model::Combo{0x16, 0x40}));
  EXPECT_EQ(after.Hotkeys->at("stop"), before.Hotkeys->at("stop"));
  EXPECT_EQ(after.Recorder, before.Recorder);
  EXPECT_NE(ReadAll(r.dir.Join("settings.json")).find(R"("imported": true)"), std::string::npos);
  EXPECT_TRUE(common::IsNotExist(e.ImportCorvel(r.dir.Join("missing.plist"), true).error()));

  // Once the app's engine is gone, the command-line import merges into the stored settings.
  r.engine.reset();
  Options ro = r.Opts();
  ro.ReadOnly = true;
  auto cli = Engine::New(ro);
  ASSERT_TRUE(cli.ok());
  ASSERT_TRUE((*cli)->ImportCorvel(plist, true).ok());
  EXPECT_NE(ReadAll(r.dir.Join("settings.json")).find(R"("imported": true)"), std::string::npos);
}

TEST(Images, NoScreenReader) {
  testing::Sink sink;
  auto none = Engine::New(testing::BaseOptions(sink));
  ASSERT_TRUE(none.ok());
  input::GrabSupport g = (*none)->GrabSupport();
  EXPECT_FALSE(g.OK);
  EXPECT_TRUE(g.Notes.empty());
  auto cap = (*none)->CaptureImage({0, 0, 4, 4});
  EXPECT_EQ(cap.error().Message(), "reading the screen: not supported on this system");
  EXPECT_TRUE(common::Is(cap.error(), ErrUnsupported));
  EXPECT_TRUE(common::Is((*none)->FindImage("x", {0, 0, 4, 4}, 0).error(), ErrUnsupported));
  EXPECT_EQ((*none)->CaptureImage({0, 0, 0, 4}).error().Message(), "vision: a search region is required");
}

// Rectangles far off the screen are refused before their 64-bit corners are narrowed: cut to 32
// bits, x = 2^32 would read the screen at x = 0 and find or store what lies there.
TEST(Images, FarOffRectanglesAreRefusedNotWrappedOntoTheScreen) {
  Rig r;
  vision::Image screen = vision::Image::New(vision::ColorModel::kRGBA, {0, 0, 40, 40});
  for (size_t i = 0; i < screen.pix.size(); ++i) screen.pix[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(i * 37 % 251);
  r.backend->SetScreen(screen);
  Engine& e = r.Open();
  auto tmpl = e.CaptureImage({10, 0, 10, 10});
  ASSERT_TRUE(tmpl.ok()) << tmpl.error().Message();
  auto near = e.FindImage(tmpl->ID, {0, 0, 40, 40}, 0.99);
  ASSERT_TRUE(near.ok()) << near.error().Message();
  EXPECT_TRUE(near->found);
  const int grabs = r.backend->Calls(inputtest::Op::kGrab);

  constexpr int64_t k2p32 = int64_t{1} << 32;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    model::Rect rect;
    const char* want;
  };
  const Case cases[] = {
      {{k2p32, 0, 40, 40}, "input: grab: rectangle (4294967296,0)-(4294967336,40) out of range"},
      {{k2p32 + 10, 0, 10, 10}, "input: grab: rectangle (4294967306,0)-(4294967316,10) out of range"},
      {{0, -k2p32, 40, 40}, "input: grab: rectangle (0,-4294967296)-(40,-4294967256) out of range"},
      // The corner fits 32 bits, the far corner does not.
      {{2147483640, 0, 10, 10}, "input: grab: rectangle (2147483640,0)-(2147483650,10) out of range"},
      // Sums that overflow 64 bits.
      {{kMax - 5, 0, 10, 10}, "input: grab: rectangle (9223372036854775802,0)-(9223372036854775812,10) out of range"},
      {{0, kMax, 1, kMax}, "input: grab: rectangle (0,9223372036854775807)-(1,18446744073709551614) out of range"},
      {{kMin, 0, 10, 10}, "input: grab: rectangle (-9223372036854775808,0)-(-9223372036854775798,10) out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto found = e.FindImage(tmpl->ID, c.rect, 0.99);
    ASSERT_FALSE(found.ok()) << "found " << found->found << " at " << found->x;
    EXPECT_EQ(found.error().Message(), c.want);
    auto cap = e.CaptureImage(c.rect);
    ASSERT_FALSE(cap.ok());
    EXPECT_EQ(cap.error().Message(), c.want);
  }
  EXPECT_EQ(r.backend->Calls(inputtest::Op::kGrab), grabs) << "the screen was read for a refused rectangle";
  // An empty region stays ErrNoRegion, wherever it lies.
  EXPECT_TRUE(common::Is(e.FindImage(tmpl->ID, {kMax, 0, 0, 10}, 0).error(), vision::ErrNoRegion));
  EXPECT_TRUE(common::Is(e.CaptureImage({kMax, 0, 10, -1}).error(), vision::ErrNoRegion));
}

TEST(MacroRuns, InlineStoredInvalidAndScreenErrors) {
  Rig r;
  Engine& e = r.Open();
  ASSERT_FALSE(e.Start());
  // Inline, unsaved: the step events carry an empty macro.
  auto run = e.StartMacro("", false, false, Mac("", {ClickAt(3, 4)}, "Inline"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->Name, "Inline");
  r.sink.WaitFor("run.finished");
  EXPECT_EQ(r.sink.Named("macro.step")[0].data, R"({"macro":"","path":"1","run":1})");
  EXPECT_NE(r.sink.Named("run.finished")[0].data.find(R"("reason":"Macro finished")"), std::string::npos);
  EXPECT_EQ(r.backend->InjectedCount(), 3u);  // move, press, release

  // Invalid: refused before admission.
  auto bad = e.StartMacro("", false, false, Mac("", {Step("bogus")}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("the macro has errors: ")) << bad.error().Message();
  EXPECT_FALSE(e.Current().second);

  // A stored macro under a run name, with a pixel step the screen cannot serve now.
  macro::Step pix = Step("if");
  pix.Cond = macro::Cond{};
  pix.Cond->Kind = "pixel";
  pix.Cond->Color = "#000000";
  ASSERT_TRUE(e.saveMacro(Mac("px", {pix})).ok());
  input::GrabSupport off;
  off.Reason = "Screen Recording is off.";
  r.backend->SetGrabSupport(off);
  auto named = e.StartTarget("macro:px", "Named", false, false);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->Name, "Named");
  r.sink.WaitFor("run.finished", 2);
  EXPECT_NE(r.sink.Named("run.finished")[1].data.find(
                R"("reason":"Stopped: reading the screen: Screen Recording is off.")"),
            std::string::npos)
      << r.sink.Named("run.finished")[1].data;
  EXPECT_EQ(e.StartTarget("macro:", "", false, false).error().Message(), "macro:: not found");
}

}  // namespace
}  // namespace tapmill::core
