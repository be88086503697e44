#include "engines/tapmill/core/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/text.h"

namespace tapmill::core {

const common::Error ErrFolderBusy = common::Error::New(
    "the app's engine has the data folder open, and its next settings change would replace the imported settings");

std::string NewID(const common::Time& now) {
  uint64_t t = static_cast<uint64_t>(now.UnixNano()) & 0xFFFFFFFFFFull;
  uint8_t b[2];
  RandomBytes(b, sizeof b);
  return fmt::format("{:x}{:02x}{:02x}", t, b[0], b[1]);
}

common::Error ValidID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (!ok) return common::Newf("invalid id {}", common::Quote(id));
  return {};
}

LockResult LockPath(const std::string& path, bool create, int64_t wait_ns) {
  LockResult out;
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    out.err = common::Error::Path("open", path, errno);
    return out;
  }
  int64_t deadline = common::MonoNowNs() + wait_ns;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.release = [fd] {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      };
      return out;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      out.err = common::Error::Path("flock", path, err);
      return out;
    }
    if (common::MonoNowNs() >= deadline) {
      ::close(fd);
      out.busy = true;
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

common::Error CheckPrivateDir(Env* env, const std::string& dir) {
  auto fi = env->Lstat(dir);
  if (!fi.ok()) return fi.error();
  if (!fi->is_dir()) return common::Newf("{} is not a directory", dir);
  if (fi->uid != ::geteuid()) return common::Newf("{} belongs to another user (uid {})", dir, fi->uid);
  if (fi->mode & 022) return common::Newf("{} can be written by other users (mode {:04o})", dir, fi->mode & 07777);
  return {};
}

namespace {

// Whether a user other than this one and root owns a file.
bool Foreign(uint32_t uid) { return uid != ::geteuid() && uid != 0; }

// A folder anyone may write to, with the sticky bit set, such as /tmp. It is the root of shared
// folders only when root or this user owns it: its owner may rename or replace anything in it.
bool SharedRoot(const FileInfo& fi) {
  return fi.is_dir() && (fi.mode & S_ISVTX) && (fi.mode & 0002) && !Foreign(fi.uid);
}

common::Error CheckBelowSharedRoot(Env* env, const std::string& dir);

// A symbolic link that stands for a folder of ours, at the data folder's place or between a
// shared root and it, is followed only when the user or root made it and it leads to a folder
// the user alone may change, with no folder open to others between that folder and a shared root
// above it: whoever may change the link decides where our files go. (The target is free of
// links, so this ends.)
common::Error CheckLinkedFolder(Env* env, const std::string& link, const FileInfo& fi) {
  if (Foreign(fi.uid)) return common::Newf("{} belongs to another user (uid {})", link, fi.uid);
  auto target = env->RealPath(link);
  if (!target.ok()) return target.error();
  if (common::Error e = CheckPrivateDir(env, *target)) return e;
  return CheckBelowSharedRoot(env, *target);
}

// When a shared root lies above `dir`, every folder between that root and `dir` must be private,
// or a link to such a folder. The folders above a link, up to the root, are among those checked.
common::Error CheckBelowSharedRoot(Env* env, const std::string& dir) {
  std::vector<std::pair<std::string, FileInfo>> between;
  for (std::string p = DirName(dir); p != "/" && p != "."; p = DirName(p)) {
    auto fi = env->Lstat(p);
    if (!fi.ok()) return {};
    if (SharedRoot(*fi)) {
      for (const auto& [b, b_fi] : between) {
        common::Error e = b_fi.is_symlink() ? CheckLinkedFolder(env, b, b_fi) : CheckPrivateDir(env, b);
        if (e) return e;
      }
      return {};
    }
    between.emplace_back(p, *fi);
  }
  return {};
}

}  // namespace

common::Error CheckDataFolder(Env* env, const std::string& dir) {
  auto fi = env->Lstat(dir);
  if (fi.ok() && fi->is_symlink()) {
    // The folders above the link are checked as well as the folder it leads to.
    if (common::Error e = CheckLinkedFolder(env, dir, *fi)) return e;
    return CheckBelowSharedRoot(env, dir);
  }
  if (common::Error e = CheckPrivateDir(env, dir)) return e;
  return CheckBelowSharedRoot(env, dir);
}

DataDir::DataDir(std::string dir, Env* env, std::function<common::Time()> now, common::Logger log)
    : dir_(std::move(dir)), env_(env ? env : DefaultEnv()), now_(std::move(now)), log_(std::move(log)) {}

common::Error DataDir::WriteAtomic(const std::string& path, std::string_view bytes) {
  std::string folder = DirName(path);
  if (common::Error e = env_->MkdirAll(folder, 0700)) return e;
  std::string tmp;
  auto f = env_->CreateTemp(folder, ".tmp-", &tmp);
  if (!f.ok()) return f.error();
  auto fail = [&](common::Error e) {
    (*f)->Close();
    env_->Remove(tmp);
    return e;
  };
  if (common::Error e = (*f)->Append(bytes)) return fail(e);
  // Durable before it becomes visible: after a crash the target holds the old or the new bytes,
  // never an empty or partial file.
  if (common::Error e = (*f)->Sync()) return fail(e);
  if (common::Error e = (*f)->Close()) return fail(e);
  if (common::Error e = env_->Rename(tmp, path)) {
    env_->Remove(tmp);
    return e;
  }
  // The rename itself must survive a crash too; a failure here leaves the new content in place
  // but not yet durable, which the caller hears about.
  return env_->SyncDir(folder);
}

int DataDir::RemoveAbandonedTemps(std::string_view folder) {
  const std::string dir = Path(folder);
  int removed = 0;
  for (const std::string& name : FolderNames(dir)) {
    constexpr std::string_view kPrefix = ".tmp-";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) continue;
    // Only names that CreateTemp makes: a file someone else put there is not ours to remove.
    if (name.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos) continue;
    auto r = env_->RemoveAbandonedTemp(JoinPath(dir, name));
    if (r.ok() && *r) removed++;
  }
  return removed;
}

DataDir::FileState& DataDir::State(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = files_[name];
  if (!slot) slot = std::make_unique<FileState>();
  return *slot;
}

uint64_t DataDir::NextGen(const std::string& name) {
  FileState& s = State(name);
  std::lock_guard lock(mu_);
  return ++s.issued;
}

common::Error DataDir::WriteGen(const std::string& name, uint64_t gen, std::string_view bytes, bool* skipped) {
  if (skipped) *skipped = false;
  {
    std::lock_guard lock(mu_);
    if (held_back_.count(name)) {
      return common::Newf("{}: not written: the unreadable file there could not be set aside", name);
    }
  }
  FileState& s = State(name);
  std::lock_guard wlock(s.write_mu);
  if (gen <= s.started) {
    // A newer snapshot is on disk or failed to get there; writing this one would move the file
    // backwards.
    if (skipped) *skipped = true;
    return {};
  }
  s.started = gen;
  return WriteAtomic(Path(name), bytes);
}

DataDir::ReadResult DataDir::Read(const std::string& name,
                                  const std::function<common::Error(const std::string&)>& decode, bool set_aside) {
  std::string path = Path(name);
  auto text = env_->ReadFile(path);
  common::Error err;
  if (!text.ok()) {
    if (common::IsNotExist(text.error())) return ReadResult::kMissing;
    err = text.error();
  } else {
    err = decode(*text);
    if (!err) return ReadResult::kOK;
  }
  if (!set_aside) {
    log_.Warnf("{}: {} (ignored)", name, err.Message());
    return ReadResult::kBad;
  }
  std::string aside = fmt::format("{}.corrupt-{}", name, now_().UnixNano());
  if (common::Error e = env_->Rename(path, Path(aside))) {
    {
      std::lock_guard lock(mu_);
      held_back_.insert(name);
    }
    log_.Warnf("{}: {} (ignored; it could not be set aside, so it will not be overwritten: {})", name,
               err.Message(), e.Message());
  } else {
    log_.Warnf("{}: {} (ignored; set aside as {})", name, err.Message(), aside);
  }
  return ReadResult::kBad;
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) out.emplace_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tapmill::core
