#include "engines/tapmill/core/recording_store.h"

#include <dirent.h>

#include <algorithm>

#include "common/text.h"
#include "engines/tapmill/core/store_errors.h"
#include "engines/tapmill/importer/dravle.h"
#include "engines/tapmill/importer/read_file.h"

namespace tapmill::core {
namespace {

constexpr int kMaxIDDraws = 64;

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string RecordingStore::PathOf(std::string_view id) const {
  return JoinPath(JoinPath(dir_ ? dir_->dir() : "", "recordings"), std::string(id) + std::string(kRecordingExt));
}

common::Result<std::string> RecordingStore::FreshID() {
  if (dir_ == nullptr) return NoDataFolder();
  for (int i = 0; i < kMaxIDDraws; ++i) {
    std::string id = NewID(now_());
    if (id == kCurrentRecordingID) continue;
    auto st = dir_->env()->Lstat(PathOf(id));
    if (!st.ok() && common::IsNotExist(st.error())) return id;
  }
  return common::Error::New("could not find an unused recording identifier");
}

common::Error RecordingStore::CheckReplace(const std::string& replace) {
  if (ValidID(replace) || replace == kCurrentRecordingID) return common::Newf("invalid id {}", common::Quote(replace));
  if (dir_ == nullptr) return NoDataFolder();
  auto st = dir_->env()->Lstat(PathOf(replace));
  if (st.ok()) return {};
  if (common::IsNotExist(st.error())) return common::Errorf("recording {}: {}", replace, ErrNotFound);
  return st.error();
}

common::Error RecordingStore::Write(const std::string& id, const model::Recording& r) {
  if (dir_ == nullptr) return NoDataFolder();
  const std::string path = PathOf(id);
  auto text = model::MarshalRecording(r, true);
  if (!text.ok()) return common::Newf("{} could not be written: {}", path, text.error().Message());
  if (common::Error err = dir_->WriteAtomic(path, *text)) {
    return common::Newf("{} could not be written: {}", path, common::IOCause(err));
  }
  return {};
}

std::string RecordingStore::CurrentName() {
  return "recordings/" + std::string(kCurrentRecordingID) + std::string(kRecordingExt);
}

common::Error RecordingStore::WriteCurrent(const model::Recording& r, uint64_t gen) {
  if (dir_ == nullptr) return {};
  auto text = model::MarshalRecording(r, true);
  if (!text.ok()) return text.error();
  return dir_->WriteGen(CurrentName(), gen, *text);
}

common::Result<model::Recording> RecordingStore::Load(const std::string& id) {
  if (dir_ == nullptr) return common::Errorf("recording {}: {}", id, ErrNotFound);
  // A saved recording is a data file: anything but a regular file in its place is refused.
  importer::ReadOptions o;
  o.regular_only = true;
  auto data = importer::ReadLimited(PathOf(id), kMaxImportBytes, o);
  if (!data.ok()) {
    if (common::IsNotExist(data.error())) return common::Errorf("recording {}: {}", id, ErrNotFound);
    return data.error();
  }
  if (data->size() > kMaxImportBytes) return common::Newf("recording {} is too large", id);
  auto rec = model::ParseRecording(*data);
  if (!rec.ok()) return rec.error();
  rec->ID = id;
  return rec;
}

std::vector<RecordingMeta> RecordingStore::List() {
  std::vector<RecordingMeta> out;
  if (dir_ == nullptr) return out;
  for (const std::string& name : FolderNames(JoinPath(dir_->dir(), "recordings"))) {
    if (!name.ends_with(kRecordingExt)) continue;
    const std::string id = name.substr(0, name.size() - kRecordingExt.size());
    if (id.empty() || id == kCurrentRecordingID || ValidID(id)) continue;
    auto rec = Load(id);
    if (!rec.ok()) continue;
    out.push_back(MetaOf(id, *rec));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return b.CreatedAt.Before(a.CreatedAt); });
  return out;
}

common::Error RecordingStore::Remove(const std::string& id) {
  if (dir_ == nullptr) return NoDataFolder();
  common::Error err = dir_->env()->Remove(PathOf(id));
  if (err && common::IsNotExist(err)) return common::Errorf("recording {}: {}", id, ErrNotFound);
  return err;
}

common::Result<ImportedRecording> ReadImport(const std::string& path, size_t limit) {
  auto data = importer::ReadLimited(path, limit);
  if (!data.ok()) return data.error();
  if (data->size() > limit) return common::Newf("{} is too large", BaseName(path));
  ImportedRecording out;
  auto rec = model::ParseRecording(*data);
  if (rec.ok()) {
    out.recording = std::move(*rec);
  } else {
    importer::DravleConversion conv = importer::ConvertDravle(*data);
    if (conv.Err) {
      // Only JSON of another format is worth the legacy converter's complaint; anything else
      // (not JSON at all) is best described by the recording parser.
      return common::Is(rec.error(), model::ErrNotRecording) ? conv.Err : rec.error();
    }
    out.recording = std::move(conv.Recording);
    out.warnings = std::move(conv.Warnings);
  }
  if (out.recording.Name.empty()) out.recording.Name = NameFromPath(path);
  out.recording.ID.clear();
  return out;
}

common::Error ExportTo(DataDir* dir, const model::Recording& r, const std::string& path) {
  auto text = model::MarshalRecording(r, true);
  if (!text.ok()) return text.error();
  const std::string target = ExportPath(path);
  if (dir != nullptr) return dir->WriteAtomic(target, *text);
  DataDir scratch("", nullptr, [] { return common::NowUTC(); }, {});
  return scratch.WriteAtomic(target, *text);
}

}  // namespace tapmill::core
