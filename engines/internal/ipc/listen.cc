#include "engines/internal/ipc/listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tapmill::ipc {

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::Close() {
  // shutdown, unlike close, wakes a thread blocked in accept on Linux.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Removes what an earlier run may have left at `path`: a socket or any other file (a symbolic
// link itself, never what it points to) or an empty directory. A directory with anything in it is
// never emptied. Returns 0 or the errno of the removal that failed (ENOENT counts as done).
int RemoveStale(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  int err = errno;
  if (err == EISDIR || err == EPERM) {  // EPERM: what POSIX gives for a directory
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
    err = errno;
    if (err == EEXIST) err = ENOTEMPTY;
  }
  return err;
}

}  // namespace

common::Result<Listener> Listen(const std::string& path) {
  // A failure to remove matters only when it keeps the socket from being bound; it is then the
  // clearer reason.
  const int remove_err = RemoveStale(path);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return common::Errorf("listen unix {}: {}", path, common::Error::FromErrno(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Errorf("listen unix {}: socket: {}", path, common::Error::FromErrno(errno));
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE && remove_err != 0) {
      return common::Errorf("listen unix {}: cannot remove what is at the path: {}", path,
                            common::Error::FromErrno(remove_err));
    }
    return common::Errorf("listen unix {}: bind: {}", path, common::Error::FromErrno(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return common::Errorf("listen unix {}: listen: {}", path, common::Error::FromErrno(err));
  }
  ::chmod(path.c_str(), 0666);  // any local user may connect; authentication decides the rest
  return Listener(fd, path);
}

std::optional<int> PeerPID(int fd) {
  if (fd < 0) return std::nullopt;
  struct sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  struct ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred) return std::nullopt;
  if (cred.pid <= 0) return std::nullopt;
  return static_cast<int>(cred.pid);
}

}  // namespace tapmill::ipc
