// What the service operations need of the system, behind one record so that tests can run every
// operation in a temporary folder against a recording service manager: the root below which every
// service file lives, the service manager, the effective user id, the program's own path, the
// file-status call and the `id` command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::svc {

// What the service manager answered: its failure (none on success) and its standard output and
// error, collected together.
struct ManagerResult {
  common::Error err;
  std::string output;
};

// The system's service manager, driven by argument lists as its command-line tool takes them
// ("bootout" "system/<label>", "bootstrap" "system" <job file>, "enable", "kickstart" "-k",
// "print"). Implementations are safe for concurrent use.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ManagerResult Run(const std::vector<std::string>& args) = 0;
};

// The manager of this system: there is none, so every call fails with ErrNoServiceManager.
class SystemServiceManager : public ServiceManager {
 public:
  ManagerResult Run(const std::vector<std::string>& args) override;
};

// "the service manager is not available".
extern const common::Error ErrNoServiceManager;

// A file's status as the app watch needs it.
struct FileStat {
  bool dir = false;
  uint64_t dev = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t perm = 0;  // the low nine mode bits
};

// The system as the service operations see it. Every field has a default (DefaultHost); a test
// replaces what it needs. The functions must be safe for concurrent use.
struct Host {
  // Every service path is this folder joined with the system path ("/" on a real system).
  std::string root = "/";
  // Not owned; must outlive every call that uses this Host.
  ServiceManager* manager = nullptr;
  std::function<uid_t()> euid;
  // The running program's own path (selfPath).
  std::function<common::Result<std::string>()> self_path;
  // statPath: errors keep their errno ("stat <path>: no such file or directory").
  std::function<common::Result<FileStat>(const std::string& path)> stat;
  // The `id` command's standard output for a user id.
  std::function<common::Result<std::string>(uint32_t uid)> run_id;
};

// The real system: root "/", the system's (absent) service manager, geteuid, selfPath, stat(2)
// and /usr/bin/id (or /bin/id) stopped after 30 s.
Host DefaultHost();

// Every path of a service, derived from its label below a host's root.
struct Paths {
  std::string program;     // <root>/Library/PrivilegedHelperTools/<label>
  std::string job;         // <root>/Library/LaunchDaemons/<label>.plist
  std::string data_dir;    // <root>/Library/Application Support/<label>
  std::string token;       // <data_dir>/token
  std::string app_record;  // <data_dir>/app.json
  std::string log;         // <root>/Library/Logs/<label>.log
  std::string socket;      // <root>/var/run/<label>.sock
};
Paths PathsFor(const Host& host, const Spec& spec);

// The running program's path, absolute, symbolic links resolved when that succeeds;
// "cannot find executable path" when the system gives none.
common::Result<std::string> SelfPath();

// stat(2) of a path as a FileStat.
common::Result<FileStat> StatPath(const std::string& path);

}  // namespace tapmill::svc
