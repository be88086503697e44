// The local socket of service mode: a Unix-domain stream socket any local user may connect to, and
// the process id of the peer on an accepted connection.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tapmill::ipc {

// A listening Unix-domain socket. Move-only; the destructor closes the descriptor.
// Close may be called from any thread while another thread accepts on fd().
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Stops accepting: a thread blocked in accept on fd() returns with an error at once. The
  // descriptor itself stays valid until destruction, so no other file can take its number while
  // an accept loop still uses it.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Removes whatever is at `path` (a socket left by an earlier run, any other file, or an empty
// directory; a directory with anything in it is left alone), listens on a Unix-domain stream
// socket bound to it and makes the socket file readable and writable by everybody (a failure
// there is ignored). Only the failure to listen is reported; when something at the path could not
// be removed, the error says so ("listen unix %s: cannot remove what is at the path: %v").
common::Result<Listener> Listen(const std::string& path);

// The process id of the peer of a connected Unix-domain socket, as the kernel recorded it when
// the connection was made; nullopt for any other descriptor, a failed query or an id of 0 or less.
std::optional<int> PeerPID(int fd);

}  // namespace tapmill::ipc
