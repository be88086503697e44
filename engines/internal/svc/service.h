// Installing, stopping, querying, retiring and removing the engine as a system service, with its
// token file and log.
//
// Files, all named after the spec's label below the host's root: the program copy
// (Library/PrivilegedHelperTools/<label>, 0755), the job (Library/LaunchDaemons/<label>.plist,
// 0644), the service's folder (Library/Application Support/<label>, 0755) holding the token
// (0600, owned by the app's user and group 0) and the app record, the log (Library/Logs/<label>.log,
// 0640, root and the admin group) and the socket (var/run/<label>.sock).
//
// The token is a bearer secret: it is never logged or printed by anything here, and it is written
// to a fresh O_EXCL file that is chmod-ed and chown-ed through its own descriptor before the token
// is written, synced and renamed into place.
//
// None of these operations runs concurrently with another of them (one service verb per process);
// ReadToken may be called from any thread at any time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "engines/internal/svc/host.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::svc {

// "administrator rights are required": the effective user is not 0.
extern const common::Error ErrNotAdmin;

// The user id given to `install --user`: decimal digits only, at most 4294967294 (the all-ones id
// means "no change" to chown). Anything else: "--user must be a numeric uid on macOS, got %q".
common::Result<uid_t> ParseUser(std::string_view text);

// Installs and starts the service for the app's user `user`. Stops at the first failing step;
// what earlier steps did stays.
common::Error Install(const Host& host, std::string_view user, const Spec& spec);
// Unloads the job and removes the job, program copy, socket, token and app record (missing files
// are fine); with `purge` the service's folder too.
common::Error Uninstall(const Host& host, bool purge, const Spec& spec);
// Removes the same files as Uninstall without purge, then unloads the job; its failure is
// "launchctl bootout: %v: %s".
common::Error Retire(const Host& host, const Spec& spec);
// Unloads the job; the job file stays.
common::Error Stop(const Host& host, const Spec& spec);

struct QueryResult {
  bool installed = false;
  bool running = false;
  std::string binary;
};
QueryResult Query(const Host& host, const Spec& spec);

// Creates the service's folder (0755) when missing; an existing folder keeps its mode. The
// warning text is always empty here.
common::Result<std::string> PrepareDataDir(const Host& host, const Spec& spec);

// As root, creates or secures the service log (secureLog). There is no stream to return: the
// service's standard output and error are the log's business of the service manager.
common::Error LogWriter(const Host& host, const Spec& spec);

// Runs `body` with a context that the first SIGINT or SIGTERM cancels, and SIGHUP too unless it
// was ignored when this was called; further signals are absorbed while `body` runs. The signals
// get their earlier dispositions back before this returns. One call at a time per process.
common::Error RunUntilSignal(const std::function<common::Error(const common::StopSignal& ctx)>& body);

std::string TokenPath(const Host& host, const Spec& spec);
// The token file's content without surrounding white space; empty when it cannot be read.
std::string ReadToken(const Host& host, const Spec& spec);
// 32 random bytes as 64 lower-case hex digits. A failing random source ends the process.
std::string NewToken();

// The group id of "admin" in the group database; 80 when there is none.
gid_t AdminGID();

// The job's property list.
std::string Plist(const Host& host, const Spec& spec);
// "&", "<", ">" and '"' as entities, in one pass; an apostrophe stays.
std::string XmlEscape(std::string_view s);

namespace internal {
// A new token in a fresh ".token-<random>" file beside `path`: mode 0600 and owner uid:gid set on
// the descriptor, token and newline written and synced, renamed over `path`, folder synced.
// Failure: "write the token: %w"; the temporary file is removed.
common::Error WriteTokenFile(const std::string& path, uid_t uid, gid_t gid);
// Copies `src` to `dst` through "<dst>.new", created with O_EXCL after a stale one is removed.
common::Error CopyFile(const std::string& src, const std::string& dst, mode_t mode);
// Opens (creating, 0640) the log without following a link, sets owner 0:AdminGID and mode 0640
// on the descriptor.
common::Error SecureLog(const std::string& path);
// Replaces `path` with `data` through "<path>.new" (O_EXCL, mode set on the descriptor, synced).
common::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates `dir` and its missing parents with `mode`.
common::Error MkdirAll(const std::string& dir, mode_t mode);
}  // namespace internal

}  // namespace tapmill::svc
