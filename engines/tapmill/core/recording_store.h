// The saved recordings in the data folder's recordings/ folder, one "<id>.tapreel" each, and the
// files a user imports or exports. The engine keeps the working recording and its lock; this
// class only reads and writes files, holds no state and may be used from any task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "engines/tapmill/core/datadir.h"
#include "engines/tapmill/core/recording_files.h"
#include "engines/tapmill/model/recording.h"

namespace tapmill::core {

class RecordingStore {
 public:
  // `dir` may be null (an engine without a data folder): then nothing is read or written.
  RecordingStore(DataDir* dir, std::function<common::Time()> now) : dir_(dir), now_(std::move(now)) {}

  bool HasDir() const { return dir_ != nullptr; }
  std::string PathOf(std::string_view id) const;
  // A new identifier that names no existing file.
  common::Result<std::string> FreshID();
  // Whether `replace` may be overwritten: a valid identifier other than "current" ("invalid id
  // %q") whose file exists ("recording %s: not found"; other status errors as they are).
  common::Error CheckReplace(const std::string& replace);
  // Writes `r` to recordings/<id>.tapreel: "%s could not be written: %v" with the full path and
  // the bare cause.
  common::Error Write(const std::string& id, const model::Recording& r);
  // Reads and parses a saved recording (id already checked): "recording %s: not found" without a
  // data folder or file, the read's or the parser's error; the answer carries `id`.
  common::Result<model::Recording> Load(const std::string& id);
  // Every saved recording that loads, newest first (users not filled in).
  std::vector<RecordingMeta> List();
  // Removes recordings/<id>.tapreel: "recording %s: not found" when it does not exist, else the
  // removal's error; "no data folder" without one.
  common::Error Remove(const std::string& id);
  // The working recording's file, relative to the data folder (recordings/current.tapreel).
  static std::string CurrentName();
  // Writes generation `gen` (DataDir::NextGen of CurrentName, taken with the snapshot `r`) of
  // the working recording's file. A slow write of a large recording that finishes after the
  // write of a newer one is skipped, so the file never goes back to an older recording.
  common::Error WriteCurrent(const model::Recording& r, uint64_t gen);

 private:
  DataDir* const dir_;
  const std::function<common::Time()> now_;
};

struct ImportedRecording {
  model::Recording recording;  // named after the file when it had no name; no identifier
  std::vector<std::string> warnings;
};

// Reads a recording file a user names (at most 512 MiB: "%s is too large" with the file's name),
// as a recording or else as a legacy recording; when neither reads, the legacy converter's error
// if the bytes were JSON of another format, else the parser's error. Never reads more than
// `limit` + 1 bytes, whatever size the file reports (a FIFO or a device never ends).
common::Result<ImportedRecording> ReadImport(const std::string& path, size_t limit = kMaxImportBytes);

// Writes `r` as a recording file to `path` (".tapreel" appended unless it ends so in any letter
// case), atomically: the folder is created (0700), the file ends with mode 0600.
common::Error ExportTo(DataDir* dir, const model::Recording& r, const std::string& path);

}  // namespace tapmill::core
