// Reading a whole file a user names, with a bound on what is read.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tapmill::importer {

// What a read accepts besides its size limit. The defaults suit a file the user names (a FIFO
// with a writer is read like a file); the engine's own data files ask for all three.
struct ReadOptions {
  // Anything but a regular file (a FIFO, a device, a directory, a socket) is refused before a
  // byte is read: "open %s: not a regular file".
  bool regular_only = false;
  // A final symbolic link is refused (the system's "too many levels of symbolic links") rather
  // than followed.
  bool no_follow = false;
  // A file longer than the limit is an error, "read %s: larger than %d bytes", instead of its first
  // limit + 1 bytes; a regular file is refused by its size before a byte is read.
  bool refuse_larger = false;
};

// Reads the file at `path`, but never more than limit + 1 bytes, whatever its stated size: a
// device such as /dev/zero or a pipe that never ends costs at most that much memory. A result
// longer than `limit` tells the caller the file is too large; refusing it is the caller's call
// (or ReadOptions::refuse_larger). The open never waits: not for a FIFO's writer, not for a
// device. Errors are the system's, as Go words them ("open /p: no such file or directory"), and
// "open %s: a named pipe that no process writes to" for a FIFO without a writer, which is never
// waited for.
common::Result<std::string> ReadLimited(const std::string& path, size_t limit, const ReadOptions& opts = {});

}  // namespace tapmill::importer
