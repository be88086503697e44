// The run history: one list of entries shared by every engine on the data folder through
// history.json, merged under history.json.lock.
#include <sys/stat.h>

#include <algorithm>

#include "common/text.h"

#include "engines/tapmill/core/engine.h"

namespace tapmill::core {

namespace {

constexpr size_t kHistoryMax = 500;
constexpr int64_t kLoadLockWait = 200'000'000;

void KeepNewest(std::vector<model::HistoryEntry>& list) {
  if (list.size() > kHistoryMax) list.erase(list.begin(), list.end() - kHistoryMax);
}

}  // namespace

std::pair<std::function<void()>, bool> Engine::lockHistory(bool create, int64_t wait_ns) {
  if (create) o_.FS->MkdirAll(o_.Dir, 0700);
  LockResult l = LockPath(dir_->Path("history.json.lock"), create, wait_ns);
  if (l.release) return {l.release, true};
  // No engine has used the lock yet.
  if (!create && common::IsNotExist(l.err)) return {[] {}, true};
  if (create) {
    std::string why = l.busy ? "another engine kept it for " + common::FormatDuration(wait_ns) : l.err.Message();
    log_.Warnf("run history: added without its lock ({})", why);
  }
  return {[] {}, false};
}

common::Result<std::vector<model::HistoryEntry>> Engine::readHistory(FileIdentity* id, bool* decode_error) {
  *decode_error = false;
  std::string path = dir_->Path("history.json");
  auto fi = o_.FS->Lstat(path);
  if (!fi.ok()) return fi.error();
  auto text = o_.FS->ReadFile(path);
  if (!text.ok()) return text.error();
  std::vector<model::HistoryEntry> list;
  if (common::Error e = common::json::DecodeText(*text, list)) {
    *decode_error = true;
    return e;
  }
  if (id) *id = FileIdentity{fi->dev, fi->ino, fi->size, fi->mtime_ns};
  return list;
}

std::optional<Engine::FileIdentity> Engine::writeHistory(const std::vector<model::HistoryEntry>& list,
                                                         bool* written) {
  *written = false;
  auto text = EncodeDataFile(list);
  common::Error err = text.error();
  std::string path = dir_->Path("history.json");
  if (!err) err = dir_->WriteAtomic(path, *text);
  if (err) {
    log_.Errorf("save history.json: {}", err.Message());
    // The rename happened when the target now holds exactly these bytes: the entries are in the
    // file and must not be written a second time.
    if (text.ok()) {
      auto now = o_.FS->ReadFile(path);
      *written = now.ok() && *now == *text;
    }
    if (!*written) return std::nullopt;
  }
  *written = true;
  auto fi = o_.FS->Lstat(path);
  if (!fi.ok()) return std::nullopt;
  return FileIdentity{fi->dev, fi->ino, fi->size, fi->mtime_ns};
}

void Engine::addHistory(const model::HistoryEntry& entry) {
  std::lock_guard hist(hist_mu_);
  {
    std::lock_guard lock(mu_);
    last_run_ = entry;
    if (!dir_) {
      history_.push_back(entry);
      KeepNewest(history_);
      return;
    }
    hist_pending_.push_back(entry);
  }
  auto [release, locked] = lockHistory(true, o_.HistoryLockWaitNs);
  bool decode_error = false;
  FileIdentity read_id;
  auto file = readHistory(&read_id, &decode_error);
  bool missing = !file.ok() && common::IsNotExist(file.error());
  if (!file.ok() && !missing && !decode_error) {
    // The shared file exists but could not be read: writing now would replace entries this
    // engine never saw. The entry stays pending for the next add.
    log_.Warnf("history.json: {} (not written; the entries stay pending)", file.error().Message());
    std::lock_guard lock(mu_);
    history_.push_back(entry);
    KeepNewest(history_);
    release();
    return;
  }
  std::vector<model::HistoryEntry> merged;
  {
    std::lock_guard lock(mu_);
    if (decode_error) {
      // This engine's list already holds its pending entries (but not this one yet).
      merged = history_;
      merged.push_back(entry);
    } else {
      merged = file.ok() ? std::move(*file) : std::vector<model::HistoryEntry>{};
      merged.insert(merged.end(), hist_pending_.begin(), hist_pending_.end());
    }
  }
  if (decode_error) {
    // Keep the damaged file beside the new one instead of losing it.
    std::string aside = fmt::format("history.json.corrupt-{}", o_.Now().UnixNano());
    common::Error moved = o_.FS->Rename(dir_->Path("history.json"), dir_->Path(aside));
    log_.Warnf("history.json: {} (written again from this engine's list{})", file.error().Message(),
               moved.ok() ? "; the old file was set aside as " + aside : std::string());
  }
  KeepNewest(merged);
  bool written = false;
  std::optional<FileIdentity> id = writeHistory(merged, &written);
  {
    std::lock_guard lock(mu_);
    history_ = merged;
    hist_seen_ = id;
    if (written) hist_pending_.clear();
  }
  release();
}

void Engine::flushHistory() {
  if (!dir_) return;
  {
    std::lock_guard lock(mu_);
    if (hist_pending_.empty()) return;
  }
  std::lock_guard hist(hist_mu_);
  auto [release, locked] = lockHistory(true, o_.HistoryLockWaitNs);
  bool decode_error = false;
  FileIdentity read_id;
  auto file = readHistory(&read_id, &decode_error);
  bool missing = !file.ok() && common::IsNotExist(file.error());
  if (!file.ok() && !missing) {
    // Not readable or not decodable: leave the shared file to the next engine that adds.
    log_.Warnf("history.json: {} ({} pending entries not written)", file.error().Message(), hist_pending_.size());
    release();
    return;
  }
  std::vector<model::HistoryEntry> merged = file.ok() ? std::move(*file) : std::vector<model::HistoryEntry>{};
  {
    std::lock_guard lock(mu_);
    merged.insert(merged.end(), hist_pending_.begin(), hist_pending_.end());
  }
  KeepNewest(merged);
  bool written = false;
  std::optional<FileIdentity> id = writeHistory(merged, &written);
  {
    std::lock_guard lock(mu_);
    if (written) {
      hist_pending_.clear();
      history_ = merged;
      hist_seen_ = id;
    }
  }
  release();
}

void Engine::refreshHistory() {
  if (!dir_) return;
  std::unique_lock hist(hist_mu_, std::try_to_lock);
  if (!hist.owns_lock()) return;
  auto fi = o_.FS->Lstat(dir_->Path("history.json"));
  if (!fi.ok()) return;
  {
    std::lock_guard lock(mu_);
    if (hist_seen_ && hist_seen_->dev == fi->dev && hist_seen_->ino == fi->ino && hist_seen_->size == fi->size &&
        hist_seen_->mtime_ns == fi->mtime_ns) {
      return;
    }
  }
  auto [release, locked] = lockHistory(false, 0);
  if (!locked) return;
  bool decode_error = false;
  FileIdentity id;
  auto file = readHistory(&id, &decode_error);
  if (file.ok()) {
    std::lock_guard lock(mu_);
    history_ = std::move(*file);
    history_.insert(history_.end(), hist_pending_.begin(), hist_pending_.end());
    KeepNewest(history_);
    hist_seen_ = id;
  }
  release();
}

std::vector<model::HistoryEntry> Engine::History(int limit) {
  refreshHistory();
  std::lock_guard lock(mu_);
  std::vector<model::HistoryEntry> out;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(*it);
  }
  return out;
}

std::pair<model::HistoryEntry, bool> Engine::LastRun() {
  std::lock_guard lock(mu_);
  if (!last_run_) return {model::HistoryEntry{}, false};
  return {*last_run_, true};
}

void Engine::ClearHistory() {
  std::lock_guard hist(hist_mu_);
  {
    std::lock_guard lock(mu_);
    history_.clear();
    hist_pending_.clear();
  }
  if (!writable()) return;
  auto [release, locked] = lockHistory(true, o_.HistoryLockWaitNs);
  bool written = false;
  std::optional<FileIdentity> id = writeHistory({}, &written);
  {
    std::lock_guard lock(mu_);
    hist_seen_ = id;
  }
  release();
}

void Engine::loadHistory() {
  auto [release, locked] = lockHistory(false, kLoadLockWait);
  bool decode_error = false;
  FileIdentity id;
  auto file = readHistory(&id, &decode_error);
  if (file.ok()) {
    history_ = std::move(*file);
    hist_seen_ = id;
  } else if (!common::IsNotExist(file.error())) {
    log_.Warnf("history.json: {} (ignored)", file.error().Message());
  }
  release();
}

}  // namespace tapmill::core
