#include "engines/tapmill/core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "engines/tapmill/importer/read_file.h"

namespace tapmill::core {

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();  // no entropy source: nothing sound can be done
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

// What taking a new temporary file's lock found.
enum class TempLock { kHeld, kLost, kUnsupported };

// Locks the temporary file `path` just created as `fd`. A sweep of abandoned temporaries may have
// opened and locked the name between the creation and this lock (kLost: it removes the file, so
// the writer draws another name), or locked, removed and let go of it already, which leaves the
// writer a file without a name: the lock counts only while the name still leads to this file.
TempLock LockNewTemp(int fd, const std::string& path) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A file system without flock: a sweep cannot lock the file either, so it never removes it.
    return errno == EWOULDBLOCK ? TempLock::kLost : TempLock::kUnsupported;
  }
  struct stat mine, named;
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
      mine.st_ino != named.st_ino) {
    return TempLock::kLost;
  }
  return TempLock::kHeld;
}

class PosixWritableFile final : public WritableFile {
 public:
  // `lock_fd` shares `fd`'s open file and so its lock; it stays open after Close, until the
  // object dies, so the temporary stays locked through its rename.
  PosixWritableFile(int fd, int lock_fd, std::string path) : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  common::Error Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Error::Path("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  common::Error Sync() override {
    if (::fsync(fd_) != 0) return common::Error::Path("sync", path_, errno);
    return {};
  }
  common::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // Linux closes the descriptor even when close reports an error: never retry it.
    if (::close(fd) != 0 && errno != EINTR) return common::Error::Path("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  int lock_fd_;
  std::string path_;
};

class PosixEnv final : public Env {
 public:
  common::Error MkdirAll(const std::string& dir, mode_t mode) override {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return common::Error::Path("mkdir", dir, ENOTDIR);
    }
    std::string parent = DirName(dir);
    if (parent != dir && parent != "." && parent != "/") {
      if (common::Error e = MkdirAll(parent, mode)) return e;
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
      int err = errno;
      // Another task may have made it in between.
      if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return common::Error::Path("mkdir", dir, err);
    }
    return {};
  }

  common::Result<std::unique_ptr<WritableFile>> CreateTemp(const std::string& dir, std::string_view prefix,
                                                           std::string* path) override {
    for (int attempt = 0; attempt < 10000; attempt++) {
      uint32_t r;
      RandomBytes(&r, sizeof r);
      std::string p = JoinPath(dir, std::string(prefix) + std::to_string(r));
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno != EEXIST) return common::Error::Path("open", p, errno);
        continue;
      }
      if (LockNewTemp(fd, p) == TempLock::kLost) {
        ::close(fd);
        continue;
      }
      int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock_fd < 0) {
        int err = errno;
        ::unlink(p.c_str());
        ::close(fd);
        return common::Error::Path("open", p, err);
      }
      *path = p;
      return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, lock_fd, p));
    }
    return common::Error::Path("open", JoinPath(dir, std::string(prefix) + "*"), EEXIST);
  }

  common::Result<bool> RemoveAbandonedTemp(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT || err == ELOOP) return false;  // gone, or a link: never ours to remove
      return common::Error::Path("open", path, err);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return common::Error::Path("stat", path, errno);
    if (!S_ISREG(opened.st_mode)) return false;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return false;  // its writer is still at work
      return common::Error::Path("flock", path, errno);
    }
    // The lock is ours: no writer holds this file. The name must still lead to it (a finished
    // write renamed it over its target in the meantime, or a new writer drew the same name).
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      return false;
    }
    // Removed while locked, so that a writer who created the name meanwhile finds it gone.
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return false;
      return common::Error::Path("remove", path, errno);
    }
    return true;
  }

  common::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return common::Error::Link("rename", from, to, errno);
    }
    return {};
  }

  common::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return common::Error::Path("remove", path, errno);
    return {};
  }

  common::Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return common::Error::Path("open", dir, errno);
    common::Error out;
    if (::fsync(fd) != 0) out = common::Error::Path("sync", dir, errno);
    ::close(fd);
    return out;
  }

  common::Result<std::string> ReadFile(const std::string& path) override {
    // A FIFO, a device or a huge file put in a data file's place must neither hang the engine
    // nor exhaust its memory: such a file reads as an error, as a damaged one does.
    importer::ReadOptions o;
    o.regular_only = true;
    o.refuse_larger = true;
    return importer::ReadLimited(path, kMaxDataFileBytes, o);
  }

  common::Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return common::Error::Path("lstat", path, errno);
    FileInfo fi;
    fi.dev = st.st_dev;
    fi.ino = st.st_ino;
    fi.size = st.st_size;
    fi.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    fi.uid = st.st_uid;
    fi.mode = st.st_mode;
    return fi;
  }

  common::Result<std::string> RealPath(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return common::Error::Path("realpath", path, errno);
    std::string out(resolved);
    ::free(resolved);
    return out;
  }
};

}  // namespace

Env* DefaultEnv() {
  static Env* env = new PosixEnv;
  return env;
}

}  // namespace tapmill::core
