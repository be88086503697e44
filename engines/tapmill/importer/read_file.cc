#include "engines/tapmill/importer/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tapmill::importer {

common::Result<std::string> ReadLimited(const std::string& path, size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::Path("open", path, errno);

  std::string out;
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
  return out;
}

}  // namespace tapmill::importer
