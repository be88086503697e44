// Reading a whole file a user names, with a bound on what is read.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace tapmill::importer {

// Reads the file at `path`, but never more than limit + 1 bytes, whatever its stated size: a
// device such as /dev/zero or a pipe that never ends costs at most that much memory. A result
// longer than `limit` tells the caller the file is too large; refusing it is the caller's call.
// Errors are the system's, as Go words them ("open /p: no such file or directory"), and "open %s:
// a named pipe that no process writes to" for a FIFO without a writer, which is never waited for.
common::Result<std::string> ReadLimited(const std::string& path, size_t limit);

}  // namespace tapmill::importer
