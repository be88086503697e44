// Legacy settings import into the engine.
#include "engines/tapmill/core/corvel_import.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/recording_store.h"

namespace tapmill::core {

common::Result<importer::CorvelPrefs> Engine::ImportCorvel(const std::string& path, bool apply) {
  const std::string file = path.empty() ? importer::CorvelPrefsPath() : path;
  auto prefs = importer::ReadCorvelPrefs(file);
  if (!prefs.ok() || !apply) return prefs;

  std::lock_guard settings_lock(settings_mu_);  // one settings change at a time
  model::EngineSettings base = Settings();
  std::function<void()> unlock = [] {};
  if (o_.ReadOnly && dir_) {
    // A command-line engine writes only while the app's engine is not on the folder: its next
    // settings change would replace the imported settings.
    if (common::Error err = o_.FS->MkdirAll(dir_->dir(), 0700)) return err;
    LockResult l = LockPath(dir_->Path("engine.lock"), true, 1'000'000'000);
    if (l.busy) return ErrFolderBusy;
    if (!l.release) return common::Errorf("the data folder's lock: {}", l.err);
    unlock = l.release;
    base = readSettings();
  }
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlock_at_end{unlock};

  model::EngineSettings next = ApplyCorvelPrefs(std::move(base), *prefs);
  if (dir_) {
    const std::string target = dir_->Path("settings.json");
    auto text = EncodeDataFile(next);
    if (!text.ok()) return common::Newf("{} could not be written: {}", target, text.error().Message());
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      gen = dir_->NextGen("settings.json");
    }
    if (common::Error err = dir_->WriteGen("settings.json", gen, *text)) {
      return common::Newf("{} could not be written: {}", target, common::IOCause(err));
    }
  }
  {
    std::lock_guard lock(mu_);
    settings_ = std::move(next);
  }
  applyHotkeys();
  return prefs;
}

}  // namespace tapmill::core
