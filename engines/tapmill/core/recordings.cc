// The recordings store: the working recording, saved recordings, import and export.
#include "common/text.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/store_errors.h"

namespace tapmill::core {

model::Recording Engine::CurrentRecording() {
  std::lock_guard lock(mu_);
  return current_;
}

common::Result<model::Recording> Engine::SetCurrentRecording(model::Recording r) {
  if (r.Events && r.Events->size() > model::kMaxRecEvents) return common::Error::New("too many events");
  if (common::Error err = r.Normalize()) return err;
  if (r.CreatedAt.IsZero()) r.CreatedAt = o_.Now().UTC();
  {
    std::lock_guard lock(mu_);
    if (rec_) return common::Error::New("stop recording first");
    current_ = r;
  }
  flushCurrent();
  return r;
}

void Engine::flushCurrent() {
  if (!writable()) return;
  model::Recording copy;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    copy = current_;
    gen = nextGen(RecordingStore::CurrentName());
  }
  if (common::Error err = recs_->WriteCurrent(copy, gen)) log_.Errorf("save {}", err.Message());
}

common::Result<RecordingMeta> Engine::SaveRecording(const std::string& name, const std::string& replace) {
  model::Recording r = CurrentRecording();
  const std::string trimmed(common::TrimSpace(name));
  if (!trimmed.empty()) r.Name = trimmed;
  if (r.Name.empty()) r.Name = DefaultRecordingName(o_.Now());
  if (!dir_) return NoDataFolder();
  if (o_.ReadOnly) return ErrReadOnly;
  std::string id;
  if (!replace.empty()) {
    if (common::Error err = recs_->CheckReplace(replace)) return err;
    id = replace;
  } else {
    auto fresh = recs_->FreshID();
    if (!fresh.ok()) return fresh.error();
    id = *fresh;
  }
  r.ID = id;
  if (common::Error err = recs_->Write(id, r)) return err;
  {
    std::lock_guard lock(mu_);
    current_.ID = r.ID;
    current_.Name = r.Name;
  }
  flushCurrent();
  return MetaOf(id, r);
}

common::Result<model::Recording> Engine::LoadRecording(const std::string& id) {
  if (id.empty() || id == kCurrentRecordingID) return CurrentRecording();
  if (common::Error err = ValidID(id)) return err;
  return recs_->Load(id);
}

std::vector<RecordingMeta> Engine::Recordings() {
  std::vector<RecordingMeta> list = recs_->List();
  if (list.empty()) return list;
  std::lock_guard lock(mu_);
  for (RecordingMeta& m : list) m.UsedBy = RecordingUsers(profiles_, macros_, m.ID);
  return list;
}

common::Error Engine::DeleteRecording(const std::string& id) {
  if (ValidID(id) || id == kCurrentRecordingID) return common::Newf("invalid id {}", common::Quote(id));
  if (o_.ReadOnly) return ErrReadOnly;
  if (!dir_) return NoDataFolder();
  bool cleared = false;
  common::Error err;
  {
    std::lock_guard lock(mu_);
    std::vector<RecordingUser> users = RecordingUsers(profiles_, macros_, id);
    if (!users.empty()) {
      return common::Errorf("recording {} {}: {} {} it", id, ErrInUse, UsersText(users),
                            users.size() == 1 ? "plays" : "play");
    }
    // Removed under the lock, so no profile or macro can start playing it in between.
    err = recs_->Remove(id);
    if (!err && current_.ID == id) {
      current_.ID.clear();
      cleared = true;
    }
  }
  if (cleared) flushCurrent();
  return err;
}

common::Result<ImportedRecording> Engine::ImportRecording(const std::string& path) {
  auto in = ReadImport(path);
  if (!in.ok()) return in.error();
  auto set = SetCurrentRecording(std::move(in->recording));
  if (!set.ok()) return set.error();
  return ImportedRecording{std::move(*set), std::move(in->warnings)};
}

common::Error Engine::ExportRecording(const std::string& id, const std::string& path) {
  auto r = LoadRecording(id);
  if (!r.ok()) return r.error();
  return ExportTo(dir_.get(), *r, path);
}

}  // namespace tapmill::core
