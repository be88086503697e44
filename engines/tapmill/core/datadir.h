// The data folder: durable atomic writes with one generation counter per file, reading data
// files with corrupt ones set aside, identifiers of stored things, advisory file locks and the
// ownership check that keeps another local user from redirecting our writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/time.h"
#include "engines/tapmill/core/fs.h"

namespace tapmill::core {

// "the app's engine has the data folder open, and its next settings change would replace the
// imported settings"
extern const common::Error ErrFolderBusy;

// ---- identifiers ----

// A new identifier: the low 40 bits of `now` in ns as lower-case hex without leading zeros,
// then two random bytes as two hex digits each (5 to 14 characters).
std::string NewID(const common::Time& now);
// Whether `id` matches ^[A-Za-z0-9_-]{1,64}$ in full; else "invalid id %q".
common::Error ValidID(std::string_view id);

// ---- locks ----

struct LockResult {
  std::function<void()> release;  // set when the lock was taken; unlocks and closes
  bool busy = false;              // another holder kept it until the deadline
  common::Error err;              // the file could not be opened or locked
};

// Takes an exclusive flock on `path` (opened read-write, created with mode 0600 when `create`,
// never through a symbolic link, close-on-exec), trying every 5 ms until `wait_ns` has passed.
// The first try is always made. The lock file is never deleted.
LockResult LockPath(const std::string& path, bool create, int64_t wait_ns);

// ---- the folder ----

// Checks that `dir` is a real directory (not a symbolic link) owned by the effective user and
// not writable by group or others.
common::Error CheckPrivateDir(Env* env, const std::string& dir);

// Checks the data folder with CheckPrivateDir and, when it lies under a shared root (a folder
// anyone may write with the sticky bit set, such as /tmp, owned by root or the effective user),
// every folder between that root and it as well: another user could otherwise have made the
// product folder and swap ours out. A sticky open folder of another owner is no shared root but
// one of the folders between. A symbolic link, whether it is the data folder itself or one of the
// folders between, is followed when it belongs to the user or root and the folder it leads to
// passes these checks (private, and private up to a shared root above it); the folders above the
// link are checked as well.
common::Error CheckDataFolder(Env* env, const std::string& dir);

// One data folder. Safe for concurrent use. Writes of one file are serialised, and a write
// never replaces the file with an older snapshot than one already written or being written.
class DataDir {
 public:
  // `now` stamps the names of set-aside files; `log` gets the warnings of reading.
  DataDir(std::string dir, Env* env, std::function<common::Time()> now, common::Logger log);

  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }
  Env* env() const { return env_; }

  // Writes `bytes` to `path` so that a reader, and the file after a crash at any instant, holds
  // either the old or the new whole content: the folder is created (0700), the bytes go to a new
  // ".tmp-" file (0600) beside the target, which is synced, closed and renamed over the target;
  // then the folder is synced. On failure the temporary file is removed and the target is left
  // as it was. The temporary stays locked until the write is over, so RemoveAbandonedTemps never
  // takes it from under the write.
  common::Error WriteAtomic(const std::string& path, std::string_view bytes);

  // Removes the temporary files of atomic writes (".tmp-" and digits) in `folder`, relative to
  // the data folder ("" for the folder itself), whose writers have ended: a write cut short by
  // the end of its process leaves one behind, as large as the file it was writing. A temporary
  // that a live writer holds, in this process or in another engine's, is kept; so is everything
  // else, data files included. Answers how many were removed; failures only leave files behind.
  int RemoveAbandonedTemps(std::string_view folder);

  // A new generation of the data file `name`. Take it while holding the lock under which the
  // snapshot to be written was copied, so that generation order is snapshot order.
  uint64_t NextGen(const std::string& name);
  // Writes generation `gen` of `name` (relative to the folder) atomically, unless a newer
  // generation has already been written or attempted: then it is skipped (no error, *skipped
  // set). Holding back saves of a file that was unreadable and could not be set aside gives an
  // error.
  common::Error WriteGen(const std::string& name, uint64_t gen, std::string_view bytes, bool* skipped = nullptr);

  enum class ReadResult { kMissing, kOK, kBad };
  // Reads the data file `name` and hands its bytes to `decode`. A missing file is kMissing and
  // silent. A read error or a decoding error is kBad: it is logged as "<name>: <error> (ignored)"
  // and, when `set_aside`, whatever is at the path is renamed to "<name>.corrupt-<unix-ns>"
  // (named in the warning) so that no later save replaces it unseen. When it cannot be set
  // aside, saves of that file are held back until the process ends.
  ReadResult Read(const std::string& name, const std::function<common::Error(const std::string&)>& decode,
                  bool set_aside);

  // Reads `name` as JSON over a copy of `target` (members missing from the file keep their
  // values); `target` changes only when the whole file decodes.
  template <class T>
  ReadResult ReadJSON(const std::string& name, T& target, bool set_aside) {
    return Read(
        name,
        [&](const std::string& text) -> common::Error {
          T tmp = target;
          if (common::Error e = common::json::DecodeText(text, tmp)) return e;
          target = std::move(tmp);
          return {};
        },
        set_aside);
  }

 private:
  struct FileState {
    std::mutex write_mu;   // serialises the writes of this file
    uint64_t issued = 0;   // last generation handed out
    uint64_t started = 0;  // newest generation whose write began; guarded by write_mu
  };
  FileState& State(const std::string& name);

  const std::string dir_;
  Env* const env_;
  const std::function<common::Time()> now_;
  const common::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<FileState>> files_;  // guarded by mu_
  std::set<std::string> held_back_;                          // guarded by mu_
};

// Encodes a value as a data file: JSON indented by two spaces, no final line feed.
template <class T>
common::Result<std::string> EncodeDataFile(const T& v) {
  common::json::WriteOptions o;
  o.indent = 2;
  return common::json::EncodeText(v, o);
}

// The names in folder `dir` ("." and ".." included), in byte order; empty when it cannot be read.
std::vector<std::string> FolderNames(const std::string& dir);

}  // namespace tapmill::core
