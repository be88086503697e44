// The file-system seam under the data folder, in the style of an OS environment object: one
// abstract class for every file operation the data folder uses, the POSIX implementation, and a
// forwarding wrapper that tests override to inject failures (a refused mkdir, a short write,
// ENOSPC, a failed fsync, close or rename).
//
// Every descriptor is opened close-on-exec, so a child process (the input helper) never inherits
// a data file or a lock. Errors read as Go's path errors ("open /d/x: permission denied").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tapmill::core {

// The largest data file read: as large as the largest working recording.
inline constexpr size_t kMaxDataFileBytes = 536'870'912;

// A file being written. Owned by one task; not safe for concurrent use.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` (retrying short writes); an error leaves an unknown prefix written.
  virtual common::Error Append(std::string_view data) = 0;
  // Forces the written bytes to the disk.
  virtual common::Error Sync() = 0;
  // Closes the descriptor; later calls do nothing. The destructor closes an open file.
  virtual common::Error Close() = 0;
};

// What a file is: device, inode, size, modification time, owner and mode.
struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
};

// Safe for concurrent use.
class Env {
 public:
  virtual ~Env() = default;
  // Creates `dir` and its missing parents with `mode`; an existing directory is no error.
  virtual common::Error MkdirAll(const std::string& dir, mode_t mode) = 0;
  // Creates a new file in `dir` named `prefix` and a random decimal suffix, exclusively, mode
  // 0600. `*path` receives its full path. The returned object holds an exclusive advisory lock
  // (flock) on the file for as long as it lives, also after Close: that lock is what tells
  // RemoveAbandonedTemp that the writer is still at work. A process that ends, however it ends,
  // drops the lock with its descriptors.
  virtual common::Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                                   std::string* path) = 0;
  // Removes the temporary file `path` made by CreateTemp once its writer has gone: true when it
  // was removed. False, without an error, when a live writer still holds it (in this process or
  // another), when nothing is there, or when what is there is not a regular file. Safe against a
  // writer that is creating a file of that name at the same moment.
  virtual common::Result<bool> RemoveAbandonedTemp(const std::string& path) = 0;
  // Replaces `to` with `from` in one step.
  virtual common::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual common::Error Remove(const std::string& path) = 0;
  // Forces a directory's entries (a rename into it) to the disk.
  virtual common::Error SyncDir(const std::string& dir) = 0;
  // The whole content of a regular file of at most kMaxDataFileBytes, read without ever waiting
  // for a FIFO's writer or a device. Anything else is an error: "open %s: not a regular file",
  // "read %s: larger than %d bytes". A missing file gives an error that IsNotExist recognises.
  virtual common::Result<std::string> ReadFile(const std::string& path) = 0;
  // File status without following a final symbolic link.
  virtual common::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The absolute path with every symbolic link, "." and ".." resolved; the target must exist.
  virtual common::Result<std::string> RealPath(const std::string& path) = 0;
};

// The process's POSIX environment. Never destroyed.
Env* DefaultEnv();

// Forwards every call to another Env; tests derive from it and override what they break.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }
  common::Error MkdirAll(const std::string& dir, mode_t mode) override { return target_->MkdirAll(dir, mode); }
  common::Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                           std::string* path) override {
    return target_->CreateTemp(dir, prefix, path);
  }
  common::Result<bool> RemoveAbandonedTemp(const std::string& path) override {
    return target_->RemoveAbandonedTemp(path);
  }
  common::Error Rename(const std::string& from, const std::string& to) override { return target_->Rename(from, to); }
  common::Error Remove(const std::string& path) override { return target_->Remove(path); }
  common::Error SyncDir(const std::string& dir) override { return target_->SyncDir(dir); }
  common::Result<std::string> ReadFile(const std::string& path) override { return target_->ReadFile(path); }
  common::Result<FileInfo> Lstat(const std::string& path) override { return target_->Lstat(path); }
  common::Result<std::string> RealPath(const std::string& path) override { return target_->RealPath(path); }

 private:
  Env* target_;
};

// path.Join of two elements ("a" + "b" -> "a/b").
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path ("/d/x.json" -> "/d"; "x" -> ".").
std::string DirName(std::string_view path);

// Cryptographically random bytes (getrandom); aborts only if the kernel cannot supply them.
void RandomBytes(void* out, size_t n);

}  // namespace tapmill::core
