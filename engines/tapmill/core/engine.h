// The clicker engine: the one object that holds everything the clicker does for one data
// folder: settings, profiles, run history, the working recording, the current run, the pause and
// lock state and the connection to the input backend.
//
// Threads: every public operation is safe to call from any task (RPC handlers, the backend's
// delivery and session tasks, the run's own tasks, signal handling). The engine lock `mu_`
// guards the fields marked GUARDED_BY(mu_) and is held only for short reads and updates; files,
// the backend, Emit and Logf are always called without it. Lock order: settings_mu_, then
// hist_mu_, then mu_; a run's own lock is never held together with mu_.
//
// Operations named in lower camel case (setSettings, saveProfile, start, ...) serve the engine's
// own RPC methods and tools; the others are its public face.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/time.h"
#include "engines/input/input.h"
#include "engines/internal/rpc/server.h"
#include "engines/tapmill/core/datadir.h"
#include "engines/tapmill/core/errors.h"
#include "engines/tapmill/core/exec.h"
#include "engines/tapmill/core/hotkey_bindings.h"
#include "engines/tapmill/core/image_store.h"
#include "engines/tapmill/core/profile_file.h"
#include "engines/tapmill/core/recorder_convert.h"
#include "engines/tapmill/core/recording_store.h"
#include "engines/tapmill/core/status.h"
#include "engines/tapmill/core/store_lists.h"
#include "engines/tapmill/importer/prefs.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/macro/validate.h"
#include "engines/tapmill/model/schedule.h"
#include "engines/tapmill/core/fs.h"
#include "engines/tapmill/core/runs.h"
#include "engines/tapmill/model/history.h"
#include "engines/tapmill/model/profile.h"
#include "engines/tapmill/model/recording.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/playback_plan.h"
#include "engines/tapmill/plan/rand.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/remote.h"

namespace tapmill::core {

// Optional companions of the input backend that the engine asks for.
using SessionWatcher = input::SessionWatcher;
using PermissionAsker = input::PermissionAsker;
// Optional: finds an application's window on the screen (global points).
class WindowFinder {
 public:
  virtual ~WindowFinder() = default;
  virtual common::Result<model::Rect> FindWindow(const std::string& app, const std::string& title) = 0;
};

// Receives every event of the engine: its name and its payload as compact JSON text. Called
// from any task, never with an engine lock held.
using EmitFunc = std::function<void(std::string_view event, const std::string& data)>;

// The helper-timed run loop (stop reason, error).
using RemoteLoop = std::function<std::pair<std::string, common::Error>(
    sched::Clock& clock, sched::Remote& remote, plan::Source& plan, const common::StopSignal& stop,
    sched::Stats* stats, const sched::Hooks& hooks, const sched::RemoteOptions& options)>;
// sched::RunRemote as a RemoteLoop: what an engine uses unless a test replaces it.
RemoteLoop DefaultRemoteLoop();

// What configures an engine. A field left at its zero value takes the default noted.
struct Options {
  std::shared_ptr<input::Backend> Backend;  // none: nothing that needs input runs
  std::shared_ptr<sched::Executor> Exec;    // default: BackendExec over Backend when there is one
  std::shared_ptr<sched::Clock> Clock;      // default: the precise clock
  std::shared_ptr<sched::Remote> Remote;    // helper-timed posting; none: every run is timed locally
  std::string Dir;                          // data folder; "" stores nothing
  EmitFunc Emit;                            // default: drops events
  common::LogFunc Logf;                     // default: drops messages; levels warn and error
  std::string GOOS;                         // default "darwin"
  std::function<common::Time()> Now;        // default: the wall clock in the local zone
  std::shared_ptr<plan::Rand> Rand;         // default: PCG-DXSM seeded from the wall clock
  int64_t StatsEvery = 0;                   // period of "run.stats"; 0 or less: 250 ms
  std::string Version;                      // for the status report
  std::function<bool()> Wayland;            // replaces the engine's own Wayland test
  bool NoScheduler = false;                 // Start does not start the schedule ticker
  bool ReadOnly = false;                    // never creates, locks or rewrites the data folder
  bool HotkeysOnlyStop = false;             // hotkeys only stop runs
  // Below: seams of this build, not options a product sets.
  Env* FS = nullptr;      // the file system under the data folder; default POSIX
  RemoteLoop RunRemote;   // the helper-timed run loop; default DefaultRemoteLoop()
  int64_t FolderLockWaitNs = 5'000'000'000;    // how long New waits for engine.lock
  int64_t HistoryLockWaitNs = 10'000'000'000;  // how long adding or clearing waits for history.json.lock
  // Tests only (a product leaves it empty): called on a run's task when the run's end is about to
  // wait for a cancel-all request of its stop that is still being made.
  std::function<void()> OnEndWaitsForCancel;
  // The zone of the schedules' times of day; default the local zone.
  std::optional<common::Zone> Zone;
};

class Engine {
 public:
  // Builds and loads an engine; the only failure is a data folder that cannot be created or is
  // not private to this user.
  static common::Result<std::unique_ptr<Engine>> New(Options o);
  // Closes the engine and joins every task it started.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Connects the engine to its input backend and starts its background tasks. Never fails.
  common::Error Start();
  // Stops the run (waiting up to 5 s), the background tasks, writes what is pending and releases
  // the data folder. Only the first call acts.
  void Close();

  const Options& options() const { return o_; }
  sched::Clock& clock() { return *clock_; }
  sched::Executor* executor() { return exec_.get(); }
  DataDir* dataDir() { return dir_.get(); }  // null without a data folder

  // ---- settings ----
  model::EngineSettings Settings();
  common::Result<model::EngineSettings> setSettings(std::string_view patch);

  // ---- own windows, session, lock and pause ----
  void SetOwnWindows(const std::vector<model::Rect>& rects);
  bool onOwnWindow(int64_t x, int64_t y);
  void onSession(const std::string& kind);
  void setLocked(bool value);
  void SetPaused(bool value);
  bool paused();
  // Waits while paused; false when `stop` was raised.
  bool hold(const common::StopSignal& stop);
  std::function<bool(const common::StopSignal&)> holdReleasing(Tracker* tracker);
  void refreshLockFromStatus();
  bool wayland();

  // ---- run history ----
  void addHistory(const model::HistoryEntry& entry);
  std::vector<model::HistoryEntry> History(int limit);
  std::pair<model::HistoryEntry, bool> LastRun();
  void ClearHistory();

  // ---- profiles ----
  std::vector<model::Profile> Profiles();
  std::vector<model::Profile> ProfileViews() { return Profiles(); }
  std::pair<model::Profile, bool> Profile(const std::string& id);
  common::Result<model::Profile> saveProfile(model::Profile p);
  common::Error DeleteProfile(const std::string& id);
  // The entries of profiles.json the engine cannot use, in stored order: they are neither listed
  // nor run, and every save writes them back unchanged in their places.
  std::vector<KeptProfile> KeptProfiles();

  // ---- stop broadcast ----
  void stopEverywhere(const std::string& reason);
  void signalStop(const std::string& reason);

  // ---- runs ----
  common::Result<RunInfo> start(RunSpec spec);
  std::pair<RunInfo, bool> Current();
  RunInfo info(RunState& rs);
  void emitRunState(const std::string& state);
  bool remoteAvailable();
  void StopAll(const std::string& reason);
  void stopCurrentRun(const std::string& reason);
  void stopRun(RunState& rs, const std::string& reason);
  bool waitRun(int64_t timeout_ns);
  // The guard of a run (one per run; used only from the task that runs its actions).
  std::unique_ptr<Guard> newGuard(RunState& rs, Tracker* tracker, bool move_stop);
  // An action of the run was not posted (the input layer gave up one of its events) and counts
  // as skipped: logged once a run, with the reason. Run task only.
  void notPosted(RunState& rs, const std::string& why);

  // ---- starts ----
  common::Result<RunInfo> StartClicker(const std::string& name, bool countdown, bool scheduled,
                                       const model::ClickSettings& settings);
  common::Result<RunInfo> StartKeys(const std::string& name, bool countdown, bool scheduled,
                                    const model::KeySettings& settings);
  common::Result<RunInfo> StartPlayback(const std::string& name, bool countdown, bool scheduled,
                                        const model::Recording& rec, const model::RecorderSettings& settings);
  common::Result<RunInfo> StartProfile(const std::string& id, const std::string& name, bool countdown,
                                       bool scheduled);
  common::Result<RunInfo> StartTarget(const std::string& target, const std::string& name, bool countdown,
                                      bool scheduled);

  // ---- recorder (recorder.cc) ----
  common::Result<RecorderState> StartRecording(bool append);
  RecorderState StopRecording(const std::string& reason);
  RecorderState RecorderStatus();
  // The input sink: hotkey presses go to the hotkey handler, everything else to the recorder.
  void onInput(const input::Event& ev);

  // ---- macros (macros.cc) ----
  std::map<std::string, macro::Macro> macroMap();
  // The stored document itself, shared: callers must not expect a private copy.
  std::shared_ptr<const macro::Macro> Macro(const std::string& id);
  common::Result<std::pair<macro::Macro, macro::Validation>> saveMacro(macro::Macro m);
  std::vector<macro::Macro> MacroViews();
  common::Error DeleteMacro(const std::string& id);
  macro::Validation ValidateMacro(const macro::Macro& m);
  // Starts a macro run (macro_run.cc).
  common::Result<RunInfo> StartMacro(const std::string& name, bool countdown, bool scheduled, macro::Macro m);
  // Starts the stored macro `id` for the start target `target`.
  common::Result<RunInfo> startMacroTarget(const std::string& target, const std::string& id, const std::string& name,
                                           bool countdown, bool scheduled);

  // ---- recordings (recordings.cc) ----
  model::Recording CurrentRecording();
  common::Result<model::Recording> SetCurrentRecording(model::Recording r);
  // Writes the working recording to recordings/current.tapreel (failures are logged).
  void flushCurrent();
  common::Result<RecordingMeta> SaveRecording(const std::string& name, const std::string& replace);
  // A saved recording by identifier ("" and "current": the working recording).
  common::Result<model::Recording> LoadRecording(const std::string& id);
  std::vector<RecordingMeta> Recordings();
  common::Error DeleteRecording(const std::string& id);
  common::Result<ImportedRecording> ImportRecording(const std::string& path);
  common::Error ExportRecording(const std::string& id, const std::string& path);

  // ---- schedules (schedules.cc) ----
  std::vector<model::Schedule> ScheduleViews();
  common::Result<model::Schedule> saveSchedule(model::Schedule s);
  common::Error DeleteSchedule(const std::string& id);
  // Fires every schedule due at `now`.
  void CheckSchedules(const common::Time& now);
  // Starts the schedule ticker as a task counted in wg_ that ends when life_ is raised.
  void startScheduler();

  // ---- image templates (images.cc) ----
  common::Result<input::Grabber*> grabber();
  input::GrabSupport GrabSupport();
  common::Result<ImageMeta> CaptureImage(const model::Rect& r);
  common::Result<ImageMeta> SaveImagePNG(std::string_view data);
  std::vector<ImageMeta> Images();
  common::Result<ImageMeta> Image(const std::string& id);
  common::Error DeleteImage(const std::string& id);
  common::Result<vision::Gray> templateImage(const std::string& id);
  common::Result<vision::Found> FindImage(const std::string& id, const model::Rect& r, double threshold);

  // ---- legacy settings import (import.cc) ----
  common::Result<importer::CorvelPrefs> ImportCorvel(const std::string& path, bool apply);

  // ---- hotkeys (hotkeys.cc) ----
  ResolvedBindings bindings();
  // Registers the global hotkeys with the backend and records the conflicts.
  void applyHotkeys();
  HotkeyView Hotkeys();
  // The stop keys a helper-timed run hands to the helper.
  std::vector<input::Hotkey> remoteStopKeys();
  void onHotkey(const std::string& id);

  // ---- RPC methods (rpc_methods.cc) ----
  // Hands every engine method to `server`. Call once, before the engine starts and the server serves.
  void Register(rpc::Server& server);
  // Stores `change` applied to the settings (normalised, settings.json written, hotkeys
  // re-applied) and answers the stored settings. Unlike setSettings it takes a whole record, so
  // members that a patch would leave out when false or empty can be turned off too.
  common::Result<model::EngineSettings> changeSettings(const std::function<void(model::EngineSettings&)>& change);

  // ---- status (status.cc) ----
  EngineStatus Status();

  // ---- events and log ----
  template <class T>
  void emit(std::string_view event, const T& data) {
    auto text = common::json::EncodeText(data);
    o_.Emit(event, text.ok() ? *text : std::string("null"));
  }
  const common::Logger& log() const { return log_; }

  // ---- the data folder ----
  // Saves a data file written by this engine (skipped without a folder or when read-only); a
  // failure is logged as "save <name>: <error>". `gen` is the generation taken with the
  // snapshot (DataDir::NextGen under mu_).
  template <class T>
  void saveJSON(const std::string& name, uint64_t gen, const T& value) {
    if (!writable()) return;
    if (common::Error e = writeJSON(name, gen, value)) log_.Errorf("save {}", e.Message());
  }
  template <class T>
  common::Error writeJSON(const std::string& name, uint64_t gen, const T& value) {
    auto text = EncodeDataFile(value);
    if (!text.ok()) return common::Errorf("{}: {}", name, text.error());
    if (common::Error e = dir_->WriteGen(name, gen, *text)) return common::Errorf("{}: {}", name, e);
    return {};
  }
  // A generation for the next save of `name`; 0 when the engine writes no data files.
  // Take it while holding mu_, together with the snapshot.
  uint64_t nextGen(const std::string& name) { return writable() ? dir_->NextGen(name) : 0; }
  bool writable() const { return dir_ && !o_.ReadOnly; }
  model::EngineSettings readSettings();

 private:
  friend class Guard;
  explicit Engine(Options o);
  void load();
  void lockFolder();
  // Saves profiles.json from a snapshot taken under mu_ with its generation (as saveJSON does).
  void saveProfiles(uint64_t gen, const std::vector<model::Profile>& list, const std::vector<KeptProfile>& kept);

  // History internals (history.cc).
  struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
  };
  std::pair<std::function<void()>, bool> lockHistory(bool create, int64_t wait_ns);
  common::Result<std::vector<model::HistoryEntry>> readHistory(FileIdentity* id, bool* decode_error);
  std::optional<FileIdentity> writeHistory(const std::vector<model::HistoryEntry>& list, bool* written);
  void loadHistory();
  void refreshHistory();
  void flushHistory();

  // Runs (runs.cc).
  void runLoop(std::shared_ptr<RunState> rs, int64_t countdown, RunSpec spec);
  void runBody(RunState& rs, Tracker& tracker, RunSpec& spec, std::string& reason, common::Error& err);
  void finish(RunState& rs, const std::string& reason, const common::Error& err);
  void reapRunThreads();
  // The end function of the run's stop.signal watcher; an error when its thread cannot start.
  common::Result<std::function<void()>> watchStopDuring(std::shared_ptr<RunState> rs);
  std::pair<std::optional<std::string>, bool> readStopSignal();

  // Starts (starts.cc).
  common::Result<std::pair<int64_t, int64_t>> windowOffset(const std::optional<model::WindowTarget>& target);
  common::Error relativeOffset(std::span<const model::RecEvent> events, plan::PlaybackOptions& opts,
                               const model::RecorderSettings& settings);

  Options o_;
  common::Logger log_;
  std::shared_ptr<sched::Clock> clock_;
  std::shared_ptr<sched::Executor> exec_;
  std::unique_ptr<DataDir> dir_;
  std::function<void()> unlock_folder_;
  common::StopSignal life_;  // raised by Close: ends the engine's background tasks
  common::WaitGroup wg_;

  std::mutex settings_mu_;  // serialises settings changes; taken before mu_
  std::mutex hist_mu_;      // the history lock; taken before mu_
  std::mutex mu_;           // the engine lock

  // GUARDED_BY(mu_):
  model::EngineSettings settings_;
  std::vector<model::Profile> profiles_;
  std::vector<KeptProfile> kept_profiles_;  // placed among profiles_ by their `after`
  std::vector<model::HistoryEntry> history_;
  model::Recording current_;
  std::vector<model::Rect> own_rects_;
  std::shared_ptr<RunState> run_;
  std::shared_ptr<RunState> last_admitted_;  // its end covers its history entry
  int64_t run_seq_ = 0;
  bool locked_ = false;
  bool user_pause_ = false;
  common::StopSignal pause_ch_;
  bool closed_ = false;
  std::optional<FileIdentity> hist_seen_;
  std::vector<model::HistoryEntry> hist_pending_;
  std::optional<model::HistoryEntry> last_run_;
  // Run tasks, joined once finished by the next admission, and all by the destructor.
  std::vector<std::pair<std::shared_ptr<RunState>, std::thread>> run_threads_;
  // Requests to the input helper that a stop sends without waiting for them (cancelling every
  // posting session); shut down by Close once the run has ended.
  common::CachedThreadPool stop_calls_{"run-cancel", 5'000'000'000};

  std::mutex close_mu_;  // the second Close waits for the first

  // Recordings, macros, schedules, templates, hotkeys (the files named above).
  std::unique_ptr<RecordingStore> recs_;
  std::unique_ptr<ImageStore> images_;
  // GUARDED_BY(mu_):
  MacroList macros_;
  std::vector<model::Schedule> schedules_;
  std::unique_ptr<RecState> rec_;
  std::vector<HotkeyConflict> conflicts_;
};

}  // namespace tapmill::core
