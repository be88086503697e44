#include "engines/tapmill/core/engine.h"

#include <algorithm>

#include "common/text.h"
#include "engines/tapmill/core/overlay.h"
#include "engines/tapmill/importer/read_file.h"
#include "engines/tapmill/sched/remote_run.h"

namespace tapmill::core {

namespace {
constexpr int64_t kSecond = 1'000'000'000;
}

RemoteLoop DefaultRemoteLoop() {
  return [](sched::Clock& clock, sched::Remote& remote, plan::Source& plan, const common::StopSignal& stop,
            sched::Stats* stats, const sched::Hooks& hooks, const sched::RemoteOptions& options) {
    sched::RunResult r = sched::RunRemote(clock, remote, plan, stop, stats, hooks, options);
    return std::make_pair(std::move(r.Reason), std::move(r.Err));
  };
}

Engine::Engine(Options o) : o_(std::move(o)) {}

common::Result<std::unique_ptr<Engine>> Engine::New(Options o) {
  if (o.GOOS.empty()) o.GOOS = "darwin";
  if (!o.Now) o.Now = [] { return common::NowLocal(); };
  if (!o.Emit) o.Emit = [](std::string_view, const std::string&) {};
  if (!o.Rand) o.Rand = std::make_shared<plan::Pcg>(plan::SeededPcg(common::NowUTC().UnixNano()));
  if (o.StatsEvery <= 0) o.StatsEvery = 250'000'000;
  if (!o.FS) o.FS = DefaultEnv();
  // The helper-timed loop is the engine's own; only a test replaces it. Whether a run uses it is
  // decided by the posting adapter (Remote) alone.
  if (!o.RunRemote) o.RunRemote = DefaultRemoteLoop();
  std::unique_ptr<Engine> e(new Engine(std::move(o)));
  e->log_ = common::Logger(e->o_.Logf);
  e->unlock_folder_ = [] {};
  e->clock_ = e->o_.Clock ? e->o_.Clock : std::shared_ptr<sched::Clock>(sched::NewPrecise());
  if (e->o_.Exec) {
    e->exec_ = e->o_.Exec;
  } else if (e->o_.Backend) {
    e->exec_ = std::make_shared<BackendExec>(e->o_.Backend);
  }
  e->settings_ = model::DefaultEngineSettings(e->o_.GOOS);
  e->current_.Format = "tapreel";
  e->current_.Version = 2;
  e->current_.CreatedAt = e->o_.Now();
  e->current_.Events = std::vector<model::RecEvent>{};
  if (!e->o_.Dir.empty()) {
    Env* fs = e->o_.FS;
    if (!e->o_.ReadOnly) {
      if (common::Error err = fs->MkdirAll(e->o_.Dir, 0700)) return err;
    }
    // Another local user must not be able to redirect our writes or plant files that type text
    // into the session: the folder has to be ours and closed to others.
    if (fs->Lstat(e->o_.Dir).ok()) {
      if (common::Error err = CheckDataFolder(fs, e->o_.Dir)) return common::Errorf("data folder: {}", err);
    }
    e->dir_ = std::make_unique<DataDir>(e->o_.Dir, fs, e->o_.Now, e->log_);
    if (!e->o_.ReadOnly) {
      e->lockFolder();
      // A write cut short by the end of its process (serve mode does not wait for a save in
      // flight) leaves a temporary as large as its file; nothing else would ever remove it. Those
      // of live writers, here or in another engine on the folder, are kept.
      for (std::string_view folder : {"", "recordings", "images"}) e->dir_->RemoveAbandonedTemps(folder);
    }
    e->load();
  }
  e->recs_ = std::make_unique<RecordingStore>(e->dir_.get(), e->o_.Now);
  e->images_ = std::make_unique<ImageStore>(e->dir_.get(), e->o_.ReadOnly, e->o_.Now);
  return e;
}

Engine::~Engine() {
  Close();
  std::vector<std::pair<std::shared_ptr<RunState>, std::thread>> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(run_threads_);
  }
  for (auto& t : threads) t.second.join();
}

void Engine::lockFolder() {
  LockResult l = LockPath(dir_->Path("engine.lock"), true, o_.FolderLockWaitNs);
  if (l.release) {
    unlock_folder_ = l.release;
    return;
  }
  std::string why = l.busy ? "another engine kept it for " + common::FormatDuration(o_.FolderLockWaitNs)
                           : l.err.Message();
  log_.Warnf("data folder: opened without its lock ({}); tapmilld import --apply cannot tell that this engine is running",
             why);
}

model::EngineSettings Engine::readSettings() {
  model::EngineSettings s = model::DefaultEngineSettings(o_.GOOS);
  if (dir_) {
    dir_->Read(
        "settings.json",
        [&](const std::string& text) -> common::Error {
          model::EngineSettings tmp = s;
          if (common::Error e = common::json::DecodeText(text, tmp)) return e;
          // A hotkeys object in the file is the whole binding set of the last save: decoding it
          // over the defaults would bring back a default binding the user removed.
          auto doc = common::json::Document::ParseView(text);
          if (doc.ok() && doc->Root().IsObject()) {
            common::json::Value hk = doc->Root().Find("hotkeys");
            if (hk.IsObject()) {
              model::HotkeyMap m;
              if (common::Error e = common::json::Decode(hk, m, common::json::Path("hotkeys"))) return e;
              tmp.Hotkeys = std::move(m);
            }
          }
          s = std::move(tmp);
          return {};
        },
        writable());
  }
  s.Normalize(o_.GOOS);
  return s;
}

void Engine::load() {
  settings_ = readSettings();
  std::optional<ProfileFile> profiles;
  dir_->Read(
      "profiles.json",
      [&](const std::string& text) -> common::Error {
        auto parsed = ParseProfileFile(text);
        if (!parsed.ok()) return parsed.error();
        profiles = std::move(*parsed);
        return {};
      },
      writable());
  if (profiles) {
    profiles_ = std::move(profiles->usable);
    kept_profiles_ = std::move(profiles->kept);
  }
  // Each entry the engine cannot use is named, as a file it cannot read is; the file keeps it.
  for (const KeptProfile& k : kept_profiles_) {
    log_.Warnf("profiles.json: {} (cannot be used; kept in the file unchanged)", k.Describe());
  }
  std::optional<std::vector<macro::Macro>> macros;
  dir_->ReadJSON("macros.json", macros, writable());
  std::vector<macro::Macro> loaded = macros.value_or(std::vector<macro::Macro>{});
  for (macro::Macro& m : loaded) m.Normalize();
  macros_ = ShareMacros(std::move(loaded));
  std::optional<std::vector<model::Schedule>> schedules;
  dir_->ReadJSON("schedules.json", schedules, writable());
  schedules_ = schedules.value_or(std::vector<model::Schedule>{});
  loadHistory();
  // Bounded: a FIFO or a device put in the file's place must not hang or exhaust the engine.
  auto cur = importer::ReadLimited(dir_->Path("recordings/current.tapreel"), kMaxImportBytes,
                                   {.regular_only = true, .refuse_larger = true});
  if (cur.ok() && cur->size() <= kMaxImportBytes) {
    auto rec = model::ParseRecording(*cur);
    if (rec.ok()) current_ = std::move(*rec);
  }
}

common::Error Engine::Start() {
  if (o_.Backend) {
    if (common::Error e = o_.Backend->Start([this](const input::Event& ev) { onInput(ev); })) {
      log_.Warnf("input backend: {}", e.Message());
    }
    if (auto* w = input::As<SessionWatcher>(o_.Backend.get())) {
      w->WatchSession([this](const std::string& kind) { onSession(kind); });
    }
  }
  applyHotkeys();
  if (!o_.NoScheduler) startScheduler();
  return {};
}

void Engine::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  StopAll("Stopped");
  waitRun(5 * kSecond);
  stop_calls_.Shutdown();  // each call is bounded by its run's stop, which is raised
  life_.Raise();
  wg_.WaitUntil();
  flushCurrent();
  flushHistory();
  unlock_folder_();
  unlock_folder_ = [] {};
}

// ---- settings ----

model::EngineSettings Engine::Settings() {
  std::lock_guard lock(mu_);
  return settings_;  // a value copy: no member shares storage with the engine's record
}

common::Result<model::EngineSettings> Engine::setSettings(std::string_view patch) {
  // Two changes at once would both start from the same settings and the later store would drop
  // the other's change: changes are serialised, and this lock comes before the engine lock.
  std::lock_guard settings_lock(settings_mu_);
  model::EngineSettings cur = Settings();
  auto next = Overlay(patch, cur);
  if (!next.ok()) return next.error();
  if (!patch.empty() && patch != "null") {
    auto doc = common::json::Document::ParseView(patch);
    if (doc.ok() && doc->Root().IsObject()) {
      common::json::Value hk = doc->Root().Find("hotkeys");
      if (hk.IsObject()) {
        // Read with the overlay's number rules: a binding written as 19.0 unbinds the names left
        // out just as 19 does, instead of failing here and keeping the merged map.
        auto text = PatchValueText(hk);
        model::HotkeyMap m;
        if (text.ok() && common::json::DecodeText(*text, m).ok()) next->Hotkeys = std::move(m);
      }
    }
  }
  next->Normalize(o_.GOOS);
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    settings_ = *next;
    gen = nextGen("settings.json");
  }
  saveJSON("settings.json", gen, *next);
  applyHotkeys();
  return Settings();
}

// ---- own windows, session, lock and pause ----

void Engine::SetOwnWindows(const std::vector<model::Rect>& rects) {
  std::vector<model::Rect> keep;
  for (const model::Rect& r : rects) {
    if (r.W > 0 && r.H > 0) keep.push_back(r);
  }
  std::lock_guard lock(mu_);
  own_rects_ = std::move(keep);
}

bool Engine::onOwnWindow(int64_t x, int64_t y) {
  std::lock_guard lock(mu_);
  if (!settings_.Safety.SkipOwnWindows) return false;
  for (const model::Rect& r : own_rects_) {
    if (r.Contains(x, y)) return true;
  }
  return false;
}

namespace {
struct SessionEvent {
  std::string Kind;
};
template <class M>
void JsonFields(M& m, SessionEvent& s) {
  m("kind", s.Kind);
}
}  // namespace

void Engine::onSession(const std::string& kind) {
  if (kind == "lock" || kind == "sleep" || kind == "screensaver" || kind == "user-switch") {
    setLocked(true);
  } else if (kind == "wake" || kind == "unlock" || kind == "screensaver-off") {
    setLocked(false);
  } else if (kind == "logout" || kind == "shutdown") {
    StopAll(kReasonSessionEnding);
  }
  emit("session", SessionEvent{kind});
}

void Engine::setLocked(bool value) {
  std::lock_guard lock(mu_);
  if (locked_ == value) return;
  locked_ = value;
  pause_ch_.Raise();
  pause_ch_ = common::StopSignal();
}

void Engine::SetPaused(bool value) {
  std::lock_guard lock(mu_);
  user_pause_ = value;
  pause_ch_.Raise();
  pause_ch_ = common::StopSignal();
}

bool Engine::paused() {
  std::lock_guard lock(mu_);
  return user_pause_ || (locked_ && settings_.Safety.PauseOnLock);
}

bool Engine::hold(const common::StopSignal& stop) {
  emitRunState("paused");
  bool go_on = false;
  for (;;) {
    common::StopSignal ch;
    {
      std::lock_guard lock(mu_);
      if (!(user_pause_ || (locked_ && settings_.Safety.PauseOnLock))) {
        go_on = true;
        break;
      }
      ch = pause_ch_;
    }
    int got = common::WaitAny({&ch, &stop}, common::MonoNowNs() + kSecond);
    if (got == 1) break;
    // The input status can report a lock that no session event announced.
    if (got == -1) refreshLockFromStatus();
  }
  emitRunState("running");
  return go_on;
}

std::function<bool(const common::StopSignal&)> Engine::holdReleasing(Tracker* tracker) {
  return [this, tracker](const common::StopSignal& stop) {
    tracker->Release();
    return hold(stop);
  };
}

void Engine::refreshLockFromStatus() {
  if (!o_.Backend) return;
  if (o_.Backend->Status().Locked) setLocked(true);
}

bool Engine::wayland() {
  if (o_.Wayland) return o_.Wayland();
  if (!o_.Backend) return false;
  input::Status s = o_.Backend->Status();
  return s.Session == "wayland" && !s.CanCapture;
}

// ---- profiles ----

std::vector<model::Profile> Engine::Profiles() {
  std::vector<model::Profile> out;
  {
    std::lock_guard lock(mu_);
    out = profiles_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Profile& a, const model::Profile& b) { return a.UpdatedAt.After(b.UpdatedAt); });
  return out;
}

std::pair<model::Profile, bool> Engine::Profile(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const model::Profile& p : profiles_) {
    if (p.ID == id) return {p, true};
  }
  return {model::Profile{}, false};
}

std::vector<KeptProfile> Engine::KeptProfiles() {
  std::lock_guard lock(mu_);
  return kept_profiles_;
}

void Engine::saveProfiles(uint64_t gen, const std::vector<model::Profile>& list,
                          const std::vector<KeptProfile>& kept) {
  if (!writable()) return;
  auto text = EncodeProfileFile(list, kept);
  common::Error e = text.ok() ? dir_->WriteGen("profiles.json", gen, *text) : text.error();
  if (e) log_.Errorf("save profiles.json: {}", e.Message());
}

common::Result<model::Profile> Engine::saveProfile(model::Profile p) {
  if (common::Error e = p.Normalize()) return e;
  if (!p.ID.empty()) {
    if (common::Error e = ValidID(p.ID)) return e;
  } else {
    p.ID = NewID(o_.Now());
  }
  p.UpdatedAt = o_.Now().UTC();
  // An entry the engine cannot use that has the same id is no stored profile: it stays as it is
  // in the file, and the profile saved is a new one.
  std::vector<model::Profile> copy;
  std::vector<KeptProfile> kept;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const model::Profile& q) { return q.ID == p.ID; });
    if (it != profiles_.end()) {
      *it = p;
    } else {
      profiles_.push_back(p);
    }
    copy = profiles_;
    kept = kept_profiles_;
    gen = nextGen("profiles.json");
  }
  saveProfiles(gen, copy, kept);
  applyHotkeys();
  return p;
}

common::Error Engine::DeleteProfile(const std::string& id) {
  std::vector<model::Profile> copy;
  std::vector<KeptProfile> kept;
  uint64_t gen = 0;
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    // From the back, so each kept entry's count of profiles before it is still right for the
    // removals before it.
    for (size_t i = profiles_.size(); i-- > 0;) {
      if (profiles_[i].ID != id) continue;
      profiles_.erase(profiles_.begin() + static_cast<std::ptrdiff_t>(i));
      RemovedUsableAt(kept_profiles_, i);
      removed = true;
    }
    if (removed) {
      copy = profiles_;
      kept = kept_profiles_;
      gen = nextGen("profiles.json");
    }
  }
  if (!removed) return common::Errorf("profile {}: {}", id, ErrNotFound);
  saveProfiles(gen, copy, kept);
  applyHotkeys();
  return {};
}

}  // namespace tapmill::core
