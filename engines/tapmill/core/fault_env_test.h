// A file system that breaks one chosen operation, for the data-folder tests.
#pragma once

#include <atomic>
#include <string>

#include "engines/tapmill/core/fs.h"

namespace tapmill::core::testing {

enum class Fault { kNone, kMkdir, kCreate, kWrite, kShortWrite, kNoSpace, kSync, kClose, kRename, kSyncDir };

inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kMkdir: return "mkdir";
    case Fault::kCreate: return "create";
    case Fault::kWrite: return "write";
    case Fault::kShortWrite: return "short-write";
    case Fault::kNoSpace: return "enospc";
    case Fault::kSync: return "fsync";
    case Fault::kClose: return "close";
    case Fault::kRename: return "rename";
    case Fault::kSyncDir: return "fsync-dir";
  }
  return "?";
}

class FaultEnv : public EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(DefaultEnv()) {}
  std::atomic<Fault> fault{Fault::kNone};

  common::Error MkdirAll(const std::string& dir, mode_t mode) override {
    if (fault == Fault::kMkdir) return common::Error::Path("mkdir", dir, EACCES);
    return EnvWrapper::MkdirAll(dir, mode);
  }
  common::Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                           std::string* path) override {
    if (fault == Fault::kCreate) return common::Error::Path("open", dir + "/.tmp-x", EACCES);
    auto f = EnvWrapper::CreateTemp(dir, prefix, path);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(new File(std::move(*f), this, *path));
  }
  common::Error Rename(const std::string& from, const std::string& to) override {
    if (fault == Fault::kRename) return common::Error::Link("rename", from, to, EXDEV);
    return EnvWrapper::Rename(from, to);
  }
  common::Error SyncDir(const std::string& dir) override {
    if (fault == Fault::kSyncDir) return common::Error::Path("sync", dir, EIO);
    return EnvWrapper::SyncDir(dir);
  }

 private:
  class File : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, FaultEnv* env, std::string path)
        : f_(std::move(f)), env_(env), path_(std::move(path)) {}
    common::Error Append(std::string_view data) override {
      switch (env_->fault.load()) {
        case Fault::kWrite:
          return common::Error::Path("write", path_, EIO);
        case Fault::kShortWrite:
          // Part of the data reaches the file before the disk fills up.
          f_->Append(data.substr(0, data.size() / 2));
          return common::Error::Path("write", path_, ENOSPC);
        case Fault::kNoSpace:
          return common::Error::Path("write", path_, ENOSPC);
        default:
          return f_->Append(data);
      }
    }
    common::Error Sync() override {
      if (env_->fault == Fault::kSync) return common::Error::Path("sync", path_, EIO);
      return f_->Sync();
    }
    common::Error Close() override {
      common::Error e = f_->Close();
      if (env_->fault == Fault::kClose) return common::Error::Path("close", path_, EIO);
      return e;
    }

   private:
    std::unique_ptr<WritableFile> f_;
    FaultEnv* env_;
    std::string path_;
  };
};

}  // namespace tapmill::core::testing
