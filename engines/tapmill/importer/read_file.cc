#include "engines/tapmill/importer/read_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tapmill::importer {

common::Result<std::string> ReadLimited(const std::string& path, size_t limit, const ReadOptions& opts) {
  // Opened without blocking: a FIFO that no process writes to would otherwise hold the open for
  // ever. Reads block again once the file is known (see below). A terminal never becomes ours.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (opts.no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::Path("open", path, errno);

  struct stat st{};
  const bool known = ::fstat(fd, &st) == 0;
  if (opts.regular_only && !(known && S_ISREG(st.st_mode))) {
    ::close(fd);
    return common::Newf("open {}: not a regular file", path);
  }
  const auto too_large = [&] { return common::Newf("read {}: larger than {} bytes", path, limit); };
  if (opts.refuse_larger && known && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return too_large();
  }
  const bool fifo = known && S_ISFIFO(st.st_mode);
  std::string out;
  if (fifo) {
    // Without a writer the first read ends at once; with one it finds data or EAGAIN, and the
    // rest of the file is read as from any other.
    char first[4096];
    ssize_t got;
    do {
      got = ::read(fd, first, sizeof first);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      ::close(fd);
      return common::Newf("open {}: a named pipe that no process writes to", path);
    }
    if (got < 0 && errno != EAGAIN) {
      const int err = errno;
      ::close(fd);
      return common::Error::Path("read", path, err);
    }
    if (got > 0) out.assign(first, static_cast<size_t>(got));
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  const size_t want = limit + 1;
  size_t chunk = 64 * 1024;
  for (;;) {
    if (out.size() >= want) break;
    const size_t n = std::min(chunk, want - out.size());
    const size_t at = out.size();
    out.resize(at + n);
    ssize_t got = ::read(fd, out.data() + at, n);
    if (got < 0) {
      const int err = errno;
      out.resize(at);
      if (err == EINTR) continue;
      ::close(fd);
      return common::Error::Path("read", path, err);
    }
    out.resize(at + static_cast<size_t>(got));
    if (got == 0) break;
    chunk = std::min<size_t>(chunk * 2, 8 << 20);
  }
  ::close(fd);
  if (out.size() > want) out.resize(want);
  if (opts.refuse_larger && out.size() > limit) return too_large();
  return out;
}

}  // namespace tapmill::importer
